/*
 * Builds calls whose reply feeds a record the test can read. The reply's callback and the
 * RecordedCall share one AnswerRecord, so the answer stays readable after the call has been moved
 * away or destroyed.
 */
#include "platform/webview/testing/recorded_call.h"

#include <utility>

namespace velto::webview::testing {

void AnswerRecord::store(Answer answer) {
  {
    std::lock_guard lock(mutex_);
    // The first answer is kept while the count goes on rising, so a second one shows in count()
    // without hiding the first.
    if (!answer_) answer_ = std::move(answer);
    ++count_;
  }
  stored_.notify_all();
}

std::optional<Answer> AnswerRecord::get() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

std::optional<Answer> AnswerRecord::wait(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an answer stored before the wait returns at once;
  // after a timeout the result is empty.
  stored_.wait_for(lock, deadline, [&] { return answer_.has_value(); });
  return answer_;
}

int AnswerRecord::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

RecordedCall recorded_call(std::string key, nlohmann::json args, std::string page_uri) {
  auto record = std::make_shared<AnswerRecord>();
  Call call{.key = std::move(key),
            .args = std::move(args),
            .window_label = "main",
            .webview_label = "main",
            .page_uri = std::move(page_uri),
            .reply = Reply([record](Answer answer) { record->store(std::move(answer)); })};
  return RecordedCall{.call = std::move(call), .answer = std::move(record)};
}

Answer value_answer(const nlohmann::json& value) {
  return {.kind = Answer::Kind::Value, .text = value.dump()};
}

Answer error_answer(std::string text) {
  return {.kind = Answer::Kind::Error, .text = std::move(text)};
}

}  // namespace velto::webview::testing

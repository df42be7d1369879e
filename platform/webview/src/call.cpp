/*
 * Carries one answer from the code that handles a call to the sink waiting for it, at most once.
 * Both resolve forms and reject end in send, which empties the sink; a Reply dropped or
 * overwritten while it still has one answers with an error.
 */
#include "platform/webview/call.h"

#include <utility>

#include "drive-core/base/blocking_pool.h"

namespace velto::webview {

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) send({.kind = Answer::Kind::Error, .text = std::string(kBackgroundTaskFailed)});
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) send({.kind = Answer::Kind::Error, .text = std::string(kBackgroundTaskFailed)});
}

void Reply::resolve(const nlohmann::json& value) && {
  std::move(*this).resolve_with_json_text(
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void Reply::resolve_with_json_text(std::string json_text) && {
  send({.kind = Answer::Kind::Value, .text = std::move(json_text)});
}

void Reply::reject(std::string text) && {
  send({.kind = Answer::Kind::Error, .text = std::move(text)});
}

void Reply::send(Answer answer) {
  if (!sink_) return;
  // Emptied before the call, so a sink that reaches this Reply again finds nothing to send.
  AnswerSink sink = std::exchange(sink_, nullptr);
  sink(std::move(answer));
}

}  // namespace velto::webview

// Calls made by a test instead of a page, whose answer the test reads back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "platform/webview/call.h"

namespace velto::webview::testing {

// The answer of one call, kept for the test. Thread-safe.
class AnswerRecord {
 public:
  void store(Answer answer);
  // The answer once given, or none yet.
  [[nodiscard]] std::optional<Answer> get() const;
  // Waits for the answer, at most `deadline`.
  [[nodiscard]] std::optional<Answer> wait(
      std::chrono::milliseconds deadline = std::chrono::seconds(30)) const;
  // How many answers arrived (a Reply must give exactly one).
  [[nodiscard]] int count() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable stored_;
  std::optional<Answer> answer_;
  int count_ = 0;
};

struct RecordedCall {
  Call call;
  std::shared_ptr<AnswerRecord> answer;
};

// A call of `key` with `args`, as the window "main" would make it from `page_uri`.
RecordedCall recorded_call(std::string key, nlohmann::json args,
                           std::string page_uri = "velto://localhost/index.html");

// The answers tests compare with.
Answer value_answer(const nlohmann::json& value);
Answer error_answer(std::string text);

}  // namespace velto::webview::testing

namespace velto::webview {
// How GoogleTest shows an Answer.
inline void PrintTo(const Answer& answer, std::ostream* out) {
  *out << (answer.kind == Answer::Kind::Value ? "value " : "error ") << answer.text;
}
}  // namespace velto::webview

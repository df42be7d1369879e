// One call from the page through the bridge, and the way its answer goes back.
//
// The page's `window.veltoBridge.invoke(key, args)` becomes a Call on the main thread. Its Reply
// may be moved to any thread and answered there, once; the answer is handed to the main thread
// and settles the page's promise. A Reply dropped unanswered rejects the promise with "background
// task failed", so a call never hangs. An answer for a page that has gone meanwhile (reloaded,
// navigated) is dropped.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace velto::webview {

// What goes back to the page: a JSON text that resolves the promise, or a plain text that
// rejects it.
struct Answer {
  enum class Kind { Value, Error };
  Kind kind = Kind::Value;
  std::string text;

  bool operator==(const Answer&) const = default;
};

// Receives the one answer of a call. Called once, on whichever thread answers.
using AnswerSink = std::move_only_function<void(Answer)>;

class Reply {
 public:
  explicit Reply(AnswerSink sink) : sink_(std::move(sink)) {}
  Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  // Rejects with "background task failed" when no answer was given.
  ~Reply();

  // Resolves the page's promise with `value`. Text that is not UTF-8 is written with U+FFFD.
  void resolve(const nlohmann::json& value) &&;
  // Resolves with a JSON text written beforehand (the caller vouches that it is one value).
  void resolve_with_json_text(std::string json_text) &&;
  // Rejects the page's promise with `text`, unchanged.
  void reject(std::string text) &&;

  // Whether the answer is still to be given.
  [[nodiscard]] bool pending() const { return static_cast<bool>(sink_); }

 private:
  void send(Answer answer);
  AnswerSink sink_;
};

struct Call {
  std::string key;  // exactly as the page sent it
  nlohmann::json args;
  std::string window_label;
  std::string webview_label;
  // The view's address when the call was received, taken from the web view, never from the page.
  std::string page_uri;
  Reply reply;
};

}  // namespace velto::webview

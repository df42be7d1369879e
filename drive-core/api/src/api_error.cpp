/*
 * Turns the error types into display and debug text, and classifies failures by status and code.
 * An `ApiError` is tested for `Http`, then for `Network`, and what remains is read as `Other`.
 */
#include "drive-core/api/api_error.h"

#include <fmt/format.h>

namespace velto::api {

std::string ApiError::display() const {
  if (const Http* e = http()) return e->message;
  if (const Network* e = network()) return fmt::format("Échec réseau : {}", e->text);
  return other()->text;
}

std::string ApiError::debug() const {
  if (const Http* e = http()) {
    return fmt::format("Http {{ status: {}, code: {:?}, message: {:?}, retry_after: {} }}",
                       e->status, e->code, e->message,
                       e->retry_after ? fmt::format("Some({})", *e->retry_after) : "None");
  }
  if (const Network* e = network()) return fmt::format("Network({:?})", e->text);
  return fmt::format("Other({:?})", other()->text);
}

std::string TooLarge::display() const {
  return fmt::format("Fichier trop volumineux ({} octets) : {} octets au plus", size, max);
}

std::string TooLarge::debug() const {
  return fmt::format("TooLarge {{ size: {}, max: {} }}", size, max);
}

// Gives none when the error holds no `ApiError`, and for `Network` and `Other`, which carry no
// code.
std::optional<std::string> api_error_code(const Error& error) {
  const ApiError* api = error.find<ApiError>();
  if (!api || !api->http()) return std::nullopt;
  return api->http()->code;
}

// An `Http` error with 503, 429 or 408 gives true, with 404 or 401 false; `Other` gives false.
bool is_retryable(const ApiError& error) {
  if (error.network()) return true;
  if (const ApiError::Http* e = error.http()) {
    return e->status >= 500 || e->status == 429 || e->status == 408;
  }
  return false;
}

// Matches by suffix: `FILE_NOT_FOUND` and `NOT_FOUND` both count, `NOT_FOUND_YET` does not.
bool code_means_gone(std::string_view code) { return code.ends_with("NOT_FOUND"); }

}  // namespace velto::api

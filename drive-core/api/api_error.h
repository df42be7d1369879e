// The two typed errors of the service API client: `ApiError`, the outcome of every failed API
// request, and `TooLarge`, the refusal of a file above the upload limit. Both have a French
// display text and ride inside `velto::Error`; `api_error_code` finds the server's code again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "drive-core/base/error.h"

namespace velto::api {

class ApiError {
 public:
  // The server answered with a status outside 200-299.
  struct Http {
    std::uint16_t status = 0;
    std::string code;                          // from the error body, else "HTTP_ERROR"
    std::string message;                       // from the error body, else "HTTP {status}"
    std::optional<std::uint64_t> retry_after;  // seconds, from "retry-after"
    friend bool operator==(const Http&, const Http&) = default;
  };
  // The request failed in transport, or an answer body could not be received.
  struct Network {
    std::string text;  // the HTTP library's description
    friend bool operator==(const Network&, const Network&) = default;
  };
  // Any other failure, as a rule a text of the system's own.
  struct Other {
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
  };

  ApiError(Http e) : value_(std::move(e)) {}     // NOLINT(google-explicit-constructor)
  ApiError(Network e) : value_(std::move(e)) {}  // NOLINT(google-explicit-constructor)
  ApiError(Other e) : value_(std::move(e)) {}    // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Http* http() const { return std::get_if<Http>(&value_); }
  [[nodiscard]] const Network* network() const { return std::get_if<Network>(&value_); }
  [[nodiscard]] const Other* other() const { return std::get_if<Other>(&value_); }

  // `Http`: the message alone; `Network`: "Échec réseau : {}"; `Other`: the text alone.
  [[nodiscard]] std::string display() const;
  // Diagnostics only: the variant and its fields.
  [[nodiscard]] std::string debug() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  std::variant<Http, Network, Other> value_;
};

// A file above the upload limit.
struct TooLarge {
  std::uint64_t size = 0;  // bytes
  std::uint64_t max = 0;   // the largest size accepted

  // "Fichier trop volumineux ({size} octets) : {max} octets au plus"
  [[nodiscard]] std::string display() const;
  [[nodiscard]] std::string debug() const;
  friend bool operator==(const TooLarge&, const TooLarge&) = default;
};

// Server codes the system compares, byte for byte.
inline constexpr std::string_view kStorageUnavailable = "STORAGE_UNAVAILABLE";
inline constexpr std::string_view kStorageBusy = "STORAGE_BUSY";
inline constexpr std::string_view kFileNotFound = "FILE_NOT_FOUND";
inline constexpr std::string_view kFolderNotFound = "FOLDER_NOT_FOUND";
inline constexpr std::string_view kFileChanged = "FILE_CHANGED";
inline constexpr std::string_view kNameExists = "NAME_EXISTS";

// The server code of an `ApiError` of kind `Http` inside `error`; none for `Network`, `Other`,
// or an error that holds no `ApiError` (a `TooLarge`, a bare message).
std::optional<std::string> api_error_code(const Error& error);

// The retry class of the transfers: `Network`, and `Http` with a status of 500 or more, 429 or
// 408, are worth another attempt; every other `Http` and every `Other` are final.
bool is_retryable(const ApiError& error);

// True for a code that says the item is already gone: any code ending in "NOT_FOUND"
// ("NOT_FOUND" itself included). Used by the replay of deletions made offline.
bool code_means_gone(std::string_view code);

}  // namespace velto::api

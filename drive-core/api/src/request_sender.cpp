#include "drive-core/api/request_sender.h"

#include <fmt/format.h>

#include "drive-core/api/response_headers.h"
#include "drive-core/base/wipe.h"
#include "http_transport.h"

namespace velto::api {
namespace {

// RFC 9110 token characters.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_safe_header_value(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Code and message of an error answer; the defaults when the body does not give them.
ApiError::Http http_error(const ExchangeResult& answer) {
  ApiError::Http error;
  error.status = answer.status;
  if (auto retry = answer.header("retry-after")) error.retry_after = parse_retry_after(*retry);
  json::Value document;  // null unless the body is one JSON document
  if (answer.body_state == ExchangeResult::BodyState::Complete) {
    if (auto parsed = json::parse_value(as_text(answer.body))) document = std::move(*parsed);
  }
  const json::Value* inner = json::member(document, "error");
  std::optional<std::string> code, message;
  if (inner) {
    code = json::text_member(*inner, "code");
    message = json::text_member(*inner, "message");
  }
  error.code = code ? std::move(*code) : std::string(kDefaultErrorCode);
  error.message = message ? std::move(*message) : fmt::format("HTTP {}", answer.status);
  return error;
}

bool is_storage_code(std::string_view code) {
  return code == kStorageUnavailable || code == kStorageBusy;
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
    case Method::Patch:
      return "PATCH";
  }
  return "GET";
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return first_header(headers, name);
}

namespace {

// The caller's headers as header lines. They go out verbatim: a CR or LF would add lines of
// its own.
std::expected<std::vector<std::string>, ApiError> caller_header_lines(const HeaderPairs& headers) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    if (!is_token(name) || !is_safe_header_value(value)) {
      return std::unexpected(ApiError::Other{
          fmt::format("En-tête de requête invalide : {}", is_token(name) ? name : "?")});
    }
    lines.push_back(fmt::format("{}: {}", name, value));
  }
  return lines;
}

// Puts the body into the exchange (a JSON body is written into `json_text`, which must outlive
// the exchange) and returns its Content-Type header line, empty without a body.
std::expected<std::string, ApiError> attach_body(const RequestBody& body, Exchange& exchange,
                                                 std::string& json_text) {
  if (const auto* j = body.as_json()) {
    try {
      json_text = j->value.dump();
    } catch (const json::Value::exception& e) {
      return std::unexpected(
          ApiError::Other{fmt::format("Corps de requête invalide : {}", e.what())});
    }
    exchange.has_body = true;
    exchange.body = as_bytes(json_text);
    return "Content-Type: application/json";
  }
  if (const auto* raw = body.as_raw()) {
    exchange.has_body = true;
    exchange.body = raw->bytes;
    return "Content-Type: application/octet-stream";
  }
  if (const auto* stream = body.as_stream()) {
    exchange.has_body = true;
    exchange.body = stream->bytes;
    exchange.body_progress = stream->progress;
    return "Content-Type: application/octet-stream";
  }
  if (const auto* produced = body.as_produced()) {
    exchange.has_body = true;
    exchange.produce = produced->fill;
    exchange.rewind = produced->rewind;
    exchange.produced_size = produced->size;
    exchange.body_progress = produced->progress;
    return "Content-Type: application/octet-stream";
  }
  return std::string();
}

// The "Authorization" line of one attempt: none without `Auth::Bearer` or without a token.
std::expected<std::optional<std::string>, ApiError> authorization_line(const ApiClient& client,
                                                                       Auth auth) {
  if (auth != Auth::Bearer) return std::nullopt;
  auto token = client.current_token();
  if (!token) return std::nullopt;
  // The token is the service's own text: it must not add header lines either.
  if (!is_safe_header_value(*token)) {
    wipe_text(*token);
    return std::unexpected(ApiError::Other{"Jeton de session invalide"});
  }
  std::string line = "Authorization: Bearer " + *token;
  wipe_text(*token);
  return line;
}

// Zeroes an exchange's header lines (one of them carries the token) when they are replaced
// and when the request ends.
struct WipedHeaderLines {
  std::vector<std::string>& lines;
  void wipe() {
    for (std::string& line : lines) wipe_text(line);
    lines.clear();
  }
  ~WipedHeaderLines() { wipe(); }
};

}  // namespace

std::expected<HttpResponse, ApiError> send_api_request(
    const ApiClient& client, Method method, std::string_view path, const HeaderPairs& headers,
    const RequestBody& body, Auth auth, const AnswerReading& reading, std::stop_token stop) {
  ApiError last = ApiError::Other{std::string(kNoServerAnswered)};
  const std::size_t n = client.servers().size();
  if (n == 0) return std::unexpected(last);

  auto caller_lines = caller_header_lines(headers);
  if (!caller_lines) return std::unexpected(std::move(caller_lines).error());
  Exchange exchange;
  exchange.method = method;
  exchange.on_success = reading.keep ? BodyPolicy{BodyPolicy::Mode::Keep, reading.max_bytes,
                                                  reading.progress, reading.storage}
                                     : BodyPolicy{BodyPolicy::Mode::Discard};
  if (reading.keep && reading.sink) {
    exchange.on_success.sink = [&sink = reading.sink](ByteView piece) {
      sink(piece);
      return true;
    };
  }
  exchange.on_error = {BodyPolicy::Mode::Keep, kMaxErrorBodyBytes};
  std::string json_text;
  auto content_type = attach_body(body, exchange, json_text);
  if (!content_type) return std::unexpected(std::move(content_type).error());

  WipedHeaderLines wiped_lines{exchange.header_lines};
  for (std::size_t attempt = 0; attempt < n; ++attempt) {
    exchange.url = client.current_server() + std::string(path);
    auto authorization = authorization_line(client, auth);
    if (!authorization) return std::unexpected(std::move(authorization).error());
    wiped_lines.wipe();
    if (*authorization) exchange.header_lines.push_back(std::move(**authorization));
    exchange.header_lines.insert(exchange.header_lines.end(), caller_lines->begin(),
                                 caller_lines->end());
    if (!content_type->empty()) exchange.header_lines.push_back(*content_type);

    ExchangeResult answer = client.transport().perform(exchange, stop);
    if (answer.outcome == ExchangeResult::Outcome::Cancelled) {
      // Abandoned by the caller: no other server is tried and `current` stays.
      return std::unexpected(request_cancelled());
    }
    if (answer.outcome == ExchangeResult::Outcome::Transport) {
      last = ApiError::Network{std::move(answer.error_text)};
      client.advance();
      continue;
    }

    if (auto usage = answer.header("x-server-usage"); usage && usage_is_busy(*usage)) {
      client.advance();
    }

    if (answer.status >= 200 && answer.status < 300) {
      // A kept body that failed or went beyond its limit; a dropped one is not needed.
      if (reading.keep && answer.body_state != ExchangeResult::BodyState::Complete) {
        return std::unexpected(ApiError::Network{std::move(answer.error_text)});
      }
      return HttpResponse{answer.status, std::move(answer.headers), std::move(answer.body)};
    }

    ApiError::Http error = http_error(answer);
    if (answer.status <= 499 || is_storage_code(error.code)) {
      return std::unexpected(ApiError(std::move(error)));
    }
    last = std::move(error);
    client.advance();
  }
  return std::unexpected(last);
}

}  // namespace velto::api

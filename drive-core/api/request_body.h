// The body of an API request, kept by the caller for the whole call so that every attempt of
// the request sender can send it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>

#include "drive-core/base/bytes.h"
#include "drive-core/base/json.h"

namespace velto::api {

// Hears a number of bytes (an increment, not a running total). Called on the thread that runs
// the request; one callback may be shared by several requests at once, so it must be safe to
// call concurrently and must not block.
using ByteProgress = std::function<void(std::uint64_t)>;

// Frame size of a `Stream` body: the HTTP client pulls the body one frame at a time.
inline constexpr std::size_t kStreamFrameSize = 262'144;

class RequestBody {
 public:
  struct Absent {};
  // Sent compactly, members in byte order of their names; "application/json".
  struct Json {
    json::Value value;
  };
  // "application/octet-stream".
  struct Raw {
    Bytes bytes;
  };
  // "application/octet-stream" with a Content-Length, sent from shared memory in frames of
  // `kStreamFrameSize` bytes (the last one shorter); `progress` hears each frame's length as
  // the HTTP client takes it. Every attempt starts again at the first frame. `owner` keeps the
  // memory `bytes` lies in alive for as long as the body is.
  struct Stream {
    std::shared_ptr<const void> owner;
    ByteView bytes;
    ByteProgress progress;
  };

  // "application/octet-stream" of `size` bytes with a Content-Length, written by `fill` straight
  // into the HTTP client's send buffer as it takes them, in frames of `kStreamFrameSize` bytes
  // like a `Stream`: `fill(out)` writes the next out.size() bytes, or returns false to end the
  // request (the producer keeps why). `rewind` comes before every pass over the body (each
  // attempt, and each time the client sends it again from its start); `progress` hears each
  // frame's length.
  struct Produced {
    std::uint64_t size = 0;
    std::function<void()> rewind;
    std::function<bool(std::span<std::uint8_t>)> fill;
    ByteProgress progress;
  };

  RequestBody() = default;
  static RequestBody json(json::Value value) { return RequestBody(Json{std::move(value)}); }
  static RequestBody raw(Bytes bytes) { return RequestBody(Raw{std::move(bytes)}); }
  static RequestBody stream(std::shared_ptr<const Bytes> bytes, ByteProgress progress = {}) {
    const ByteView view = bytes ? ByteView(*bytes) : ByteView();
    return RequestBody(Stream{std::move(bytes), view, std::move(progress)});
  }
  // The `bytes` that lie in memory `owner` keeps (a buffer reused from one body to the next).
  static RequestBody stream(std::shared_ptr<const void> owner, ByteView bytes,
                            ByteProgress progress = {}) {
    return RequestBody(Stream{std::move(owner), bytes, std::move(progress)});
  }

  static RequestBody produced(Produced body) { return RequestBody(std::move(body)); }

  [[nodiscard]] bool absent() const { return std::holds_alternative<Absent>(value_); }
  [[nodiscard]] const Json* as_json() const { return std::get_if<Json>(&value_); }
  [[nodiscard]] const Raw* as_raw() const { return std::get_if<Raw>(&value_); }
  [[nodiscard]] const Stream* as_stream() const { return std::get_if<Stream>(&value_); }
  [[nodiscard]] const Produced* as_produced() const { return std::get_if<Produced>(&value_); }

 private:
  template <class V>
  explicit RequestBody(V v) : value_(std::move(v)) {}
  std::variant<Absent, Json, Raw, Stream, Produced> value_;
};

}  // namespace velto::api

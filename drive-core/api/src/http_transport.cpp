#include "http_transport.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>

#include "drive-core/api/trust_anchors.h"
#include "drive-core/api/url_origin.h"
#include "drive-core/base/fatal.h"
#include "drive-core/base/wipe.h"

namespace velto::api {
namespace {

constexpr long kConnectTimeoutMs = 15'000;
constexpr long kOverallTimeoutMs = 300'000;
constexpr long kKeepAliveSeconds = 15;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleContexts = 16;
// How long one wait for socket activity may last; a stop request wakes it at once.
constexpr int kPollTimeoutMs = 1000;
// curl's receive buffer for a body read into given memory or taken piece by piece (a file's
// chunk): sixteen times its default, so a chunk of 19 MiB takes a few hundred reads and write
// callbacks, not thousands.
constexpr long kLargeReceiveBuffer = 262'144;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("client HTTP");
  });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_redirect_status(long status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 ||
         status == 308;
}

// Everything the callbacks of one exchange share. Lives on the stack of `perform`.
struct TransferState {
  const Exchange* exchange = nullptr;
  std::stop_token stop;
  CURL* easy = nullptr;
  std::optional<UrlOrigin> origin;  // of the request's URL

  std::size_t sent = 0;  // body bytes handed to curl in this pass

  HeaderPairs headers;
  bool head_done = false;         // the final answer's head has arrived
  bool redirect_pending = false;  // a 3xx that curl may follow
  std::uint16_t status = 0;
  const BodyPolicy* policy = nullptr;
  Bytes body;
  std::size_t received = 0;  // body bytes of the current answer, kept or handed to the sink
  ExchangeResult::BodyState body_state = ExchangeResult::BodyState::Complete;
  bool ended_here = false;  // the transfer was ended by a callback on purpose
  bool refused_redirect = false;

  void start_answer() {
    head_done = true;
    policy = status >= 200 && status < 300 ? &exchange->on_success : &exchange->on_error;
  }
};

bool redirect_allowed(TransferState& st, std::string_view location) {
  char* current = nullptr;
  if (curl_easy_getinfo(st.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) {
    return false;
  }
  auto target = resolve_url(current, location);
  if (!target) return false;
  auto target_origin = parse_origin(*target);
  if (!target_origin || target_origin->scheme != "https") return false;
  switch (st.exchange->redirects) {
    case RedirectRule::SameOrigin:
      return st.origin && *target_origin == *st.origin;
    case RedirectRule::AnyHttps:
      return true;
  }
  return false;
}

// Ends the head of an answer: the status is known, the redirect rule and the body policy apply.
// Returns false to end the transfer.
bool finish_head(TransferState& st) {
  long code = 0;
  curl_easy_getinfo(st.easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return true;  // informational; the real answer follows
  st.status = static_cast<std::uint16_t>(code);
  auto location = first_header(st.headers, "location");
  if (is_redirect_status(code) && location) {
    if (redirect_allowed(st, *location)) {
      st.redirect_pending = true;  // curl follows it, or it turns out to be the answer
      return true;
    }
    st.refused_redirect = true;
    st.ended_here = true;
    st.start_answer();
    st.body_state = ExchangeResult::BodyState::Skipped;
    return false;
  }
  st.start_answer();
  const BodyPolicy& policy = *st.policy;
  if (policy.mode == BodyPolicy::Mode::Skip) {
    st.body_state = ExchangeResult::BodyState::Skipped;
    st.ended_here = true;
    return false;
  }
  if (policy.mode == BodyPolicy::Mode::Keep) {
    curl_off_t announced = -1;
    curl_easy_getinfo(st.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && static_cast<std::uint64_t>(announced) > policy.limit) {
      st.body_state = ExchangeResult::BodyState::TooLarge;
      st.ended_here = true;
      return false;
    }
    if (policy.storage && !policy.sink && policy.storage->capacity() > st.body.capacity()) {
      st.body = std::move(*policy.storage);
      st.body.clear();
    }
    if (announced > 0 && !policy.sink) {
      try {
        st.body.reserve(static_cast<std::size_t>(announced));
      } catch (const std::bad_alloc&) {
        // The announced length is only a hint: the buffer grows as the pieces arrive.
      }
    }
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {  // a new answer: after a 1xx or a followed redirect
    st.headers.clear();
    st.body.clear();
    st.received = 0;
    st.head_done = false;
    st.redirect_pending = false;
    return length;
  }
  if (st.head_done) return length;  // trailer fields after the body
  std::string_view trimmed = trim_ows(line);
  if (trimmed.empty()) return finish_head(st) ? length : 0;
  auto colon = trimmed.find(':');
  if (colon != trimmed.npos) {
    st.headers.emplace_back(ascii_lower(trim_ows(trimmed.substr(0, colon))),
                            std::string(trim_ows(trimmed.substr(colon + 1))));
  }
  return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  const size_t length = size * count;
  if (st.stop.stop_requested()) return 0;
  if (!st.head_done) {
    if (!st.redirect_pending) return 0;
    st.redirect_pending = false;  // curl did not follow it: this is the answer
    st.start_answer();
  }
  const BodyPolicy& policy = *st.policy;
  if (policy.mode != BodyPolicy::Mode::Keep) return length;
  if (length > policy.limit - st.received) {
    st.body_state = ExchangeResult::BodyState::TooLarge;
    st.ended_here = true;
    return 0;
  }
  st.received += length;
  if (policy.progress && length > 0) policy.progress(length);
  if (policy.sink) {
    if (length > 0 && !policy.sink(ByteView(reinterpret_cast<const std::uint8_t*>(data), length))) {
      st.body_state = ExchangeResult::BodyState::Refused;
      st.ended_here = true;
      return 0;
    }
    return length;
  }
  // As bytes, so that the piece goes over in one memcpy rather than an element-wise loop.
  const auto* piece = reinterpret_cast<const std::uint8_t*>(data);
  st.body.insert(st.body.end(), piece, piece + length);
  return length;
}

// Hands the body over one frame at a time: never more than what is left of the current frame,
// so that each frame is reported once, as it is taken.
size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& st = *static_cast<TransferState*>(user);
  if (st.stop.stop_requested()) return CURL_READFUNC_ABORT;
  const Exchange& exchange = *st.exchange;
  const std::uint64_t total = exchange.produce ? exchange.produced_size : exchange.body.size();
  const size_t room = size * count;
  const size_t left = static_cast<size_t>(total - st.sent);
  const size_t frame_left = kStreamFrameSize - st.sent % kStreamFrameSize;
  const size_t take = std::min({room, left, frame_left});
  if (take == 0) return 0;
  if (exchange.produce) {
    if (!exchange.produce(std::span(reinterpret_cast<std::uint8_t*>(buffer), take))) {
      return CURL_READFUNC_ABORT;
    }
  } else {
    std::memcpy(buffer, exchange.body.data() + st.sent, take);
  }
  st.sent += take;
  if (st.exchange->body_progress) st.exchange->body_progress(take);
  return take;
}

// curl rewinds the body when it sends it again (a followed redirect, a reused connection that
// turned out closed).
int on_seek(void* user, curl_off_t offset, int origin) {
  auto& st = *static_cast<TransferState*>(user);
  const Exchange& exchange = *st.exchange;
  if (exchange.produce) {
    // A produced body only goes again from its start.
    if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
    if (exchange.rewind) exchange.rewind();
    st.sent = 0;
    return CURL_SEEKFUNC_OK;
  }
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > exchange.body.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  st.sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<TransferState*>(user)->stop.stop_requested() ? 1 : 0;
}

// Header lines may carry the session's token: zeroed before libcurl frees them.
struct SlistDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* line = list; line != nullptr; line = line->next) wipe_c_text(line->data);
    curl_slist_free_all(list);
  }
};

}  // namespace

std::optional<std::string> first_header(const HeaderPairs& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> ExchangeResult::header(std::string_view name) const {
  return first_header(headers, name);
}

struct HttpTransport::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[data].unlock();
  }

  Share() {
    handle = curl_share_init();
    if (!handle) fatal("client HTTP");
    bool ok = curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &Share::lock) == CURLSHE_OK &&
              curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &Share::unlock) == CURLSHE_OK &&
              curl_share_setopt(handle, CURLSHOPT_USERDATA, this) == CURLSHE_OK &&
              curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
              curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
    if (!ok) fatal("client HTTP");
  }
  ~Share() { curl_share_cleanup(handle); }
};

struct HttpTransport::Context {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  Context() {
    easy = curl_easy_init();
    multi = curl_multi_init();
    if (!easy || !multi) fatal("client HTTP");
  }
  ~Context() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

HttpTransport::HttpTransport(TransportSettings settings)
    : trust_anchors_(settings.trust_anchors ? std::move(*settings.trust_anchors)
                                            : std::string(compiled_trust_anchors())),
      user_agent_(std::move(settings.user_agent)) {
  init_curl_once();
  share_ = std::make_unique<Share>();
}

HttpTransport::~HttpTransport() {
  idle_.clear();  // the easy handles leave the share before it goes
}

std::unique_ptr<HttpTransport::Context> HttpTransport::acquire() const {
  {
    std::lock_guard lock(pool_mutex_);
    if (!idle_.empty()) {
      auto context = std::move(idle_.back());
      idle_.pop_back();
      return context;
    }
  }
  return std::make_unique<Context>();
}

void HttpTransport::release(std::unique_ptr<Context> context) const {
  std::lock_guard lock(pool_mutex_);
  if (idle_.size() < kMaxIdleContexts) idle_.push_back(std::move(context));
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// "Expect:" (no 100-continue round trip before a body), then the exchange's header lines.
HeaderList header_list_of(const Exchange& exchange) {
  HeaderList list;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) fatal("client HTTP");
    list.release();
    list.reset(grown);
  };
  append("Expect:");
  for (const auto& line : exchange.header_lines) append(line);
  return list;
}

// What the options of one transfer point to, besides the exchange and its state.
struct TransferSetup {
  CURLSH* share = nullptr;
  const std::optional<std::string>* user_agent = nullptr;
  curl_blob* anchors = nullptr;  // set for https only
  curl_slist* headers = nullptr;
  char* error_buffer = nullptr;  // CURL_ERROR_SIZE bytes
  const std::string* method = nullptr;
};

// Sets every option of the transfer of `st.exchange` on `easy`.
void configure_transfer(CURL* easy, TransferState& st, const TransferSetup& setup) {
  const Exchange& exchange = *st.exchange;
  auto set = [&](auto option, auto value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) fatal("client HTTP");
  };
  set(CURLOPT_URL, exchange.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, setup.error_buffer);
  set(CURLOPT_SHARE, setup.share);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_CAINFO, static_cast<char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<char*>(nullptr));
  // curl duplicates and compares the bundle for every request it matches to a connection;
  // plain http (the local service) needs none, unless it may redirect to any https address.
  if ((st.origin && st.origin->scheme == "https") || exchange.redirects == RedirectRule::AnyHttps) {
    set(CURLOPT_CAINFO_BLOB, setup.anchors);
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TIMEOUT_MS, kOverallTimeoutMs);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  set(CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  if (*setup.user_agent) set(CURLOPT_USERAGENT, (*setup.user_agent)->c_str());
  set(CURLOPT_HTTPHEADER, setup.headers);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &st);
  set(CURLOPT_WRITEFUNCTION, &on_write);
  set(CURLOPT_WRITEDATA, &st);
  set(CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(CURLOPT_XFERINFODATA, &st);
  set(CURLOPT_NOPROGRESS, 0L);
  if (exchange.on_success.storage || exchange.on_success.sink) {
    set(CURLOPT_BUFFERSIZE, kLargeReceiveBuffer);
  }

  if (exchange.method == Method::Get && !exchange.has_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    // Every other request goes out with a Content-Length, 0 when there is no body.
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_CUSTOMREQUEST, setup.method->c_str());
    const std::uint64_t size = exchange.produce ? exchange.produced_size : exchange.body.size();
    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(kStreamFrameSize));
    set(CURLOPT_READFUNCTION, &on_read);
    set(CURLOPT_READDATA, &st);
    set(CURLOPT_SEEKFUNCTION, &on_seek);
    set(CURLOPT_SEEKDATA, &st);
  }
}

struct TransferEnd {
  CURLcode code = CURLE_OK;
  CURLMcode multi_code = CURLM_OK;
};

// Runs the transfer of `easy` on `multi` until it ends or `stop` is requested.
TransferEnd run_transfer(CURLM* multi, CURL* easy, std::stop_token stop) {
  TransferEnd end;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) fatal("client HTTP");
  {
    // A stop request wakes the wait below at once; the loop then sees it and ends the transfer.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    int running = 1;
    while (running && !stop.stop_requested()) {
      end.multi_code = curl_multi_perform(multi, &running);
      if (end.multi_code == CURLM_OK && running) {
        end.multi_code = curl_multi_poll(multi, nullptr, 0, kPollTimeoutMs, nullptr);
      }
      if (end.multi_code != CURLM_OK) break;
    }
    int queued = 0;
    end.code = CURLE_ABORTED_BY_CALLBACK;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        end.code = message->data.result;
      }
    }
  }
  curl_multi_remove_handle(multi, easy);
  return end;
}

// The result of an exchange whose transfer ended as `end`; `curl_error` is what curl wrote in
// its error buffer.
ExchangeResult exchange_result(TransferState& st, const TransferEnd& end,
                               const std::string& curl_error, std::stop_token stop) {
  ExchangeResult result;
  auto error_text = [&] {
    if (end.multi_code != CURLM_OK) return std::string(curl_multi_strerror(end.multi_code));
    return curl_error.empty() ? std::string(curl_easy_strerror(end.code)) : curl_error;
  };

  if (end.code != CURLE_OK && stop.stop_requested()) {
    result.outcome = ExchangeResult::Outcome::Cancelled;
    return result;
  }
  if (!st.head_done && st.redirect_pending && end.code == CURLE_OK) st.start_answer();
  if (!st.head_done) {
    result.outcome = ExchangeResult::Outcome::Transport;
    result.error_text = end.code == CURLE_OK ? "réponse sans en-tête" : error_text();
    return result;
  }
  result.outcome = ExchangeResult::Outcome::Answered;
  result.status = st.status;
  result.headers = std::move(st.headers);
  result.body_state = st.body_state;
  if (end.code != CURLE_OK && !st.ended_here) {
    result.body_state = ExchangeResult::BodyState::Failed;
    result.error_text = error_text();
  }
  if (result.body_state == ExchangeResult::BodyState::TooLarge) {
    result.error_text =
        fmt::format("réponse trop volumineuse : plus de {} octets", st.policy->limit);
  }
  if (result.body_state == ExchangeResult::BodyState::Complete) result.body = std::move(st.body);
  return result;
}

}  // namespace

ExchangeResult HttpTransport::perform(const Exchange& exchange, std::stop_token stop) const {
  if (stop.stop_requested()) {
    ExchangeResult result;
    result.outcome = ExchangeResult::Outcome::Cancelled;
    return result;
  }
  if (exchange.rewind) exchange.rewind();  // every pass over a produced body from its start
  auto context = acquire();
  CURL* easy = context->easy;
  curl_easy_reset(easy);

  TransferState st;
  st.exchange = &exchange;
  st.stop = stop;
  st.easy = easy;
  st.origin = parse_origin(exchange.url);
  char error_buffer[CURL_ERROR_SIZE] = {};
  const HeaderList headers = header_list_of(exchange);
  curl_blob anchors{const_cast<char*>(trust_anchors_.data()), trust_anchors_.size(),
                    CURL_BLOB_NOCOPY};
  const std::string method(method_name(exchange.method));
  configure_transfer(easy, st,
                     {.share = share_->handle,
                      .user_agent = &user_agent_,
                      .anchors = &anchors,
                      .headers = headers.get(),
                      .error_buffer = error_buffer,
                      .method = &method});

  const TransferEnd end = run_transfer(context->multi, easy, stop);
  // The idle handle must not keep pointers into this frame; its connections stay in the multi
  // handle's cache.
  const std::string curl_error = error_buffer;
  curl_easy_reset(easy);
  release(std::move(context));
  return exchange_result(st, end, curl_error, stop);
}

}  // namespace velto::api

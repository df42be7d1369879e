/*
 * Answers page requests from brotli streams held in memory. A lookup turns the requested path into
 * candidate names, takes the first one stored and hands it to the serving step, which decodes the
 * stream, picks the content type and, for HTML, builds the policy. Stored paths and requests are
 * compared without their leading slash, while the per-page hash lists are keyed with it. The
 * methods only read the two members set at construction, so calls need no order among themselves.
 */
#include "platform/webview/asset_service.h"

#include <brotli/decode.h>
#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "drive-core/base/fatal.h"

namespace velto::webview {
namespace {

std::string_view without_leading_slash(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

std::string decode_exactly(const StoredAsset& asset) {
  std::string bytes(asset.decoded_size, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written, hence the
  // second comparison below.
  std::size_t decoded = bytes.size();
  // One call decodes the whole stream; a stream that would need more room than the recorded
  // size fails, one that ends early gives fewer bytes.
  BrotliDecoderResult result =
      BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(bytes.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.decoded_size) {
    fatal(fmt::format("ressource {} : le flux brotli ne donne pas les {} octets attendus",
                      asset.path, asset.decoded_size));
  }
  return bytes;
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".ico", "image/x-icon"},      {".woff2", "font/woff2"},   {".txt", "text/plain"},
  };
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& [extension, type] : kTypes) {
    // The name must be longer than the extension, so "/assets/.js" gets the fallback type. The
    // match is case-sensitive: "A.JS" gets it too.
    if (name.size() > extension.size() && name.ends_with(extension)) return std::string(type);
  }
  return "application/octet-stream";
}

std::string policy_with_script_hashes(std::string_view policy,
                                      std::span<const std::string> hashes) {
  std::string out;
  bool found = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    out.append(directive);
    std::size_t name_start = directive.find_first_not_of(' ');
    std::string_view trimmed =
        name_start == std::string_view::npos ? std::string_view{} : directive.substr(name_start);
    // Matching on the name plus a space keeps "script-src-elem" out. Only the first match takes
    // the hashes. With "default-src 'self'; script-src 'self'", the second piece starts at 19 with
    // a space, which is skipped for the match but kept in the output.
    if (!found && (trimmed == "script-src" || trimmed.starts_with("script-src "))) {
      found = true;
      for (const std::string& hash : hashes) {
        out.push_back(' ');
        out.append(hash);
      }
    }
    if (end == policy.size()) break;
    out.push_back(';');
    start = end + 1;
  }
  return out;
}

// The stored paths and streams are views, so the memory behind them must outlive the service.
AssetService::AssetService(AssetSet assets, std::string content_security_policy)
    : assets_(std::move(assets)), policy_(std::move(content_security_policy)) {}

// Expects a path already stripped of its leading slash; if two entries share a path, the first
// wins.
const StoredAsset* AssetService::find(std::string_view relative_path) const {
  for (const StoredAsset& asset : assets_.assets) {
    if (without_leading_slash(asset.path) == relative_path) return &asset;
  }
  return nullptr;
}

std::optional<ServedAsset> AssetService::lookup(std::string_view requested_path) const {
  std::string_view path = without_leading_slash(requested_path);
  if (path.empty()) path = "index.html";
  const std::string candidates[] = {std::string(path), fmt::format("{}.html", path),
                                    fmt::format("{}/index.html", path)};
  for (const std::string& candidate : candidates) {
    if (const StoredAsset* asset = find(candidate)) return serve(*asset);
  }
  // A missing script or image also ends here and is answered with the HTML page, not with an
  // error.
  const StoredAsset* page = find("index.html");
  if (page == nullptr) return std::nullopt;
  fmt::print(stderr, "page : {} introuvable, index.html servie à la place\n", requested_path);
  return serve(*page);
}

std::string AssetService::policy_for_page(std::string_view page_path) const {
  // A copy, so one page's hashes never reach the shared list.
  std::vector<std::string> hashes = assets_.script_hashes;
  std::string key = fmt::format("/{}", without_leading_slash(page_path));
  if (auto it = assets_.page_script_hashes.find(key); it != assets_.page_script_hashes.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return policy_with_script_hashes(policy_, hashes);
}

ServedAsset AssetService::serve(const StoredAsset& asset) const {
  ServedAsset served{.path = std::string(asset.path),
                     .content_type = content_type_for(asset.path),
                     .bytes = decode_exactly(asset),
                     .content_security_policy = std::nullopt};
  if (served.content_type == "text/html") {
    // Uses the stored path, not the requested one: a request for "/" still gets the hashes listed
    // under "/index.html".
    served.content_security_policy = policy_for_page(asset.path);
  }
  return served;
}

}  // namespace velto::webview

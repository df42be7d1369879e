// The files of the window's page, served to the web view from memory.
//
// Each file is stored as one brotli stream and decoded whole on every request: nothing is read
// from disk and nothing decoded is kept. Only HTML answers carry the content security policy,
// with the script hashes added to its `script-src`.
//
// An AssetService is immutable once made: any thread may use it, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::webview {

// One stored file.
struct StoredAsset {
  // Absolute path as the page refers to it: "/index.html", "/assets/index-XXXXXXXX.js".
  std::string_view path;
  // One brotli stream (RFC 7932) of the whole file.
  std::span<const std::uint8_t> brotli;
  // The file's size once decoded. A stream that decodes to any other size is a broken build.
  std::size_t decoded_size = 0;
};

struct AssetSet {
  std::vector<StoredAsset> assets{};
  // Policy source expressions ("'sha256-…'") added to `script-src` of every page.
  std::vector<std::string> script_hashes{};
  // Further expressions per page, keyed by the page's absolute path ("/index.html").
  std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes{};
};

// One answer of the service.
struct ServedAsset {
  std::string path;  // the stored file's path, which may differ from the one asked for
  std::string content_type;
  std::string bytes;                                   // decoded
  std::optional<std::string> content_security_policy;  // HTML only
};

// The content type served for a file's path, by its extension (".js" gives "text/javascript");
// "application/octet-stream" for any other.
std::string content_type_for(std::string_view path);

// `policy` with `hashes` appended, each after one space, to its `script-src` directive (so after
// its `'self'`). A policy without that directive comes back unchanged.
std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string> hashes);

class AssetService {
 public:
  AssetService(AssetSet assets, std::string content_security_policy);

  // What the web view gets for a requested path `p`. The first of these that is stored, a
  // leading "/" dropped on both sides:
  //   1. `p` ("" means "index.html"),  2. `p` + ".html",  3. `p` + "/index.html",
  //   4. "index.html": the page itself, noted on standard error;
  // none when even the page is missing. A stream that does not decode to its recorded size
  // stops the program (velto::fatal).
  [[nodiscard]] std::optional<ServedAsset> lookup(std::string_view requested_path) const;

  // The policy served with the page at `page_path`, both hash lists added.
  [[nodiscard]] std::string policy_for_page(std::string_view page_path) const;

 private:
  [[nodiscard]] const StoredAsset* find(std::string_view relative_path) const;
  ServedAsset serve(const StoredAsset& asset) const;

  AssetSet assets_;
  std::string policy_;
};

}  // namespace velto::webview

#pragma once

// The window's page compiled into the program: its files as the page build stored them, one
// brotli stream each, and the script hashes that the page's content security policy names.
// The table is generated from app/ui by the page build (library velto_ui_assets). It is
// constant: any thread may read it, no lock.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velto::config {

// One served file.
struct EmbeddedAsset {
  // Absolute path as the page refers to it: "/index.html", "/assets/index-XXXXXXXX.js", ...
  std::string_view path;
  // The stored bytes: one brotli stream (RFC 7932) of the whole file.
  std::span<const std::uint8_t> brotli;
  // Size of the file after decompression; any other size is a broken build.
  std::size_t decoded_size;
};

// Policy hashes of one page's own inline scripts.
struct PageScriptHashes {
  std::string_view page;
  // Each "'sha256-" + base64 of a SHA-256 digest + "'" (53 characters).
  std::span<const std::string_view> script_hashes;
};

struct EmbeddedAssets {
  // The page "/index.html", its script and its style sheet.
  std::span<const EmbeddedAsset> assets;
  // Script hashes for every page: the one script's hash, in the same form as above.
  std::span<const std::string_view> script_hashes;
  // Script hashes per page: one entry, "/index.html", with none (the page has no inline script).
  std::span<const PageScriptHashes> page_script_hashes;
};

// The table of this build.
const EmbeddedAssets& embedded_assets();

}  // namespace velto::config

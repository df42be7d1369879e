// Asset sets made while a test runs, from plain file contents.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/asset_service.h"

namespace velto::webview::testing {

struct TestFile {
  std::string path;  // "/index.html"
  std::string content;
};

// The files, each stored as one brotli stream. set() points into this object: keep it alive as
// long as the set or a service made from it.
class TestAssets {
 public:
  explicit TestAssets(std::vector<TestFile> files, std::vector<std::string> script_hashes = {});

  [[nodiscard]] AssetSet set() const;
  [[nodiscard]] AssetService service(std::string content_security_policy) const;
  [[nodiscard]] const std::vector<TestFile>& files() const { return files_; }

 private:
  std::vector<TestFile> files_;
  std::vector<std::vector<std::uint8_t>> streams_;
  std::vector<std::string> script_hashes_;
};

// One brotli stream of `bytes` (quality 11, text mode).
std::vector<std::uint8_t> brotli_compress(std::string_view bytes);

// The policy's source expression for a script: "'sha256-" + base64 of its SHA-256 + "'".
std::string sha256_source(std::string_view bytes);

}  // namespace velto::webview::testing

/*
 * Turns plain file contents into the compressed asset sets an AssetService reads. The constructor
 * compresses each file once; set() then pairs each stream with its file's path and original size,
 * and service() wraps such a set with a policy.
 */
#include "platform/webview/testing/test_assets.h"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <glib.h>

#include "drive-core/base/fatal.h"

namespace velto::webview::testing {

std::vector<std::uint8_t> brotli_compress(std::string_view bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16);
  // Goes in as the buffer's capacity and comes out as the stream's length, so the resize below
  // cuts off the spare tail.
  std::size_t size = out.size();
  bool done = BrotliEncoderCompress(
      BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, bytes.size(),
      reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data());
  check_invariant(done, "compression brotli impossible");
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(bytes.data()),
                    static_cast<gssize>(bytes.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  // GLib allocates this text, so it is freed once formatted. 32 digest bytes give 44 base64
  // characters, 53 with the prefix and quotes.
  gchar* base64 = g_base64_encode(digest, length);
  std::string source = fmt::format("'sha256-{}'", base64);
  g_free(base64);
  return source;
}

TestAssets::TestAssets(std::vector<TestFile> files, std::vector<std::string> script_hashes)
    : files_(std::move(files)), script_hashes_(std::move(script_hashes)) {
  // Keeps streams_[i] the stream of files_[i], the pairing set() relies on.
  for (const TestFile& file : files_) streams_.push_back(brotli_compress(file.content));
}

AssetSet TestAssets::set() const {
  AssetSet set{.script_hashes = script_hashes_};
  for (std::size_t i = 0; i < files_.size(); ++i) {
    set.assets.push_back(StoredAsset{
        .path = files_[i].path, .brotli = streams_[i], .decoded_size = files_[i].content.size()});
  }
  return set;
}

AssetService TestAssets::service(std::string content_security_policy) const {
  return AssetService(set(), std::move(content_security_policy));
}

}  // namespace velto::webview::testing

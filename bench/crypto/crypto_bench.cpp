// Chunk sealing and opening set against a bare libsodium call on the same buffers, name digests,
// and the canonical text and signature of a large file index.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/file_index.h"
#include "drive-core/crypto/name_digest.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"

namespace velto::crypto {
namespace {

constexpr std::string_view kFileId = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

// One full chunk, its container (chunk 0 of kFileId) and a buffer to open it into, shared by
// the chunk benchmarks so that all of them touch the same memory. The seals go into a container
// of their own: sealing under another nonce without storing it would leave `container`
// unopenable for the opening benchmarks that follow.
struct ChunkBuffers {
  SecretKey key = random_key();
  Bytes plain = Bytes(chunk_plain_size);
  Bytes container = Bytes(chunk_container_size(chunk_plain_size));
  Bytes sealed = Bytes(chunk_container_size(chunk_plain_size));
  Bytes opened = Bytes(chunk_plain_size);
  std::array<std::uint8_t, 20> aad{};  // the container's associated data: UUID bytes, index 0

  ChunkBuffers() {
    if (sodium_init() < 0) std::abort();
    fill_random(plain);
    if (!encrypt_chunk_into(key, kFileId, 0, plain, container)) std::abort();
    const UuidBytes uuid = parse_uuid(kFileId).value();
    std::copy(uuid.begin(), uuid.end(), aad.begin());
  }
};

ChunkBuffers& buffers() {
  static ChunkBuffers b;
  return b;
}

void count_chunk_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk_plain_size));
}

void BM_SealBareSodium(benchmark::State& state) {
  auto& b = buffers();
  const Nonce nonce = random_nonce();
  for (auto _ : state) {
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(b.sealed.data() + kChunkHeaderSize, &written,
                                               b.plain.data(), b.plain.size(), b.aad.data(),
                                               b.aad.size(), nullptr, nonce.data(), b.key.data());
    benchmark::DoNotOptimize(b.sealed.data());
  }
  count_chunk_bytes(state);
}

void BM_SealChunkInto(benchmark::State& state) {
  auto& b = buffers();
  const Nonce nonce = random_nonce();
  for (auto _ : state) {
    auto sealed = seal_chunk_into(b.key, kFileId, 0, b.plain, nonce, b.sealed);
    benchmark::DoNotOptimize(sealed);
  }
  count_chunk_bytes(state);
}

// The vector form: a fresh 19 MiB container for every chunk.
void BM_SealChunk(benchmark::State& state) {
  auto& b = buffers();
  const Nonce nonce = random_nonce();
  for (auto _ : state) {
    auto sealed = seal_chunk(b.key, kFileId, 0, b.plain, nonce);
    benchmark::DoNotOptimize(sealed);
  }
  count_chunk_bytes(state);
}

void BM_OpenBareSodium(benchmark::State& state) {
  auto& b = buffers();
  const std::uint8_t* nonce = b.container.data() + kChunkHeaderSize - kNonceSize;
  for (auto _ : state) {
    unsigned long long written = 0;
    const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
        b.opened.data(), &written, nullptr, b.container.data() + kChunkHeaderSize,
        b.container.size() - kChunkHeaderSize, b.aad.data(), b.aad.size(), nonce, b.key.data());
    if (rc != 0) state.SkipWithError("the container did not open");
    benchmark::DoNotOptimize(b.opened.data());
  }
  count_chunk_bytes(state);
}

void BM_DecryptChunkInto(benchmark::State& state) {
  auto& b = buffers();
  for (auto _ : state) {
    auto opened = decrypt_chunk_into(b.key, kFileId, 0, b.container, b.opened);
    if (!opened) state.SkipWithError("the container did not open");
  }
  count_chunk_bytes(state);
}

// The vector form: a fresh plaintext buffer for every chunk.
void BM_DecryptChunk(benchmark::State& state) {
  auto& b = buffers();
  for (auto _ : state) {
    auto opened = decrypt_chunk(b.key, kFileId, 0, b.container);
    if (!opened) state.SkipWithError("the container did not open");
    benchmark::DoNotOptimize(opened);
  }
  count_chunk_bytes(state);
}

BENCHMARK(BM_SealBareSodium)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealChunkInto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealChunk)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenBareSodium)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptChunkInto)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecryptChunk)->Unit(benchmark::kMillisecond);

// Names as a folder holds them: mostly ASCII, some accented or in capitals.
void BM_NameHmac(benchmark::State& state) {
  const NameKeys keys = derive_name_keys(random_key());
  const std::vector<std::string> names = {
      "IMG_20240612_184512.jpg",
      "Rapport annuel 2023.pdf",
      "Résumé des réunions.docx",
      "notes.txt",
      "ΟΔΟΣ.md",
      "Budget – Prévisionnel.xlsx",
      "src",
      "README.md",
  };
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(name_hmac(keys, names[i++ % names.size()]));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_NameHmac);

// An index of 5,000 full chunks, as the upload of a 93 GiB file would make it.
FileIndex large_index(const SigningKey& key) {
  FileIndex index;
  index.file_id = std::string(kFileId);
  index.upload_id = "b2c8e4a0-5d1f-4c3e-9a7b-6f0e1d2c3b4a";
  index.chunk_count = 5000;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    index.chunks.push_back({i, chunk_container_size(chunk_plain_size)});
  }
  index.total_size = 5000ull * chunk_container_size(chunk_plain_size);
  index.meta_enc = b64_encode(Bytes(120, 0x5A));
  index.author_pk = b64_encode(key.public_key);
  return index;
}

void BM_IndexSigningBytes5000(benchmark::State& state) {
  const SigningKey key = signing_key_from_seed(random_key());
  const FileIndex index = large_index(key);
  for (auto _ : state) benchmark::DoNotOptimize(index_signing_bytes(index));
}
BENCHMARK(BM_IndexSigningBytes5000)->Unit(benchmark::kMicrosecond);

void BM_SignIndex5000(benchmark::State& state) {
  const SigningKey key = signing_key_from_seed(random_key());
  const FileIndex index = large_index(key);
  for (auto _ : state) benchmark::DoNotOptimize(sign_index(index, key));
}
BENCHMARK(BM_SignIndex5000)->Unit(benchmark::kMicrosecond);

void BM_VerifyIndex5000(benchmark::State& state) {
  const SigningKey key = signing_key_from_seed(random_key());
  const FileIndex index = sign_index(large_index(key), key);
  for (auto _ : state) {
    if (!verify_index_signature(index, key.public_key)) state.SkipWithError("did not verify");
  }
}
BENCHMARK(BM_VerifyIndex5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velto::crypto

BENCHMARK_MAIN();

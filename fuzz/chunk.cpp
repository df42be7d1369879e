// Chunk containers over any bytes. The first byte chooses: even, the rest is a container that
// chunk `i` (the second byte) of the file is opened from; odd, the rest is a plaintext sealed as
// that chunk and opened again. The copying form, the span form into another buffer, the span
// form in place and the piecewise opener (pieces of 1 to 61 bytes) always agree, on success (the
// same plaintext) and on failure (the same text); the piecewise sealer writes what the whole seal
// writes; a sealed chunk opens back to its plaintext, and only at its own index.
#include <algorithm>
#include <string>

#include "drive-core/base/fatal.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/chunk_opener.h"
#include "drive-core/crypto/chunk_sealer.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace crypto = velto::crypto;
using velto::Bytes;
using velto::ByteView;

namespace {

constexpr std::string_view kFileId = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

const crypto::SecretKey& file_key() {
  static const crypto::SecretKey key = [] {
    crypto::SecretKey k;
    for (std::size_t i = 0; i < crypto::kKeySize; ++i) k.mutable_bytes()[i] = std::uint8_t(3 * i);
    return k;
  }();
  return key;
}

// The three ways of opening a container; they must agree.
velto::Result<Bytes> open_all_ways(ByteView container, std::uint32_t index) {
  const auto copied = crypto::decrypt_chunk(file_key(), kFileId, index, container);

  const std::size_t plain_size =
      container.size() >= crypto::kChunkOverhead ? container.size() - crypto::kChunkOverhead : 0;
  Bytes other(plain_size);
  const auto into = crypto::decrypt_chunk_into(file_key(), kFileId, index, container, other);

  Bytes in_place(container.begin(), container.end());
  std::span<std::uint8_t> area;
  if (in_place.size() >= crypto::kChunkOverhead) area = crypto::chunk_plaintext_area(in_place);
  const auto here = crypto::decrypt_chunk_into(file_key(), kFileId, index, in_place, area);

  // Piece by piece, as a download receives it.
  Bytes streamed(plain_size);
  crypto::ChunkOpener opener(file_key(), kFileId, index, streamed);
  const std::size_t piece = 1 + container.size() % 61;
  for (std::size_t at = 0; at < container.size(); at += piece) {
    opener.add(container.subspan(at, std::min(piece, container.size() - at)));
  }
  const auto piecewise = opener.finish();

  check_invariant(copied.has_value() == into.has_value() && into.has_value() == here.has_value() &&
                      here.has_value() == piecewise.has_value(),
                  "les formes d'ouverture ne s'accordent pas");
  if (!copied) {
    check_invariant(copied.error().message() == into.error().message() &&
                        into.error().message() == here.error().message() &&
                        here.error().message() == piecewise.error().message(),
                    "les formes d'ouverture refusent autrement");
    check_invariant(std::ranges::all_of(streamed, [](std::uint8_t b) { return b == 0; }),
                    "tampon non effacé après un refus par morceaux");
    // A refused decryption leaves nothing of the ciphertext readable in the buffers.
    check_invariant(std::ranges::all_of(other, [](std::uint8_t b) { return b == 0; }) &&
                        (copied.error().message() == "Morceau au format invalide" ||
                         std::ranges::all_of(area, [](std::uint8_t b) { return b == 0; })),
                    "tampon non effacé après un refus");
    return std::unexpected(copied.error());
  }
  check_invariant(*copied == other && std::ranges::equal(*copied, area) && *copied == streamed,
                  "les formes d'ouverture donnent des clairs différents");
  return copied;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool seal = (data[0] & 1) != 0;
  const std::uint32_t index = data[1];
  const ByteView rest(data + 2, size - 2);
  if (!seal) {
    (void)open_all_ways(rest, index);
    return 0;
  }
  crypto::Nonce nonce{};
  std::copy_n(rest.begin(), std::min(rest.size(), nonce.size()), nonce.begin());
  const auto container = crypto::seal_chunk(file_key(), kFileId, index, rest, nonce);
  check_invariant(container && container->size() == crypto::chunk_container_size(rest.size()),
                  "morceau non scellé");
  Bytes in_place(container->size());
  std::ranges::copy(rest, crypto::chunk_plaintext_area(in_place).begin());
  check_invariant(crypto::seal_chunk_into(file_key(), kFileId, index,
                                          crypto::chunk_plaintext_area(in_place), nonce, in_place)
                      .has_value(),
                  "morceau non scellé sur place");
  check_invariant(in_place == *container, "scellés sur place et copiés différents");
  // Piece by piece, as an upload sends it.
  auto sealer = crypto::ChunkSealer::create(file_key(), kFileId, index);
  check_invariant(sealer.has_value(), "scelleur non créé");
  sealer->start(nonce, rest.size());
  Bytes piecewise(sealer->header().begin(), sealer->header().end());
  const std::size_t piece = 1 + rest.size() % 61;
  for (std::size_t at = 0; at < rest.size(); at += piece) {
    Bytes part(rest.begin() + static_cast<std::ptrdiff_t>(at),
               rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), at + piece)));
    sealer->seal(part, at);
    piecewise.insert(piecewise.end(), part.begin(), part.end());
  }
  piecewise.insert(piecewise.end(), sealer->tag().begin(), sealer->tag().end());
  check_invariant(piecewise == *container, "scellés par morceaux et d'un coup différents");
  const auto opened = open_all_ways(*container, index);
  check_invariant(opened && std::ranges::equal(*opened, rest), "le morceau scellé ne s'ouvre pas");
  const auto elsewhere = open_all_ways(*container, index + 1);
  check_invariant(
      !elsewhere && elsewhere.error().message() ==
                        "Morceau " + std::to_string(index + 1) + " : déchiffrement impossible",
      "morceau ouvert à une autre place");
  check_invariant(!crypto::decrypt_chunk(file_key(), "pas un uuid", index, *container),
                  "morceau ouvert pour un identifiant qui n'est pas un UUID");
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const auto sealed = [](std::uint8_t index, std::string_view plain) {
    const Bytes container =
        *crypto::seal_chunk(file_key(), kFileId, index, as_bytes(plain), crypto::Nonce{});
    std::string input = {'\0', static_cast<char>(index)};
    input.append(as_text(container));
    return input;
  };
  seeds.add("open-sealed", sealed(0, "contenu du premier morceau"));
  seeds.add("open-sealed-empty", sealed(3, ""));
  std::string altered = sealed(1, "abc");
  altered.back() ^= 1;
  seeds.add("open-altered", altered);
  seeds.add("open-short", std::string("\0\0QMV1\x01", 7));
  seeds.add("open-bad-magic", std::string(2, '\0') + std::string(60, 'Q'));
  seeds.add("seal-text", std::string("\x01\x05", 2) + "texte à sceller");
  seeds.add("seal-empty", std::string("\x01\xff", 2));
}

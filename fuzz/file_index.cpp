// The file index reader over any JSON text, and its structural check. An index read, written
// back, reads back as itself; what is signed is one canonical JSON text; signing it with a key
// makes a signature that key verifies, and no other index of the input's verifies under a key
// it was not signed with. check_index_shape accepts only the shape it describes.
#include "drive-core/crypto/file_index.h"

#include <string>

#include "drive-core/base/fatal.h"
#include "drive-core/base/json.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/signing.h"
#include "drive-core/drive/download.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace crypto = velto::crypto;
namespace json = velto::json;

namespace {

// The seed is fixed, byte i being the low eight bits of 7 * i, so an index signed when the seeds
// are written still verifies in a later run. With a random key, the signed seeds would no longer
// reach the accepting side of the signature check.
const crypto::SigningKey& author() {
  static const crypto::SigningKey key = [] {
    crypto::SecretKey seed;
    for (std::size_t i = 0; i < crypto::kKeySize; ++i)
      seed.mutable_bytes()[i] = std::uint8_t(7 * i);
    return crypto::signing_key_from_seed(seed);
  }();
  return key;
}

// The shape check_index_shape describes, written out once more.
bool well_shaped(const crypto::FileIndex& index) {
  // The size of a container holding a full plain chunk, which each entry but the last must have
  // exactly.
  constexpr std::uint64_t full = crypto::chunk_container_size(crypto::chunk_plain_size);
  // The count is stored apart from the list, so the two can disagree in an input. An empty list
  // passes this function only when both the count and the total are 0.
  if (index.chunk_count != index.chunks.size()) return false;
  std::uint64_t sum = 0;
  for (std::size_t j = 0; j < index.chunks.size(); ++j) {
    const auto& entry = index.chunks[j];
    const bool last = j + 1 == index.chunks.size();
    // Each entry must carry its own position, which rules out gaps, repeats and reordering. The
    // bounds hold for the last entry too, which may be anything from kChunkOverhead to full, both
    // included.
    if (entry.i != j || entry.size > full || entry.size < crypto::kChunkOverhead) return false;
    if (!last && entry.size != full) return false;
    // Added only after the bounds check, so one huge size in the input cannot wrap the sum round
    // to a matching total.
    sum += entry.size;
  }
  return sum == index.total_size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = json::parse_value(velto::fuzz::input_text(data, size));
  if (!value) return 0;
  const auto index = crypto::deserialize_file_index(*value);
  // JSON that is not an index is an ordinary refusal; the properties below concern only an index
  // that was read.
  if (!index) return 0;

  check_invariant(crypto::serialize_file_index(*index) == crypto::index_to_value(*index),
                  "deux écritures de l'index");
  const auto again = crypto::deserialize_file_index(crypto::index_to_value(*index));
  check_invariant(again && *again == *index, "l'index écrit ne se relit pas");
  const velto::Bytes signed_bytes = crypto::index_signing_bytes(*index);
  const auto signed_value = json::parse_strict(velto::as_text(signed_bytes));
  // The signature cannot cover itself, so the signed text must not have a "sig" member. The strict
  // reader also refuses a member given twice.
  check_invariant(signed_value && !signed_value->contains("sig"), "texte signé illisible");

  const bool verified = crypto::verify_index_signature(*index, author().public_key);
  const crypto::FileIndex signed_index = crypto::sign_index(*index, author());
  // Signing an index that already carries a signature must give the same one again: the old value
  // has no influence and the signature is deterministic. The comparison with the input's own
  // signature further down relies on both.
  check_invariant(crypto::sign_index(signed_index, author()) == signed_index,
                  "deux signatures différentes");
  crypto::FileIndex ours = signed_index;
  // The input may name any author, so verification is demanded only once author_pk holds the key
  // that signs. The change comes before the signing, so that the signature is made for the index
  // as it is then verified.
  ours.author_pk = crypto::b64_encode(author().public_key);
  ours = crypto::sign_index(ours, author());
  check_invariant(crypto::verify_index_signature(ours, author().public_key),
                  "signature refusée par sa clé");
  // The input was signed by the author only if it carries the signature signing gives it.
  check_invariant(!verified || index->sig == signed_index.sig, "signature acceptée à tort");

  // The index is checked against its own file_id, so the identifier cannot cause a refusal and the
  // answer depends on the shape alone.
  const bool shaped = velto::drive::check_index_shape(*index, index->file_id).has_value();
  check_invariant(shaped == well_shaped(*index), "contrôle de forme de l'index");
  // An input that really bears this identifier is left out, since a refusal would not be due for
  // it.
  if (index->file_id != "autre") {
    check_invariant(!velto::drive::check_index_shape(*index, "autre"), "index d'un autre fichier");
  }
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::string id = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  constexpr std::uint64_t full = crypto::chunk_container_size(crypto::chunk_plain_size);
  crypto::FileIndex one{1,   id,         "1e2d3c4b-5a49-4788-8796-a5b4c3d2e1f0",  1, {{0, 145}},
                        145, "bWV0YQ==", crypto::b64_encode(author().public_key), ""};
  crypto::FileIndex three = one;
  three.chunk_count = 3;
  three.chunks = {{0, full}, {1, full}, {2, 45}};
  // The total follows the three entries above, two full chunks and a last one of 45 bytes;
  // changing one without the other would turn this seed into a refused shape.
  three.total_size = 2 * full + 45;
  seeds.add("one-chunk-signed", crypto::index_to_value(crypto::sign_index(one, author())).dump());
  seeds.add("three-chunks-signed",
            crypto::index_to_value(crypto::sign_index(three, author())).dump());
  seeds.add("unsigned", crypto::index_to_value(one).dump());
  json::Value array = json::Value::array({1, id, one.upload_id, 1,
                                          json::Value::array({json::Value::array({0, 145})}), 145,
                                          one.meta_enc, one.author_pk, "c2ln"});
  seeds.add("array-form", array.dump());
  // The signature is the last element, so this leaves an array one element short.
  array.erase(array.size() - 1);
  seeds.add("array-form-without-sig", array.dump());
  crypto::FileIndex gap = three;
  // The positions become 0, 2, 2 while the sizes and the total stay right, so only the position
  // test can refuse this index.
  gap.chunks[1].i = 2;
  seeds.add("entries-out-of-order", crypto::index_to_value(gap).dump());
  crypto::FileIndex empty = one;
  empty.chunk_count = 0;
  empty.chunks.clear();
  empty.total_size = 0;
  seeds.add("no-chunk", crypto::index_to_value(empty).dump());
  // The count and the total are the largest 32-bit and 64-bit values over an empty list, so the
  // count comparison refuses the shape before any sum is made.
  seeds.add("huge-count",
            R"({"v":1,"file_id":"f","upload_id":"u","chunk_count":4294967295,"chunks":[],)"
            R"("total_size":18446744073709551615,"meta_enc":"","author_pk":"","sig":null})");
}

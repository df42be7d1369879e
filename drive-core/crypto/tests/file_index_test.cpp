// Canonical JSON, the file index and its signature, and the Ed25519 primitives.
#include "drive-core/crypto/file_index.h"

#include <gtest/gtest.h>

#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/canonical_json.h"
#include "hex.h"

namespace velto::crypto {
namespace {

using testing::from_hex;
using testing::key_of;
using testing::to_hex;

// For literals known to be valid JSON, as value() is taken without a check. Text that is meant to
// be refused by the reader under test must still parse here.
json::Value parse(std::string_view text) { return json::parse_strict(text).value(); }

TEST(CanonicalJson, Writing) {
  // Each pair is an input and its canonical text. Members are sorted by the bytes of their names
  // at every depth: "a" comes before "aa", and "Z" (0x5A) before "z" (0x7A) before é (0xC3 0xA9).
  // Arrays keep their order and spaces between tokens go. Control characters are escaped, but the
  // slash, 0x7F and non-ASCII letters are written as they are, even if the input escaped them. The
  // integers span the whole unsigned and signed 64-bit ranges.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"b":1,"a":2,"aa":3})", R"({"a":2,"aa":3,"b":1})"},
      {R"({"chunks":[],"chunk_count":0})", R"({"chunk_count":0,"chunks":[]})"},
      {"{\"\u00e9\":1,\"z\":2,\"Z\":3}", "{\"Z\":3,\"z\":2,\"\u00e9\":1}"},  // UTF-8 byte order
      {R"({ "o" : { "y" : [ 1 , { "b" : null , "a" : true } ] , "x" : false } })",
       R"({"o":{"x":false,"y":[1,{"a":true,"b":null}]}})"},
      {R"([0,-7,18446744073709551615,-9223372036854775808])",
       R"([0,-7,18446744073709551615,-9223372036854775808])"},
      {R"(["\t","\u0001","\u001f","/","\/","é","\u00e9","\u007f"])",
       "[\"\\t\",\"\\u0001\",\"\\u001f\",\"/\",\"/\",\"\u00e9\",\"\u00e9\",\"\x7f\"]"},
      {R"(["\"","\\","\b","\f","\n","\r"])", R"(["\"","\\","\b","\f","\n","\r"])"},
      {R"({})", R"({})"},
      {R"("")", R"("")"},
  };
  for (auto [input, canonical] : cases) EXPECT_EQ(canonical_json(parse(input)), canonical) << input;
  // A single member is written without surrounding braces. Its name is escaped like any string and
  // its value is canonical in turn.
  EXPECT_EQ(canonical_member("k\"", parse(R"({"b":[1],"a":"x"})")), R"("k\"":{"a":"x","b":[1]})");
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    std::string_view seed, public_key, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    // The seed is the 32-byte private input of the RFC, and the public key is derived from it, so
    // this checks derivation before signing.
    const SigningKey key = signing_key_from_seed(key_of(c.seed));
    EXPECT_EQ(to_hex(key.public_key), c.public_key);
    const Bytes message = from_hex(c.message);
    // Ed25519 uses no randomness when signing, which is why the signature can be compared with the
    // RFC's bytes.
    const Signature signature = sign_message(key, message);
    EXPECT_EQ(to_hex(signature), c.signature);
    EXPECT_TRUE(verify_signature(key.public_key, signature, message));
    Bytes other = message;
    // A trailing zero byte also turns the empty message of the first case into a different one.
    other.push_back(0);
    EXPECT_FALSE(verify_signature(key.public_key, signature, other));
  }
}

TEST(Ed25519, MalformedInputsDoNotVerify) {
  const SigningKey key = signing_key_from_seed(testing::filled_key(5));
  const Bytes message = to_bytes("message");
  const Signature good = sign_message(key, message);
  const Bytes pk(key.public_key.begin(), key.public_key.end());
  const Bytes sig(good.begin(), good.end());
  // The untouched pair verifies, so each refusal below is due to the one part its case replaces.
  ASSERT_TRUE(verify_signature(pk, sig, message));

  Bytes high_s = sig;
  // The signature is R in bytes 0 to 31 and S in 32 to 63, little-endian, so byte 63 is the most
  // significant of S.
  high_s[63] = 0xFF;  // S far above the group order
  Bytes identity(32, 0);
  // A point is encoded as its y coordinate in little-endian with the sign of x in the top bit. The
  // neutral point (0, 1) is therefore a 1 followed by 31 zeros.
  identity[0] = 1;  // the neutral point, of small order
  // Public key first, then signature. Wrong lengths must give false, not a read past the end: 31
  // and 33 bytes for the key, 63 and 0 for the signature.
  const std::pair<Bytes, Bytes> cases[] = {
      {Bytes(pk.begin(), pk.begin() + 31), sig},
      {[&] {
         Bytes b = pk;
         b.push_back(0);
         return b;
       }(),
       sig},
      {pk, Bytes(sig.begin(), sig.begin() + 63)},
      {pk, Bytes{}},
      {pk, high_s},
      {identity, sig},
      {Bytes(32, 0xFF), sig},  // not a point of the curve
  };
  for (const auto& [public_key, signature] : cases) {
    EXPECT_FALSE(verify_signature(public_key, signature, message))
        << to_hex(public_key) << " " << to_hex(signature);
  }
}

// Gives each test a two-chunk index and the key of its author. The seed is fixed, so signatures
// are the same on each run.
class FileIndexTest : public ::testing::Test {
 protected:
  const SigningKey key = signing_key_from_seed(testing::filled_key(7));

  // The sizes agree with each other: 45 + 50 = 95. The author key matches the fixture's key, which
  // verification needs, and sig stays empty until sign_index fills it.
  FileIndex unsigned_index() const {
    FileIndex index;
    index.v = 1;
    index.file_id = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
    index.upload_id = "up-1";
    index.chunk_count = 2;
    index.chunks = {{0, 45}, {1, 50}};
    index.total_size = 95;
    index.meta_enc = "bWV0YQ==";
    index.author_pk = b64_encode(key.public_key);
    return index;
  }
};

TEST_F(FileIndexTest, SignedTextIsTheCanonicalFormWithoutSig) {
  const FileIndex index = unsigned_index();
  // The members come out in byte order of their names, unlike the order in which unsigned_index
  // sets them, and the names inside the chunk entries are sorted as well.
  EXPECT_EQ(as_text(index_signing_bytes(index)),
            "{\"author_pk\":\"" + index.author_pk +
                "\",\"chunk_count\":2,\"chunks\":[{\"i\":0,\"size\":45},{\"i\":1,\"size\":50}],"
                "\"file_id\":\"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0\",\"meta_enc\":\"bWV0YQ==\","
                "\"total_size\":95,\"upload_id\":\"up-1\",\"v\":1}");
  const FileIndex signed_index = sign_index(index, key);
  // The sig member is left out of the signed text, so an index that already carries a signature
  // can be signed again with the same result.
  EXPECT_EQ(index_signing_bytes(signed_index), index_signing_bytes(index));
  EXPECT_EQ(sign_index(signed_index, key).sig, signed_index.sig);  // deterministic
  // 64 bytes in padded base64 take 22 groups of 4 characters, the last ending in two padding
  // signs.
  EXPECT_EQ(signed_index.sig.size(), 88u);

  // The request body is printed with its members in byte order: the canonical text with sig.
  const json::Value body = serialize_file_index(signed_index);
  EXPECT_EQ(body.dump(), canonical_json(body));
  EXPECT_EQ(body.at("sig"), signed_index.sig);
  // An empty sig is left out of the JSON form rather than written as an empty string.
  EXPECT_FALSE(index_to_value(index).contains("sig"));
  EXPECT_EQ(serialize_index_chunk({3, 48}).dump(), R"({"i":3,"size":48})");
}

TEST_F(FileIndexTest, VerificationFailsOnAnyChange) {
  const FileIndex good = sign_index(unsigned_index(), key);
  ASSERT_TRUE(verify_index_signature(good, key.public_key));

  const Bytes pk(key.public_key.begin(), key.public_key.end());
  const SigningKey other = signing_key_from_seed(testing::filled_key(8));
  struct Case {
    std::string_view what;
    // The lambdas capture nothing, so they convert to plain function pointers and fit in a
    // constant table.
    void (*change)(FileIndex&);
  };
  // The first eight changes alter a signed field and leave the signature as it was. The last four
  // alter only sig. For the line break and the missing padding the encoded bytes are still the
  // right ones, so a decoder that tolerated them would accept the index.
  const Case changes[] = {
      {"chunk size", [](FileIndex& x) { x.chunks[1].size = 51; }},
      {"total size", [](FileIndex& x) { x.total_size = 96; }},
      {"meta_enc", [](FileIndex& x) { x.meta_enc = "bWV0Yg=="; }},
      {"chunk order", [](FileIndex& x) { std::swap(x.chunks[0], x.chunks[1]); }},
      {"file id", [](FileIndex& x) { x.file_id[0] = '1'; }},
      {"upload id", [](FileIndex& x) { x.upload_id = "up-2"; }},
      {"chunk count", [](FileIndex& x) { x.chunk_count = 3; }},
      {"version", [](FileIndex& x) { x.v = 2; }},
      {"sig empty", [](FileIndex& x) { x.sig.clear(); }},
      {"sig with a line break", [](FileIndex& x) { x.sig.insert(40, "\n"); }},
      {"sig without padding", [](FileIndex& x) { x.sig.erase(x.sig.size() - 2); }},
      {"sig of another index", [](FileIndex& x) { x.sig = b64_encode(Bytes(64, 1)); }},
  };
  for (const Case& c : changes) {
    FileIndex changed = good;
    c.change(changed);
    EXPECT_FALSE(verify_index_signature(changed, pk)) << c.what;
  }
  // The key given must be the author's, and well formed.
  EXPECT_FALSE(verify_index_signature(good, other.public_key));
  FileIndex foreign = good;
  // Replacing the author breaks the old signature. Signed again by the other key, the index is
  // consistent in itself, yet it verifies only for a caller who expects that other key.
  foreign.author_pk = b64_encode(other.public_key);
  EXPECT_FALSE(verify_index_signature(foreign, pk));
  EXPECT_FALSE(verify_index_signature(sign_index(foreign, other), pk));
  EXPECT_TRUE(verify_index_signature(sign_index(foreign, other), other.public_key));
  for (std::size_t n : {31u, 33u, 0u}) {
    Bytes odd(n, 0);
    FileIndex claimed = good;
    // The index claims the very bytes passed as the key, so the refusal cannot come from a
    // mismatch between the two.
    claimed.author_pk = b64_encode(odd);
    EXPECT_FALSE(verify_index_signature(claimed, odd)) << n;
  }
}

TEST_F(FileIndexTest, ReadingBack) {
  const FileIndex good = sign_index(unsigned_index(), key);
  EXPECT_EQ(deserialize_file_index(serialize_file_index(good)).value(), good);

  const std::string pk = good.author_pk;
  const std::string sig = good.sig;
  // The first four elements of the array form: v, file_id, upload_id and chunk_count. The chunks,
  // total_size, meta_enc and author_pk follow, then sig.
  const std::string fields = R"(1,"0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0","up-1",2,)";
  const std::string chunks_as_arrays = R"([[0,45],[1,50]],95,"bWV0YQ==",")" + pk + "\"";
  auto read = [](const std::string& text) { return deserialize_file_index(parse(text)); };

  // The array form, with chunk entries as arrays of two.
  EXPECT_EQ(read("[" + fields + chunks_as_arrays + ",\"" + sig + "\"]").value(), good);
  // Only the last element, sig, is left out. Reading succeeds with an empty sig, and refusing the
  // unsigned index is left to verification.
  FileIndex without_sig = read("[" + fields + chunks_as_arrays + "]").value();
  EXPECT_TRUE(without_sig.sig.empty());
  EXPECT_FALSE(verify_index_signature(without_sig, key.public_key));
  // One element more than the nine of the full form is refused, as is the array of seven below,
  // which ends before author_pk.
  EXPECT_FALSE(read("[" + fields + chunks_as_arrays + ",\"" + sig + "\",1]"));
  EXPECT_FALSE(read(R"([1,"f","u",1,[],0,"m"])"));
}

// Starts from a valid index and makes one change per case. Numbers must be JSON integers within
// their field's range, unknown members are ignored, and sig may be absent but not null.
TEST_F(FileIndexTest, ReadingChecksTypesAndRanges) {
  json::Value base = serialize_file_index(sign_index(unsigned_index(), key));
  struct Case {
    std::string_view what;
    void (*change)(json::Value&);
    bool ok;
    // Text the error must contain, usually the name of the field at fault. Left empty, the message
    // is not checked.
    std::string_view in_error = "";
  };
  // v and a chunk's i are limited to 32 bits: 4294967295 is read and 4294967296 is refused.
  // total_size takes all 64 bits, but 95.0 is refused although its value is whole.
  const Case cases[] = {
      {"unknown members",
       [](json::Value& v) {
         v["extra"] = {{"x", 1}};
         v["chunks"][0]["z"] = 1;
       },
       true},
      {"sig absent", [](json::Value& v) { v.erase("sig"); }, true},
      {"meta_enc absent", [](json::Value& v) { v.erase("meta_enc"); }, false, "meta_enc"},
      {"v absent", [](json::Value& v) { v.erase("v"); }, false, "« v »"},
      {"sig null", [](json::Value& v) { v["sig"] = nullptr; }, false, "sig"},
      {"sig number", [](json::Value& v) { v["sig"] = 5; }, false, "sig"},
      {"v 2^32", [](json::Value& v) { v["v"] = 4294967296u; }, false, "« v »"},
      {"chunk_count negative", [](json::Value& v) { v["chunk_count"] = -1; }, false, "chunk_count"},
      {"total_size max", [](json::Value& v) { v["total_size"] = 18446744073709551615u; }, true},
      {"total_size float", [](json::Value& v) { v["total_size"] = 95.0; }, false, "total_size"},
      {"chunks object", [](json::Value& v) { v["chunks"] = json::Value::object(); }, false,
       "chunks"},
      {"chunk i 2^32", [](json::Value& v) { v["chunks"][0]["i"] = 4294967296u; }, false, "« i »"},
      {"chunk i max", [](json::Value& v) { v["chunks"][0]["i"] = 4294967295u; }, true},
      {"chunk without size", [](json::Value& v) { v["chunks"][1].erase("size"); }, false, "size"},
      {"chunk of three",
       [](json::Value& v) {
         v["chunks"][1] = {1, 50, 0};
       },
       false},
      {"chunk string", [](json::Value& v) { v["chunks"][1] = "x"; }, false},
      {"file_id number", [](json::Value& v) { v["file_id"] = 1; }, false, "file_id"},
      {"not a record", [](json::Value& v) { v = "index"; }, false},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that the changes do not add up.
    json::Value value = base;
    c.change(value);
    auto index = deserialize_file_index(value);
    EXPECT_EQ(index.has_value(), c.ok) << c.what;
    if (!index && !c.in_error.empty()) {
      EXPECT_NE(index.error().message().find(c.in_error), std::string::npos)
          << c.what << ": " << index.error().message();
    }
  }
}

}  // namespace
}  // namespace velto::crypto

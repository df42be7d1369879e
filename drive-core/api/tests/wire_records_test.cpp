/*
 * Feeds literal JSON to the wire records' readers and checks both what they accept and which error
 * they give. Most cases go through two helpers: one compares the record read with an expected
 * value, the other requires a failure whose full error chain contains a given fragment. Object and
 * array forms are held to the same expected record. The remaining cases parse a generic value
 * first, because duplicates and lists behave differently on that path.
 */
#include "drive-core/api/wire_records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace velto::api {
namespace {

// A text that reads as `expected`, and one that is refused with an error naming `fragment`.
template <class Record>
void expect_reads(std::string_view text, const Record& expected) {
  auto r = Record::from_text(text);
  // A failed ASSERT returns from this helper only, so the calling test goes on with its next
  // sample.
  ASSERT_TRUE(r) << text << " : " << r.error().chain_text();
  EXPECT_EQ(*r, expected) << text;
}

// `Record` appears in no parameter here, so each call must name it explicitly.
template <class Record>
void expect_refused(std::string_view text, std::string_view fragment) {
  auto r = Record::from_text(text);
  ASSERT_FALSE(r) << text;
  // The whole chain is searched because the fragment may sit in a cause rather than in the
  // outermost message.
  EXPECT_NE(r.error().chain_text().find(fragment), std::string::npos)
      << text << " : " << r.error().chain_text();
}

TEST(FolderJson, ObjectAndArrayForms) {
  const FolderJson root{"r", std::nullopt, "k", std::nullopt, 0};
  expect_reads(R"({"folder_id":"r","wrapped_key":"k"})", root);
  expect_reads(R"({"folder_id":"r","parent_id":null,"wrapped_key":"k","name_enc":null})", root);
  // Trailing optional members may be left out of the array form: three values read, while two or
  // six are refused below for their length.
  expect_reads(R"(["r",null,"k"])", root);
  expect_reads(R"( ["r","p","k","n",7] )", FolderJson{"r", "p", "k", "n", 7});
  expect_reads(
      R"({"created_at":7,"name_enc":"n","extra":{"deep":[1,{"x":null}]},"wrapped_key":"k",)"
      R"("parent_id":"p","folder_id":"r"})",
      FolderJson{"r", "p", "k", "n", 7});

  expect_refused<FolderJson>(R"({"folder_id":"r","wrapped_key":"k","created_at":null})",
                             "created_at");
  expect_refused<FolderJson>(R"(["r",null])", "longueur");
  expect_refused<FolderJson>(R"(["r",null,"k","n",1,2])", "longueur");
  expect_refused<FolderJson>(R"({"folder_id":"r"})", "wrapped_key");
  // The repeat is refused even though both values are equal.
  expect_refused<FolderJson>(R"({"folder_id":"r","folder_id":"r","wrapped_key":"k"})", "folder_id");
  expect_refused<FolderJson>(R"({"folder_id":1,"wrapped_key":"k"})", "folder_id");
  expect_refused<FolderJson>("null", "FolderJson");
  expect_refused<FolderJson>(R"("r")", "FolderJson");
}

TEST(FolderJson, GenericValueKeepsTheLaterDuplicate) {
  // Inside a tree page the record comes from a value already parsed: the later member wins.
  auto page = json::parse_value(R"({"folder_id":"a","folder_id":"b","wrapped_key":"k"})").value();
  EXPECT_EQ(FolderJson::from_value(page).value().folder_id, "b");
}

TEST(FileJson, AllMembersRequired) {
  const FileJson file{"f", "d", "w", "n", 90, 2, 5};
  expect_reads(R"({"file_id":"f","folder_id":"d","wrapped_fek":"w","name_enc":"n","size":90,)"
               R"("chunk_count":2,"created_at":5})",
               file);
  expect_reads(R"(["f","d","w","n",90,2,5])", file);
  expect_refused<FileJson>(
      R"({"file_id":"f","folder_id":"d","wrapped_fek":"w","size":90,"chunk_count":2,"created_at":5})",
      "name_enc");
  expect_refused<FileJson>(R"(["f","d","w","n",90,2])", "longueur");
  // 4294967296 is 2^32, one more than the 32-bit `chunk_count` can hold.
  expect_refused<FileJson>(R"(["f","d","w","n",90,4294967296,5])", "chunk_count");
  expect_refused<FileJson>(R"(["f","d","w",null,90,2,5])", "name_enc");
}

TEST(Verified, IntegersMustBePlainAndUnsigned) {
  // Doubled braces come out as single ones; `expires` is inserted unquoted, so a sample can be any
  // JSON token.
  auto text = [](std::string_view expires) {
    return fmt::format(R"({{"token":"t","expires_at":{},"user_id":"u","root_folder_id":"r"}})",
                       expires);
  };
  expect_reads(text("1700000000"), Verified{"t", 1700000000, "u", "r"});
  expect_reads(text("18446744073709551615"), Verified{"t", 18446744073709551615u, "u", "r"});
  // The form counts, not just the value: 1.7e9 equals the accepted 1700000000 yet is refused. The
  // last sample is 2^64, one past the largest value read above.
  for (std::string_view bad :
       {"1700000000.0", "1.7e9", "-1", "-0", "\"1700000000\"", "null", "18446744073709551616"}) {
    expect_refused<Verified>(text(bad), "expires_at");
  }
  expect_refused<Verified>(
      R"({"token":"t","token":"t","expires_at":1,"user_id":"u","root_folder_id":"r"})", "token");
  // With several members missing, the first in declared order is named.
  expect_refused<Verified>(R"({"user_id":"u"})", "token");
}

TEST(Prelogin, NestedParametersInEitherForm) {
  const Prelogin expected{"not base64!", KdfParams{"argon2id", 19, 65536, 3, 1}, "b"};
  expect_reads(R"({"salt":"not base64!","kdf_params":{"alg":"argon2id","v":19,"m":65536,"t":3,)"
               R"("p":1},"bundle_enc":"b"})",
               expected);
  expect_reads(R"(["not base64!",["argon2id",19,65536,3,1],"b"])", expected);
  expect_reads(R"(["argon2id",19,4294967295,3,1])", KdfParams{"argon2id", 19, 4294967295u, 3, 1});
  // The guillemets matter: a bare "m" could match a letter anywhere in the message.
  expect_refused<KdfParams>(R"(["argon2id",19,4294967296,3,1])", "« m »");
  expect_refused<Prelogin>(R"({"salt":"s","kdf_params":null,"bundle_enc":"b"})", "KdfParams");
  // Duplicate detection reaches nested objects when the record is read from text.
  expect_refused<Prelogin>(R"({"salt":"s","kdf_params":{"alg":"a","v":1,"m":1,"t":1,"p":1,"p":1},)"
                           R"("bundle_enc":"b"})",
                           "« p »");
}

TEST(Available, ServerList) {
  expect_reads(R"({"servers":[]})", Available{});
  // Elements of one list may mix the object and array forms.
  expect_reads(R"({"servers":[{"base_url":"https://a","region":"eu","weight":[1]},["https://b"]]})",
               Available{{Server{"https://a"}, Server{"https://b"}}});
  expect_refused<Available>(R"({"servers":{"base_url":"https://a"}})", "servers");
  expect_refused<Available>(R"({"servers":[{"base_url":"https://a"},{"url":"https://b"}]})",
                            "base_url");
  // A second document after the first is refused, and so is a leading byte order mark.
  expect_refused<Available>(R"({"servers":[]} [])", "JSON illisible");
  expect_refused<Available>("\xEF\xBB\xBF{\"servers\":[]}", "JSON illisible");
}

TEST(ReadList, FirstBadElementFailsTheList) {
  auto files = json::parse_value(R"([["f","d","w","n",1,1,1],["g","d","w","n",-1,1,1]])").value();
  auto r = read_list<FileJson>(files, "files");
  ASSERT_FALSE(r);
  // Only the outermost message is searched here, so it must itself name the member, -1 being the
  // second file's size.
  EXPECT_NE(r.error().message().find("size"), std::string::npos);
  EXPECT_FALSE(read_list<FileJson>(json::Value::object(), "files"));
  EXPECT_EQ(read_list<FileJson>(json::Value::array(), "files").value().size(), 0u);
}

}  // namespace
}  // namespace velto::api

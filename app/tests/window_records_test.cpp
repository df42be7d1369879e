// The window's records: key orders, number forms, texts that are not UTF-8, and the account
// view read from odd "/v1/me" answers.
#include "app/window_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/account_view.h"
#include "drive-fs/exclusions.h"

namespace velto::app {
namespace {

using sync::Pause;
using sync::Transfer;
using Ordered = nlohmann::ordered_json;

// A default state still writes each key: absent optionals come out as null, empty texts as "" and
// empty lists as []. The rates keep their ".0" and `supported` starts out true. The whole text is
// compared, so adding, dropping or moving a key makes this fail.
TEST(WindowRecords, AnEmptySnapshot) {
  EXPECT_EQ(serialize_ui_state({}),
            R"({"logged_in":false,"username":null,"root":"","default_rule":"cloud","status":"",)"
            R"("status_kind":"","logs":[],"supported":true,"version":"","paused":null,)"
            R"("transfers":[],"up_rate":0.0,"down_rate":0.0,"account":null,"exclusions":[],)"
            R"("default_exclusions":[],"update":""})");
}

// A snapshot with each key given a value except `supported`, which stays at its default of true.
// Some values are picked to be awkward: quotes in a transfer name, a sum that is not exactly 0.3,
// and an account whose file limit is absent.
UiState full_snapshot() {
  UiState state;
  state.logged_in = true;
  state.username = "demo";
  state.root = "/home/demo/Velto-Drive";
  state.default_rule = state::Rule::Local;
  state.status = "À jour";
  state.status_kind = "ok";
  state.logs = {"14:03:08 envoyé : a.txt", "14:03:07 connecté : demo"};
  state.version = "0.2.1";
  state.paused = Pause::until_time(1700000000);
  state.transfers = {{1, "a.txt", true, 10, 20}, {2, "b \"c\".bin", false, 0, 5}};
  state.up_rate = 1536.0;
  state.down_rate = 0.1 + 0.2;
  state.account = AccountView{1, 2, 3, std::nullopt, "Perso", "Atelier", "#1A2b3C"};
  state.exclusions = {"*.tmp"};
  // Copied from the sync library's own list, so a change to the default patterns does not break
  // the comparison below.
  for (auto pattern : sync::default_exclusions()) state.default_exclusions.emplace_back(pattern);
  state.update = "Version 0.3.0 disponible";
  return state;
}

// The expected text is built with ordered_json, which keeps keys in insertion order where the
// plain json type sorts them. The order of the assignments below is therefore part of what is
// checked.
TEST(WindowRecords, TheSnapshotIsWhatTheGenericWriterGivesWithKeysInOrder) {
  const UiState state = full_snapshot();
  Ordered account = Ordered::object();
  account["used_bytes"] = 1;
  account["file_count"] = 2;
  account["max_bytes"] = 3;
  // An absent limit keeps its key and is written as null.
  account["max_files"] = nullptr;
  account["plan"] = "Perso";
  account["brand_name"] = "Atelier";
  account["color"] = "#1A2b3C";
  Ordered transfers = Ordered::array();
  for (const Transfer& t : state.transfers) {
    Ordered one = Ordered::object();
    one["id"] = t.id;
    one["name"] = t.name;
    one["upload"] = t.upload;
    one["done"] = t.done;
    one["total"] = t.total;
    transfers.push_back(one);
  }
  Ordered expected = Ordered::object();
  expected["logged_in"] = true;
  expected["username"] = "demo";
  expected["root"] = "/home/demo/Velto-Drive";
  expected["default_rule"] = "local";
  expected["status"] = "À jour";
  expected["status_kind"] = "ok";
  expected["logs"] = state.logs;
  expected["supported"] = true;
  expected["version"] = "0.2.1";
  expected["paused"] = Ordered::parse(R"({"kind":"until","until":1700000000})");
  expected["transfers"] = transfers;
  expected["up_rate"] = 1536.0;
  expected["down_rate"] = 0.1 + 0.2;
  expected["account"] = account;
  expected["exclusions"] = state.exclusions;
  expected["default_exclusions"] = state.default_exclusions;
  expected["update"] = "Version 0.3.0 disponible";
  // dump() without arguments adds no spaces or line breaks, so the two texts must agree byte for
  // byte.
  EXPECT_EQ(serialize_ui_state(state), expected.dump());
  EXPECT_EQ(serialize_transfer(state.transfers[1]),
            R"({"id":2,"name":"b \"c\".bin","upload":false,"done":0,"total":5})");
}

TEST(WindowRecords, PausesKindFirst) {
  EXPECT_EQ(serialize_pause(Pause::manual()), R"({"kind":"manual"})");
  // The largest unsigned 64-bit value, 2^64 - 1: it would not survive a trip through a signed
  // integer or a double.
  EXPECT_EQ(serialize_pause(Pause::until_time(18446744073709551615u)),
            R"({"kind":"until","until":18446744073709551615})");
}

// Serializes an otherwise empty snapshot with this upload rate and cuts the number's text out of
// the result.
std::string rate_text(double rate) {
  UiState state;
  state.up_rate = rate;
  const std::string text = serialize_ui_state(state);
  // 10 is the length of "up_rate": with its quotes and colon. The number then runs to the next
  // comma, which is there because `down_rate` follows.
  const auto from = text.find("\"up_rate\":") + 10;
  return text.substr(from, text.find(',', from) - from);
}

// Whole rates keep a decimal part, and 0.1 + 0.2 needs 17 digits to read back as the same double.
// JSON has no form for NaN or the infinities, so they become null.
TEST(WindowRecords, RatesInTheShortestFormThatReadsBack) {
  struct Case {
    double rate;
    std::string text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {1536.0, "1536.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5, "2.5"},
      {-0.0, "-0.0"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    const std::string text = rate_text(c.rate);
    EXPECT_EQ(text, c.text) << c.rate;
    // The non-finite rates were written as null, which holds no number to read back. For -0.0 only
    // the text comparison above can notice a lost sign, since -0.0 == 0.0.
    if (std::isfinite(c.rate)) {
      EXPECT_EQ(json::Value::parse(text).get<double>(), c.rate) << text;
    }
  }
}

TEST(WindowRecords, TextsThatAreNotUtf8AndControlCharacters) {
  UiState state;
  // 0xc3 opens a two-byte sequence but 0x28, an opening parenthesis, cannot continue it. Only the
  // 0xc3 is replaced and the parenthesis stays.
  state.logs = {"\x01 \"q\" \\ \n\t\x7f \xff fin", "introuvable : /home/\xc3\x28.txt"};
  state.root = "/home/\xe9t\xe9";
  const std::string text = serialize_ui_state(state);
  EXPECT_NE(text.find(R"("logs":["\u0001 \"q\" \\ \n\t)"
                      "\x7f \xef\xbf\xbd fin\",\"introuvable : /home/\xef\xbf\xbd(.txt\"]"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"root\":\"/home/\xef\xbf\xbdt\xef\xbf\xbd\""), std::string::npos) << text;
  EXPECT_TRUE(json::parse_strict(text)) << text;  // valid UTF-8 JSON throughout

  Transfer transfer{7, "\xff.bin", true, 1, 2};
  EXPECT_EQ(serialize_transfer(transfer),
            "{\"id\":7,\"name\":\"\xef\xbf\xbd.bin\",\"upload\":true,\"done\":1,\"total\":2}");
}

// Here the keys come out sorted, from `availability` to `size`, unlike the fixed order of the
// snapshot. An entry without a rule of its own has a null `rule` but still an `effective` one.
TEST(WindowRecords, FolderEntriesAsGenericObjectsWithKeysInByteOrder) {
  const std::vector<sync::FolderEntry> entries = {
      {"Documents", true, 0, std::nullopt, state::Rule::Cloud, sync::Availability::Partial},
      {"n\xffte.txt", false, 12, state::Rule::Local, state::Rule::Local, sync::Availability::Local},
  };
  const json::Value list = entries_to_json(entries);
  EXPECT_EQ(list.dump(),
            R"([{"availability":"partial","effective":"cloud","is_folder":true,"name":"Documents",)"
            R"("rule":null,"size":0},{"availability":"local","effective":"local",)"
            R"("is_folder":false,"name":"n)"
            "\xef\xbf\xbd"
            R"(te.txt","rule":"local","size":12}])");
  EXPECT_EQ(serialize_folder_entry(entries[0]), list[0]);
  // No entries must give an empty array, not null.
  EXPECT_EQ(entries_to_json({}).dump(), "[]");
}

// A member of the wrong kind falls back alone to its default. Counts must be written as
// non-negative integers: -5, 1.5, "3" and even 1e3 all give 0. An empty name is still a text, so
// it is kept as "" and not treated as absent.
TEST(AccountView, ReadsTheAnswerMemberByMemberWithFallbacks) {
  const AccountView empty{};
  struct Case {
    std::string answer;
    AccountView view;
  };
  // A colour is accepted only as # and six hexadecimal digits, seven bytes in all, and keeps the
  // case it came in.
  const Case cases[] = {
      {R"({"usage":{"used_bytes":5,"file_count":2},"plan":{"max_bytes":100,"max_files":10,)"
       R"("name":"Perso"},"brand":{"name":"Velto"},"theme":{"color":"#1A2b3C"}})",
       {5, 2, 100, 10, "Perso", "Velto", "#1A2b3C"}},
      {"[]", empty},
      {"{}", empty},
      {"null", empty},
      {R"({"usage":{"used_bytes":-5,"file_count":1.5}})", empty},
      {R"({"usage":{"used_bytes":12.5,"file_count":"3"}})", empty},
      {R"({"usage":{"used_bytes":1e3}})", empty},
      {R"({"usage":[5,2]})", empty},
      {R"({"plan":{"name":5,"max_bytes":null}})", empty},
      {R"({"plan":{"name":""}})",
       {0, 0, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt}},
      // Brand: the top-level name first, the theme's only when that is not a text.
      {R"({"theme":{"brand":{"name":"Atelier"}}})",
       {0, 0, std::nullopt, std::nullopt, std::nullopt, "Atelier", std::nullopt}},
      {R"({"brand":{"name":5},"theme":{"brand":{"name":"Atelier"}}})",
       {0, 0, std::nullopt, std::nullopt, std::nullopt, "Atelier", std::nullopt}},
      {R"({"brand":{"name":""},"theme":{"brand":{"name":"Atelier"}}})",
       {0, 0, std::nullopt, std::nullopt, std::nullopt, "", std::nullopt}},
      // Colours.
      {R"({"theme":{"color":"#abcdef"}})",
       {0, 0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "#abcdef"}},
      {R"({"theme":{"color":"#12345"}})", empty},
      {R"({"theme":{"color":"#12345G"}})", empty},
      {R"({"theme":{"color":"123456A"}})", empty},
      {R"({"theme":{"color":"1A2B3C4"}})", empty},
      {R"({"theme":{"color":"#1234\u00e9"}})", empty},  // 7 characters, 8 bytes
      {R"({"theme":{"color":"#12\u00e9"}})", empty},    // 7 bytes, not hexadecimal
      {R"({"theme":{"color":["#123456"]}})", empty},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(account_from_me(json::Value::parse(c.answer)), c.view) << c.answer;
  }
}

// Absent members are written as null, never left out, and a byte count of 2^64 - 1 keeps all its
// digits.
TEST(AccountView, WritesAllSevenKeys) {
  EXPECT_EQ(serialize_account_view({}),
            R"({"used_bytes":0,"file_count":0,"max_bytes":null,"max_files":null,"plan":null,)"
            R"("brand_name":null,"color":null})");
  EXPECT_EQ(serialize_account_view({18446744073709551615u, 2, 3, 4, "P", "B", "#000000"}),
            R"({"used_bytes":18446744073709551615,"file_count":2,"max_bytes":3,"max_files":4,)"
            R"("plan":"P","brand_name":"B","color":"#000000"})");
}

}  // namespace
}  // namespace velto::app

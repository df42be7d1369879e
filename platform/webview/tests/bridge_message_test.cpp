/*
 * Checks how a page's message is admitted and how its texts are erased. read_bridge_message must
 * give a message only for a JSON object with a text key, args and the exact proof; wipe_texts must
 * overwrite strings where they lie, not just empty them.
 */
#include "platform/webview/bridge_message.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::webview {
namespace {

constexpr std::string_view kProof = "5f0e3c2a9b8d7e6f5a4b3c2d1e0f9a8b";

TEST(BridgeMessage, OnlyAMessageWithTheWindowsProofIsRead) {
  const std::string proof(kProof);
  struct Case {
    std::string text;
    bool read;
  };
  // Member order, null args and extra members do not matter, but args must be present. The proof
  // is refused when one character short or long, in upper case, or not a text. A key that is not a
  // text and an object wrapped in an array are refused too.
  const Case cases[] = {
      {R"({"key":"echo","args":{"a":1},"proof":")" + proof + R"("})", true},
      {R"({"proof":")" + proof + R"(","args":null,"key":"echo","extra":2})", true},
      {R"({"key":"echo","args":{}})", false},
      {R"({"key":"echo","args":{},"proof":""})", false},
      {R"({"key":"echo","args":{},"proof":")" + proof.substr(1) + R"("})", false},
      {R"({"key":"echo","args":{},"proof":")" + proof + R"(0"})", false},
      {R"({"key":"echo","args":{},"proof":"5F0E3C2A9B8D7E6F5A4B3C2D1E0F9A8B"})", false},
      {R"({"key":"echo","args":{},"proof":7})", false},
      {R"({"key":"echo","proof":")" + proof + R"("})", false},
      {R"({"key":["echo"],"args":{},"proof":")" + proof + R"("})", false},
      {R"([{"key":"echo","args":{},"proof":")" + proof + R"("}])", false},
      {"pas du JSON", false},
  };
  for (const Case& c : cases) {
    auto message = read_bridge_message(c.text, kProof);
    EXPECT_EQ(message.has_value(), c.read) << c.text;
  }
  auto message = read_bridge_message(cases[0].text, kProof);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->key, "echo");
  EXPECT_EQ(message->args, (json::Value{{"a", 1}}));
  // A window without a proof reads nothing.
  EXPECT_FALSE(read_bridge_message(R"({"key":"echo","args":{},"proof":""})", ""));
}

TEST(BridgeMessage, WipingADocumentZeroesEveryTextInIt) {
  // Each text is longer than the 15 characters libstdc++ keeps inside the string object, so there
  // the test looks at separate buffers. They sit at three depths: a member, a list element and an
  // object within the list.
  json::Value document = {
      {"password", "un mot de passe assez long"},
      {"list", {"un autre texte assez long", 5, {{"deep", "encore un texte long"}}}}};
  // Addresses and lengths are noted before the wipe, since the emptied strings no longer tell how
  // many bytes to check.
  std::vector<std::pair<const char*, std::size_t>> texts;
  const auto collect = [&](json::Value& text) {
    const std::string& held = text.get_ref<const std::string&>();
    texts.emplace_back(held.data(), held.size());
  };
  collect(document["password"]);
  collect(document["list"][0]);
  collect(document["list"][2]["deep"]);
  wipe_texts(document);
  for (const auto& [data, size] : texts) {
    // The buffers are still the document's, now zeroed and emptied.
    EXPECT_EQ(std::string(data, size), std::string(size, '\0'));
  }
  EXPECT_EQ(document["password"], "");
  // Values other than texts survive the wipe.
  EXPECT_EQ(document["list"][1], 5);
}

}  // namespace
}  // namespace velto::webview

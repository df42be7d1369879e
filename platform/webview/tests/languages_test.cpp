// The languages the page is told.
#include "platform/webview/languages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::webview {
namespace {

TEST(LanguagesTest, LocaleNamesBecomeTags) {
  struct Case {
    std::vector<std::string_view> names;
    std::vector<std::string> tags;
  };
  // The codeset and modifier are cut off, "_" becomes "-" and repeats are dropped, so the first
  // nine names leave two tags. C and POSIX name no language; when nothing else is left, the answer
  // is French. A bare language is not added by itself: sr_RS@latin gives sr-RS alone.
  const std::vector<Case> cases = {
      {{"fr_FR.UTF-8@euro", "fr_FR.UTF-8", "fr_FR@euro", "fr_FR", "fr.UTF-8@euro", "fr.UTF-8",
        "fr@euro", "fr", "C"},
       {"fr-FR", "fr"}},
      {{"en_GB.UTF-8", "en_GB", "en.UTF-8", "en", "fr_CA", "fr", "C"},
       {"en-GB", "en", "fr-CA", "fr"}},
      {{"de", "C"}, {"de"}},
      {{"C.UTF-8", "C", "POSIX"}, {"fr"}},
      {{"C"}, {"fr"}},
      {{}, {"fr"}},
      {{"sr_RS@latin"}, {"sr-RS"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(language_tags(c.names), c.tags) << ::testing::PrintToString(c.names);
  }
}

TEST(LanguagesTest, ThePageSpeaksFrenchWhenItsFirstLanguageIsFrench) {
  // Only the first entry decides, so English followed by French is false. Case is ignored, a
  // region is allowed, an empty list counts as French, and a lone "f" does not.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"fr"}, true},           {{"fr-CA", "en"}, true}, {{"FR"}, true},  {{}, true},
      {{"en-GB", "fr"}, false}, {{"f"}, false},          {{"de"}, false},
  };
  for (const auto& [languages, french] : cases) {
    EXPECT_EQ(speaks_french(languages), french) << ::testing::PrintToString(languages);
  }
}

}  // namespace
}  // namespace velto::webview

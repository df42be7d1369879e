/*
 * Runs wildcard_match over one table of pattern, text and expected result. Matches sit beside near
 * misses, so a matcher that ignores case, skips leading text or accepts a mere prefix fails a row.
 */
#include "platform/desktop/wildcard_match.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::desktop {
namespace {

TEST(WildcardMatch, StarsSpanAnyRunAndTheRestMatchesTheWholeTextExactly) {
  struct Case {
    std::string pattern;
    std::string text;
    bool matches;
  };
  // "abcb" fails "a*b*c" because the text must end in the final "c". In the last row the 64
  // letters can be split among the stars in very many ways, all failing for want of a "b", which
  // makes a matcher that retries every split slow.
  const Case cases[] = {
      {"https://*", "https://app.velto-drive.example/inscription?x=1#y", true},
      {"https://*", "https://", true},
      {"https://*", "http://exemple.fr", false},
      {"https://*", "HTTPS://exemple.fr", false},   // byte for byte
      {"https://*", " https://exemple.fr", false},  // the whole text
      {"mailto:*", "mailto:a@exemple.fr", true},
      {"tel:*", "tel:+33123456789", true},
      {"http://*", "file:///etc/passwd", false},
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "mai", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"*.example/*", "https://x.example/a/b", true},  // "*" takes "/" too
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "abcb", false},
      {"**", "abc", true},
      {"a*a*a*a*b", std::string(64, 'a'), false},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a failure; the message identifies the row.
    EXPECT_EQ(wildcard_match(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
  }
}

}  // namespace
}  // namespace velto::desktop

// Wildcard matching and the exclusion test of relative paths.
#include "drive-fs/exclusions.h"

#include <gtest/gtest.h>

#include "drive-fs/sync_control.h"

namespace velto::sync {
namespace {

TEST(Exclusions, WildcardMatchTable) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool matches;
  };
  const Case cases[] = {
      {"*.tmp", "REPORT.TMP", true},
      {"~$*", "~$budget.xlsx", true},
      {"*.part", "part", false},
      {"a*b*c", "axxbyyc", true},
      {"a*c", "abcb", false},
      {"?", "", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"Thumbs.db", "thumbs.DB", true},
      {"*.tmp", "x.tmp.txt", false},
      {"*.tmp", ".tmp", true},
      {"[ab]", "a", false},  // no character classes
      {"[ab]", "[AB]", true},
      {"?", "é", true},  // one code point, two bytes
      {"??", "é", false},
      {"*.tmp", "RÉSUMÉ.TMP", true},
      {"résumé*", "RÉSUMÉ final", true},
      {"σοφος", "ΣΟΦΟΣ", true},     // full lower-casing: a final capital sigma reads as ς
      {"*.tmp", "\xff.tmp", true},  // invalid UTF-8 reads with replacement characters
      {"*a*a*a", "aaaaaaaaaaaaaaaaaaaab", false},
      {"a*a", "a", false},  // the text before and after the star cannot overlap
      {"a*a", "aa", true},
      {"?*?", "é", false},
      {"*.t?p", "x.TMP", true},
      {"a?c", "abc", true},
      {"a?c", "abcd", false},
      {"été*", "ÉTÉ 2024", true},
      {"*é", "CAFÉ", true},
      {"*é", "cafe", false},
      // A star of the pattern is a star even where the name holds one.
      {"*.tmp", "*x.tmp", true},
      {"a*", "a*b", true},
      {"*", "*", true},
      {"*x", "*", false},
      {"a*b", "a**b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
    // A list of patterns gives the same answers, whatever shortcuts it takes.
    if (!c.name.empty()) {
      EXPECT_EQ(ExclusionPatterns({std::string(c.pattern)}).match(c.name), c.matches)
          << c.pattern << " / " << c.name;
    }
  }
}

TEST(Exclusions, DefaultsInOrder) {
  const auto defaults = default_exclusions();
  ASSERT_EQ(defaults.size(), 32u);
  EXPECT_EQ(defaults[0], "~$*");
  EXPECT_EQ(defaults[19], "kDrive Rescue Folder");
  EXPECT_EQ(defaults[31], "~BROMIUM");
}

TEST(Exclusions, AnyComponentOfAPathExcludesIt) {
  auto control = new_sync_control();
  struct Case {
    std::string_view path;
    bool excluded;
  };
  const Case cases[] = {
      {"docs\\desktop.ini", true},
      {"docs\\desktop.ini.txt", false},
      {"", false},
      {"a\\Thumbs.db\\b", true},  // everything below an excluded folder
      {"DESKTOP.INI", true},
      {"notes\\~$lettre.docx", true},
      {"notes\\lettre.docx", false},
      {"System Volume Information\\x", true},
      {"photos/.directory", true},
      {"a\\\\b", false},  // empty components name nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(match_exclusion(*control, c.path), c.excluded) << c.path;
  }
}

}  // namespace
}  // namespace velto::sync

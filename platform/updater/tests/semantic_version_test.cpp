/*
 * Pins down how version texts are read and ordered, which decides whether a published version
 * counts as newer than the running one. A helper parses texts expected to be valid, and the first
 * test compares pairs of them in both directions. The second test covers the reader: the parts it
 * splits out, the texts it refuses with their error, and the edges it still accepts.
 */
#include "platform/updater/semantic_version.h"

#include <gtest/gtest.h>

#include <string>

namespace velto::updater {
namespace {

// For texts that must parse. A bad one is recorded as a failure and replaced by 0.0.0, so that the
// comparison still has a value to work on.
SemanticVersion version(std::string_view text) {
  auto parsed = SemanticVersion::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *SemanticVersion::parse("0.0.0");
}

TEST(SemanticVersion, PrecedenceAsTheUpdaterComparesVersions) {
  struct Case {
    std::string a;
    std::string b;
    std::weak_ordering order;  // of a against b
  };
  const auto less = std::weak_ordering::less;
  const auto same = std::weak_ordering::equivalent;
  // Comparison goes from major to patch, then to the pre-release identifiers one by one. With
  // equal beginnings the shorter list comes first, as alpha before alpha.1. "Z" precedes "a"
  // because its ASCII code is 90 against 97.
  const Case cases[] = {
      {"0.2.2", "0.2.1", std::weak_ordering::greater},
      {"0.2.1", "0.2.1", same},
      {"0.2.0", "0.2.1", less},
      {"0.2.9", "0.2.10", less},  // numbers, not texts
      {"0.10.0", "0.9.9", std::weak_ordering::greater},
      {"1.0.0", "0.99.99", std::weak_ordering::greater},
      {"0.3.0-beta.1", "0.3.0", less},  // a pre-release comes before its release
      {"0.3.0-beta.1", "0.2.1", std::weak_ordering::greater},
      {"1.0.0+x", "1.0.0", same},  // build metadata ignored
      {"1.0.0+x", "1.0.0+y", same},
      {"1.0.0-rc.1+b7", "1.0.0-rc.1", same},
      // The chain of semver.org's example.
      {"1.0.0-alpha", "1.0.0-alpha.1", less},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", less},  // numeric below alphanumeric
      {"1.0.0-alpha.beta", "1.0.0-beta", less},
      {"1.0.0-beta", "1.0.0-beta.2", less},
      {"1.0.0-beta.2", "1.0.0-beta.11", less},  // numeric identifiers as numbers
      {"1.0.0-beta.11", "1.0.0-rc.1", less},
      {"1.0.0-rc.1", "1.0.0", less},
      {"1.0.0-Z", "1.0.0-a", less},        // alphanumeric ones as ASCII
      {"1.0.0-rc.1", "1.0.0-rc-1", less},  // "rc-1" is one identifier, after "rc"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_precedence(version(c.a), version(c.b)), c.order) << c.a << " / " << c.b;
    // Comparing zero with an ordering reverses it, so less becomes greater and equivalent stays.
    // This checks that swapping the operands gives the mirrored answer.
    EXPECT_EQ(compare_precedence(version(c.b), version(c.a)), 0 <=> c.order) << c.b << " / " << c.a;
  }
}

TEST(SemanticVersion, ReadsTheWholeTextOrNothing) {
  // The first hyphen opens the pre-release and the plus sign ends it. Later hyphens belong to the
  // identifiers, so "x-y" stays whole.
  const SemanticVersion v = version("10.20.30-rc.1.x-y+build.007");
  EXPECT_EQ(v.major(), 10u);
  EXPECT_EQ(v.minor(), 20u);
  EXPECT_EQ(v.patch(), 30u);
  EXPECT_EQ(v.pre_release(), (std::vector<std::string>{"rc", "1", "x-y"}));
  EXPECT_EQ(v.text(), "10.20.30-rc.1.x-y+build.007");

  // The number refused here is 2^64, one more than 64 bits can hold. Surrounding spaces and path
  // pieces are refused as well; the latter matters because a version also names its install
  // folder.
  for (std::string_view text : {"0.2",
                                "0.2.1.0",
                                "v0.2.1",
                                "0.2.1 ",
                                " 0.2.1",
                                "",
                                "01.2.3",
                                "0.02.1",
                                "0.2.01",
                                "0.2.1-",
                                "0.2.1+",
                                "0.2.1-beta..1",
                                "0.2.1-01",
                                "0.2.1-bêta",
                                "0.2.1+build+1",
                                "0.2.1-a_b",
                                "0.2.-1",
                                "0.2.x",
                                "18446744073709551616.0.0",
                                "../0.2.1",
                                "0.2.1/x"}) {
    auto parsed = SemanticVersion::parse(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().chain_text(), "version illisible : « " + std::string(text) + " »");
  }
  // Leading zeros are allowed in build metadata only.
  EXPECT_TRUE(SemanticVersion::parse("0.2.1+007"));
  // "0a" contains a letter, so it is an alphanumeric identifier and the rule against leading zeros
  // does not apply.
  EXPECT_TRUE(SemanticVersion::parse("0.2.1-0a"));
  // 2^64 - 1, the largest number that still fits.
  EXPECT_TRUE(SemanticVersion::parse("18446744073709551615.0.0"));
}

}  // namespace
}  // namespace velto::updater

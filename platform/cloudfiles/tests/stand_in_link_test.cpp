// The target of the link that stands for a cloud-only file: its spelling, what it refuses, and
// what a link through a regular file does to programs that open it.
#include "platform/cloudfiles/stand_in_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drive-core/base/testing/scratch_folder.h"

namespace velto::cloudfiles {
namespace {

constexpr std::string_view kStandIn = "/d/roots/k/stand-in";

StandInRecord sample() {
  return {.in_sync = true,
          .pin = PinState::Pinned,
          .size = 1'234'567,
          .mode = 0640,
          .write_time_ns = 1'700'000'000'123'456'789,
          .identity = to_bytes("id-1"),
          .side_file = std::nullopt};
}

TEST(StandInLink, RecordsReadBackAsWritten) {
  struct Case {
    const char* what;
    StandInRecord record;
    std::string target;  // empty: only the round trip is checked
  };
  std::vector<Case> cases;
  cases.push_back({"identity in the target", sample(),
                   "/d/roots/k/stand-in/v1.s.1.1234567.640.1700000000123456789/iaWQtMQ"});
  StandInRecord plain = sample();
  plain.identity.clear();
  plain.in_sync = false;
  plain.pin = PinState::Inherit;
  plain.size = 0;
  plain.mode = 0;
  plain.write_time_ns = -1;
  cases.push_back({"no identity, empty, before 1970", plain, "/d/roots/k/stand-in/v1.n.4.0.0.-1"});
  StandInRecord side = sample();
  side.identity.clear();
  side.side_file = "0123456789abcdef0123456789abcdef";
  cases.push_back({"identity in a side file", side,
                   "/d/roots/k/stand-in/v1.s.1.1234567.640.1700000000123456789/"
                   "r0123456789abcdef0123456789abcdef"});
  StandInRecord pieces = sample();
  pieces.identity.assign(500, std::uint8_t{0xfb});  // 667 characters: three components
  cases.push_back({"identity over several components", pieces, ""});
  StandInRecord largest = sample();
  largest.size = static_cast<std::uint64_t>(INT64_MAX);
  largest.mode = 07777;
  largest.write_time_ns = INT64_MIN;
  largest.pin = PinState::Excluded;
  cases.push_back({"extreme numbers", largest, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto target = format_stand_in_target(kStandIn, c.record);
    ASSERT_TRUE(target);
    if (!c.target.empty()) EXPECT_EQ(*target, c.target);
    std::size_t component = 0;
    for (char ch : *target) {
      component = ch == '/' ? 0 : component + 1;
      EXPECT_LE(component, 255u);
    }
    EXPECT_EQ(parse_stand_in_target(*target, kStandIn), c.record);
  }
}

TEST(StandInLink, TargetsOfAnyOtherFormAreNoRecord) {
  const std::string base(kStandIn);
  const std::string head = base + "/v1.s.1.12.644.5";
  for (const std::string& target : std::vector<std::string>{
           "",
           "rapport.pdf",
           "../rapport.pdf",
           base,
           base + "/",
           "/d/roots/k/stand-inx/v1.s.1.12.644.5",
           "/other/stand-in/v1.s.1.12.644.5",
           base + "//v1.s.1.12.644.5",
           head + "/",
           base + "/v2.s.1.12.644.5",                        // another version
           base + "/v1.x.1.12.644.5",                        // in-sync flag
           base + "/v1.s.5.12.644.5",                        // pin
           base + "/v1.s.01.12.644.5",                       // leading zero
           base + "/v1.s.1.012.644.5",                       // leading zero
           base + "/v1.s.1.-12.644.5",                       // negative size
           base + "/v1.s.1.9223372036854775808.644.5",       // size beyond a file's
           base + "/v1.s.1.12.648.5",                        // mode not octal
           base + "/v1.s.1.12.17777.5",                      // mode beyond permission bits
           base + "/v1.s.1.12.644.-0",                       // "-0"
           base + "/v1.s.1.12.644.+5",                       // sign
           base + "/v1.s.1.12.644",                          // a field missing
           base + "/v1.s.1.12.644.5.6",                      // a field too many
           head + "/rABCDEF0123456789abcdef0123456789",      // side file name in upper case
           head + "/r0123456789abcdef0123456789abcde",       // side file name too short
           head + "/r0123456789abcdef0123456789abcdef/iaQ",  // side file and identity
           head + "/i",                                      // empty identity piece
           head + "/iaWQtMQ==",                              // padding
           head + "/iaWQtMR",                                // base64 not canonical
           head + "/ia+Q",                                   // not base64url
           head + "/iaWQt/iMQ",                              // a short piece before the last
           head + "/" + std::string(256, 'i'),               // component beyond 255 bytes
           head + "/x",
       }) {
    EXPECT_FALSE(parse_stand_in_target(target, kStandIn)) << target;
  }
  // Values a record cannot hold are not written.
  StandInRecord bad = sample();
  bad.mode = 010000;
  EXPECT_FALSE(format_stand_in_target(kStandIn, bad));
  bad = sample();
  bad.side_file = "0123456789abcdef0123456789abcdef";  // beside an identity
  EXPECT_FALSE(format_stand_in_target(kStandIn, bad));
  bad = sample();
  bad.identity.assign(kMaxIdentitySize, std::uint8_t{1});  // longer than a link holds
  EXPECT_FALSE(format_stand_in_target(kStandIn, bad));
}

TEST(StandInLink, OpeningTheLinkFailsAndCreatesNothing) {
  const velto::testing::ScratchFolder scratch;
  const auto stand_in = scratch.file("stand-in");
  std::ofstream(stand_in).put('x');
  const auto target = format_stand_in_target(stand_in.native(), sample());
  ASSERT_TRUE(target);
  const auto link = scratch.file("rapport.pdf");
  ASSERT_EQ(::symlink(target->c_str(), link.c_str()), 0);
  for (int flags : {O_RDONLY, O_WRONLY | O_CREAT, O_RDWR | O_CREAT | O_TRUNC}) {
    errno = 0;
    EXPECT_EQ(::open(link.c_str(), flags | O_CLOEXEC, 0644), -1) << flags;
    EXPECT_EQ(errno, ENOTDIR) << flags;
  }
  EXPECT_EQ(std::filesystem::file_size(stand_in), 1u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
}  // namespace velto::cloudfiles

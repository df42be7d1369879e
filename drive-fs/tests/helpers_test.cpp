// Conflict-copy names, the too-large text, retry delays, path comparison and conversion, times
// and placeholder identities: the engine's small pure helpers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "drive-fs/conflict_name.h"
#include "drive-fs/local_changes.h"
#include "drive-fs/mime_types.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/push_failures.h"
#include "drive-fs/sync_paths.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2024-03-05 09:07:42 UTC.
const auto kConflictTime = std::chrono::system_clock::from_time_t(1709629662);

// A copy's name depends on the time zone and on the computer's name, both read from the
// environment. They are set again before each test, so the changes one test makes to COMPUTERNAME
// do not reach the next, and the expected names can be constants. The zone is UTC, so
// kConflictTime reads as 09h07, its 42 seconds dropped; tzset has to follow the change of TZ for
// it to take effect.
class ConflictNames : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    ::setenv("COMPUTERNAME", "BUREAU-1", 1);
  }
};

TEST_F(ConflictNames, KeepTheLastExtensionApart) {
  struct Case {
    std::string_view name;
    std::string_view copy;
  };
  // The mark goes before the last dot, so archive.tar.gz keeps only .gz after it. A dot in front,
  // as in .bashrc, starts no extension, while the final dot of "fin." counts as one and stays at
  // the end.
  const Case cases[] = {
      {"rapport.docx", "rapport (conflit BUREAU-1 2024-03-05 09h07).docx"},
      {"archive.tar.gz", "archive.tar (conflit BUREAU-1 2024-03-05 09h07).gz"},
      {".bashrc", ".bashrc (conflit BUREAU-1 2024-03-05 09h07)"},
      {"notes", "notes (conflit BUREAU-1 2024-03-05 09h07)"},
      {"fin.", "fin (conflit BUREAU-1 2024-03-05 09h07)."},
  };
  for (const Case& c : cases) EXPECT_EQ(conflict_copy_name(c.name, kConflictTime), c.copy);
}

TEST_F(ConflictNames, ComputerNameSources) {
  ::setenv("COMPUTERNAME", "", 1);
  // A variable that is set but empty is still used: nothing stands between the two spaces, and no
  // other source is tried.
  EXPECT_EQ(conflict_copy_name("a.txt", kConflictTime), "a (conflit  2024-03-05 09h07).txt");

  ::unsetenv("COMPUTERNAME");
  ::setenv("HOSTNAME", "portable", 1);
  // HOSTNAME comes next once COMPUTERNAME is unset. The environment is read at each call, so the
  // change shows at once.
  EXPECT_EQ(computer_name(), "portable");

  // Invalid UTF-8 is passed over for the next source.
  ::setenv("COMPUTERNAME", "\xff", 1);
  EXPECT_EQ(computer_name(), "portable");

  // A name that would split the copy's file name cannot.
  ::setenv("COMPUTERNAME", "../poste\\1/", 1);
  // Both separators, slash and backslash, become underscores; the dots stay, since without a
  // separator they name no parent folder.
  EXPECT_EQ(conflict_copy_name("a.txt", kConflictTime),
            "a (conflit .._poste_1_ 2024-03-05 09h07).txt");
  ::unsetenv("HOSTNAME");
}

TEST(PushFailures, TooLargeMessage) {
  // Sizes are in units of 2^30 bytes, rounded to one decimal: 100,000,000,000 bytes are 93.13,
  // shown as 93.1, and 99,614,495,000 are 92.77, shown as 92.8.
  EXPECT_EQ(too_large_message({.size = 100'000'000'000, .max = 99'614'495'000}),
            "trop volumineux pour être envoyé (93.1 Gio, 92.8 Gio au plus) : il reste seulement "
            "sur cet ordinateur");
  EXPECT_EQ(too_large_message({.size = 1ULL << 30, .max = 0}),
            "trop volumineux pour être envoyé (1.0 Gio, 0.0 Gio au plus) : il reste seulement "
            "sur cet ordinateur");
}

// The delay is 20 s doubled for each attempt after the first: attempt 7 gives 20 * 64 = 1280 s,
// and attempt 8 would give 2560 s, so it stops at 1800 s. Attempt 0 counts as the first. The very
// large attempts check that the doubling cannot overflow into a short delay.
TEST(PushFailures, RetryDelayDoublesUpToHalfAnHour) {
  const std::pair<std::uint32_t, std::chrono::seconds> cases[] = {
      {0, 20s},   {1, 20s},   {2, 40s},    {3, 80s},
      {7, 1280s}, {8, 1800s}, {50, 1800s}, {UINT32_MAX, 1800s},
  };
  for (const auto& [attempt, delay] : cases) EXPECT_EQ(retry_delay(attempt), delay) << attempt;
}

// Names here are case-sensitive: a path in another letter case is another path.
TEST(SyncPaths, SamePathComparesNamesExactly) {
  EXPECT_TRUE(same_path("Docs\\Readme.md", "Docs\\Readme.md"));
  EXPECT_FALSE(same_path("Docs\\Readme.md", "Docs\\README.md"));
  EXPECT_FALSE(same_path("/home/ÉLODIE/Drive", "/home/élodie/drive"));
  // Nothing is normalised before comparing: a trailing separator or a "." component makes another
  // path.
  EXPECT_FALSE(same_path("C:\\Sync\\Docs\\", "C:\\Sync\\Docs"));
  EXPECT_FALSE(same_path("/a/./b", "/a/b"));
}

TEST(SyncPaths, RelativePathTable) {
  const fs::path root = "/home/demo/Velto-Drive";
  struct Case {
    fs::path path;
    std::optional<std::string> relative;
  };
  // The root has to match as whole names, or Velto-Drive-2 would pass as being below Velto-Drive.
  // A "." component is dropped, and a path that climbs out through ".." has no relative form. The
  // result joins names with backslashes, which is why a name holding one is refused. The length 26
  // keeps the bytes after the NUL in the last path.
  const Case cases[] = {
      {"/home/demo/Velto-Drive", ""},
      {"/home/demo/Velto-Drive/", ""},
      {"/home/demo/Velto-Drive/docs/a.txt", "docs\\a.txt"},
      {"/home/demo/Velto-Drive/./docs", "docs"},
      {"/home/demo/velto-drive/docs", std::nullopt},  // letter case counts
      {"/home/demo/Velto-Drive-2/docs", std::nullopt},
      {"/home/demo", std::nullopt},
      {"/elsewhere/Velto-Drive/docs", std::nullopt},
      {"Velto-Drive/docs", std::nullopt},
      {"/home/demo/Velto-Drive/../secret", std::nullopt},
      {"/home/demo/Velto-Drive/a/../../secret", std::nullopt},
      {"/home/demo/Velto-Drive/a\\b", std::nullopt},  // would read as two names
      {"/home/demo/Velto-Drive/\xff", std::nullopt},
      // No file system gives a name holding NUL, and absolute_path refuses one.
      {fs::path(std::string("/home/demo/Velto-Drive/a\0b", 26)), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(relative_path(root, c.path), c.relative) << c.path;
  // Below an empty root the root folder would be a name.
  EXPECT_EQ(relative_path("", "/x"), std::nullopt);
  // With an empty root, a path that is itself relative is kept whole.
  EXPECT_EQ(relative_path("", "x/y"), "x\\y");
}

// The way back from relative_path: backslash-separated names are put below the root, and the empty
// path is the root itself.
TEST(SyncPaths, AbsolutePathRefusesWhatWouldLeaveTheRoot) {
  const fs::path root = "/home/demo/Velto-Drive";
  EXPECT_EQ(absolute_path(root, "").value(), root);
  EXPECT_EQ(absolute_path(root, "docs\\a.txt").value(), root / "docs" / "a.txt");
  // Only the exact names "." and ".." are special; a leading dot or an ellipsis character is an
  // ordinary name.
  EXPECT_EQ(absolute_path(root, "…\\.hidden").value(), root / "…" / ".hidden");
  // Refused are "." and ".." components, empty ones (a backslash in front, at the end or doubled),
  // a slash anywhere and a NUL. The last entry gives its length because a plain literal would end
  // at the NUL.
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "..", "docs\\..\\..\\x", ".", "a\\.\\b", "\\a", "a\\", "a\\\\b", "a/b", "/etc/passwd",
           std::string_view("a\0b", 3)}) {
    auto path = absolute_path(root, bad);
    ASSERT_FALSE(path) << bad;
    EXPECT_EQ(path.error().message(), "Chemin invalide sous la racine : " + std::string(bad));
  }
}

TEST(SyncPaths, UnixSecondsTruncateAndStopAt1970) {
  using std::chrono::system_clock;
  // The fraction is cut, not rounded: 999 ms more is still the same second.
  EXPECT_EQ(unix_seconds(system_clock::from_time_t(1'700'000'000) + 999ms), 1'700'000'000u);
  EXPECT_EQ(unix_seconds(system_clock::from_time_t(0)), 0u);
  // The result is unsigned, so a time before 1970 has to become 0; converted as it is, -1 would
  // turn into a huge time.
  EXPECT_EQ(unix_seconds(system_clock::from_time_t(0) - 1s), 0u);
  EXPECT_EQ(unix_seconds(system_clock::from_time_t(0) - 24h * 365 * 30), 0u);
  EXPECT_GT(now_unix_seconds(), 1'700'000'000u);
}

TEST(ItemIdentity, FirstUuidRunOfTheIdentity) {
  struct Case {
    std::string_view identity;
    std::optional<std::string> item_id;
  };
  // The item id is 36 characters, hex groups of 8-4-4-4-12 joined by hyphens, found anywhere in
  // the bytes and returned in its own letter case. One digit short, another character for a hyphen
  // or a "g" among the digits gives no id. The binary prefix of three bytes plus the id make the
  // length 39; its literal is split because the \x01 escape would otherwise swallow the digits
  // after it.
  const Case cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"v1:0F8FAD5B-D9CB-469F-A165-70867728950E:x", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      // The first run that reads as a UUID, even when it starts inside a longer hex run.
      {"a0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0f8fad5b-d9cb-469f-a165-70867728950", std::nullopt},
      {"0f8fad5bxd9cb-469f-a165-70867728950e", std::nullopt},
      {"0f8fad5b-d9cb-469f-a165-7086772895ge", std::nullopt},
      {"", std::nullopt},
      {"sans identifiant", std::nullopt},
      {std::string_view("\0\0\x01"
                        "11111111-2222-3333-4444-555555555555",
                        39),
       "11111111-2222-3333-4444-555555555555"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(identity_item_id(as_bytes(c.identity)), c.item_id) << c.identity;
  }
}

TEST(LocalChangeText, DiagnosticFormQuotesIdsAndPaths) {
  using namespace state;
  struct Case {
    LocalChange change;
    std::string_view text;
  };
  const Case cases[] = {
      {Deleted{ItemKind::File, "Documents\\notes.txt"},
       R"(Deleted { kind: File, path: "Documents\\notes.txt" })"},
      {Deleted{ItemKind::Folder, ""}, R"(Deleted { kind: Folder, path: "" })"},
      {Created{"id-1", ItemKind::Folder, "Été \"24\""},
       R"(Created { id: "id-1", kind: Folder, path: "Été \"24\"" })"},
      {Moved{"id-2", ItemKind::File, "a\tb", "c\r\nd"},
       R"(Moved { id: "id-2", kind: File, from: "a\tb", to: "c\r\nd" })"},
      {ContentChanged{"neuf", "ancien", std::string("nul\0\x7f\u200b\u00a0 fin", 14)},
       R"(ContentChanged { id: "neuf", old_id: "ancien", path: "nul\0\u{7f}\u{200b}\u{a0} fin" })"},
      {Created{"x", ItemKind::File, "\xff"}, "Created { id: \"x\", kind: File, path: \"\uFFFD\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostic_text(c.change), c.text);
}

TEST(MimeTypes, ComeFromTheLastExtensionWhateverItsCase) {
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  // Only what follows the last dot counts, so archive.tar.gz is gzip. A name that gives no known
  // type falls back to application/octet-stream instead of failing. The last name is split in two
  // literals so that "df" is not read as part of the \xff escape.
  const Case cases[] = {
      {"report.PDF", "application/pdf"},
      {"rapport.pdf", "application/pdf"},
      {"Photo.JPEG", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"notes.txt", "text/plain"},
      {"clip.Mp4", "video/mp4"},
      {"chanson.flac", "audio/flac"},
      {"lettre.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      // No extension, a dot only in front, an empty or unknown or unreadable one.
      {"notes", "application/octet-stream"},
      {".profile", "application/octet-stream"},
      {"fin.", "application/octet-stream"},
      {"donnees.inconnue", "application/octet-stream"},
      {"x.p\xff"
       "df",
       "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(mime_type_of(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace velto::sync

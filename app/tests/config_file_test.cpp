// The settings file: its exact bytes, what the reader tolerates and refuses, and saves that
// fail or crash without losing the old file.
#include "app/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/folders.h"
#include "app/testing/scratch_environment.h"
#include "private_file.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using sync::Pause;
using testing::ScratchEnvironment;

// Binary mode keeps the bytes as they are for exact comparisons. A file that cannot be opened
// gives an empty text, so a missing file looks like an empty one here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Replaces the whole content, making the parent folders first. The stream is a temporary, so the
// bytes are flushed and the file closed before the function returns.
void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Values that are not set are written as null rather than left out, and the text ends at the
// closing brace without a newline. The comparisons are on whole texts, so any change of order or
// spacing shows.
TEST(ConfigFile, WritesTheFourKeysInOrderIndentedByTwoSpaces) {
  EXPECT_EQ(serialize_config({}).value(),
            "{\n"
            "  \"username\": null,\n"
            "  \"root\": null,\n"
            "  \"exclusions\": null,\n"
            "  \"pause\": null\n"
            "}");
  const Config full{.username = "demo",
                    .root = fs::path("/home/demo/Velto-Drive"),
                    .exclusions = std::vector<std::string>{"*.tmp"},
                    .pause = Pause::until_time(1700000000)};
  EXPECT_EQ(serialize_config(full).value(),
            "{\n"
            "  \"username\": \"demo\",\n"
            "  \"root\": \"/home/demo/Velto-Drive\",\n"
            "  \"exclusions\": [\n"
            "    \"*.tmp\"\n"
            "  ],\n"
            "  \"pause\": {\n"
            "    \"kind\": \"until\",\n"
            "    \"until\": 1700000000\n"
            "  }\n"
            "}");
  // Covers what the full record above does not: a backslash and quotes that must be escaped, an
  // empty list that stays on one line as [], and a manual pause, which has no "until" key.
  const Config other{.username = std::nullopt,
                     .root = fs::path("C:\\dossier \"x\""),
                     .exclusions = std::vector<std::string>{},
                     .pause = Pause::manual()};
  EXPECT_EQ(serialize_config(other).value(),
            "{\n"
            "  \"username\": null,\n"
            "  \"root\": \"C:\\\\dossier \\\"x\\\"\",\n"
            "  \"exclusions\": [],\n"
            "  \"pause\": {\n"
            "    \"kind\": \"manual\"\n"
            "  }\n"
            "}");
}

// Bytes that are not UTF-8 are treated by what they are for: a damaged path is an error, while a
// damaged name or pattern is written in a repaired form.
TEST(ConfigFile, TextsThatAreNotUtf8) {
  // A root would name another folder when read back: refused.
  auto refused = serialize_config({.username = std::nullopt,
                                   .root = fs::path("/home/\xff"),
                                   .exclusions = std::nullopt,
                                   .pause = std::nullopt});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "path contains invalid UTF-8 characters");
  // Other texts are written with the replacement character, never thrown over.
  auto written = serialize_config({.username = "d\xffmo",
                                   .root = std::nullopt,
                                   .exclusions = std::vector<std::string>{"\xc3"},
                                   .pause = std::nullopt});
  ASSERT_TRUE(written);
  // EF BF BD is U+FFFD in UTF-8. The stray FF becomes one such character between "d" and "mo", and
  // the lone C3, which opens a two-byte sequence that never comes, becomes one by itself.
  EXPECT_NE(written->find("\"d\xef\xbf\xbdmo\""), std::string::npos) << *written;
  EXPECT_NE(written->find("\"\xef\xbf\xbd\""), std::string::npos) << *written;
}

TEST(ConfigFile, RoundTrips) {
  // The values sit at the edges: an empty root, which is not the same as no root, an empty list
  // beside no list, and pause ends at 0 and at the largest 64-bit number.
  const Config configs[] = {
      {},
      {.username = "demo",
       .root = fs::path("/home/demo/Velto-Drive"),
       .exclusions = std::vector<std::string>{"*.tmp", "~$*"},
       .pause = Pause::manual()},
      {.username = "demo",
       .root = fs::path(""),
       .exclusions = std::vector<std::string>{},
       .pause = Pause::until_time(18446744073709551615u)},
      {.username = std::nullopt,
       .root = std::nullopt,
       .exclusions = std::nullopt,
       .pause = Pause::until_time(0)},
  };
  for (const Config& config : configs) {
    const std::string text = serialize_config(config).value();
    auto read = deserialize_config(text);
    ASSERT_TRUE(read) << text << "\n" << read.error().chain_text();
    EXPECT_EQ(*read, config) << text;
    // Absent and empty lists must stay apart through the file: without a list the default patterns
    // apply, with an empty one nothing is excluded.
    EXPECT_EQ(read->exclusions.has_value(), config.exclusions.has_value()) << text;
  }
}

// Builds settings that are `levels` deep: nested(3) gives {"username":"demo","theme":[[]]}, one
// object and two arrays. It needs at least 2, since 1 would leave "theme" without a value and the
// text would not be JSON.
std::string nested(int levels) {
  // The top object is the first level; the rest are arrays under "theme".
  return R"({"username":"demo","theme":)" + std::string(levels - 1, '[') +
         std::string(levels - 1, ']') + "}";
}

// One table holds the reader's whole contract. The known keys are strict about type and repeats,
// other keys are skipped whatever they hold, and a refusal concerns the whole text, never a single
// value.
TEST(ConfigFile, ReadsWhatItToleratesAndRefusesTheRest) {
  const Config demo{.username = "demo", .root = {}, .exclusions = {}, .pause = {}};
  auto paused = [](Pause pause) {
    return Config{.username = {}, .root = {}, .exclusions = {}, .pause = pause};
  };
  struct Case {
    std::string text;
    // Config{} and none are different outcomes: the first is a text that was read and sets
    // nothing, the second a text that gives an error.
    std::optional<Config> config;  // none: refused
  };
  // Key names are case-sensitive, so "Username" is just another key. A known key given twice is
  // refused even with equal values. A pause's "until" must be written as a plain integer from 0 to
  // 18446744073709551615: 1e3 is refused although it is a whole number, and ...616 is one too
  // many. A manual pause accepts "until" only as null. In the array form the values go by
  // position, username, root, exclusions, pause; two or four elements are read, while none, one or
  // five are refused.
  const Case cases[] = {
      {R"({"username":"demo"})", demo},
      {R"({"Username":"demo"})", Config{}},
      {R"({"root":""})",
       Config{.username = {}, .root = fs::path(""), .exclusions = {}, .pause = {}}},
      {R"({"theme":{"a":[1,{"b":2}]},"username":"demo"})", demo},
      {R"({"theme":1,"theme":"x","username":"demo"})", demo},  // repeats of other keys
      {R"({"theme":{"k":1,"k":2},"username":"demo"})", demo},
      {R"({"username":null,"root":null,"exclusions":null,"pause":null})", Config{}},
      {" \t\r\n{\"username\":\"demo\"} \t\r\n", demo},
      {R"({"username":"demo","username":"demo"})", std::nullopt},
      {R"({"pause":null,"pause":null})", std::nullopt},
      {R"({"exclusions":"*.tmp"})", std::nullopt},
      {R"({"exclusions":["*.tmp",5]})", std::nullopt},
      {R"({"username":5})", std::nullopt},
      {R"({"root":["/x"]})", std::nullopt},
      // Pauses.
      {R"({"pause":{"kind":"until","until":1700000000}})", paused(Pause::until_time(1700000000))},
      {R"({"pause":{"until":5,"kind":"until"}})", paused(Pause::until_time(5))},
      {R"({"pause":{"kind":"until","until":18446744073709551615}})",
       paused(Pause::until_time(18446744073709551615u))},
      {R"({"pause":{"kind":"manual"}})", paused(Pause::manual())},
      {R"({"pause":{"kind":"manual","until":null}})", paused(Pause::manual())},
      {R"({"pause":{"kind":"manual","note":1,"note":2}})", paused(Pause::manual())},
      {R"({"pause":{"kind":"until","until":-1}})", std::nullopt},
      {R"({"pause":{"kind":"until","until":1.5}})", std::nullopt},
      {R"({"pause":{"kind":"until","until":1e3}})", std::nullopt},
      {R"({"pause":{"kind":"until","until":18446744073709551616}})", std::nullopt},
      {R"({"pause":{"kind":"until","until":"5"}})", std::nullopt},
      {R"({"pause":{"kind":"until","until":null}})", std::nullopt},
      {R"({"pause":{"kind":"until"}})", std::nullopt},
      {R"({"pause":{"kind":"manual","until":5}})", std::nullopt},
      {R"({"pause":{"kind":"Manual"}})", std::nullopt},
      {R"({"pause":{"until":5}})", std::nullopt},
      {R"({"pause":{"kind":"manual","kind":"manual"}})", std::nullopt},
      {R"({"pause":{"kind":"until","until":1,"until":1}})", std::nullopt},
      {R"({"pause":"manual"})", std::nullopt},
      {R"({"pause":[]})", std::nullopt},
      // The array form.
      {R"(["demo",null])", demo},
      {R"([null,null])", Config{}},
      {R"(["demo","/r",["a"],{"kind":"manual"}])",
       Config{.username = "demo",
              .root = fs::path("/r"),
              .exclusions = std::vector<std::string>{"a"},
              .pause = Pause::manual()}},
      {R"(["demo"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["demo",null,null,null,null])", std::nullopt},
      {R"([null,null,null,{"kind":"manual","kind":"manual"}])", std::nullopt},
      // Not settings at all.
      {"", std::nullopt},
      {R"({"username":"de)", std::nullopt},
      {"\xEF\xBB\xBF{\"username\":\"demo\"}", std::nullopt},
      {R"({"username":"demo"}{"username":"demo"})", std::nullopt},
      {R"({"username":"demo"} x)", std::nullopt},
      {R"("demo")", std::nullopt},
      {"null", std::nullopt},
      {"5", std::nullopt},
      // Levels: 127 are read, 128 are not.
      {nested(127), demo},
      {nested(128), std::nullopt},
  };
  // The text is printed with each failure, since the rows have no names. A row wrongly refused
  // ends the test at once, because there would be no record to compare.
  for (const Case& c : cases) {
    auto read = deserialize_config(c.text);
    if (c.config) {
      ASSERT_TRUE(read) << c.text << "\n" << read.error().chain_text();
      EXPECT_EQ(*read, *c.config) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
  // The table shows only that 128 levels are refused; the message proves that the depth is the
  // reason. With nested(128) that is the object plus 127 arrays.
  EXPECT_EQ(deserialize_config(nested(128)).error().message(),
            "JSON illisible : plus de 127 niveaux d'imbrication");
}

// Goes through the real path of the settings, which follows the scratch environment, so nothing of
// the user's own is read or written.
TEST(ConfigFile, SaveAndLoadThroughTheSettingsFolder) {
  ScratchEnvironment environment;
  // A first start has no file yet, and this must look the same as settings with nothing set, not
  // like an error.
  EXPECT_EQ(load_config(), Config{});  // no file

  const Config config{.username = "demo",
                      .root = fs::path("/r"),
                      .exclusions = std::vector<std::string>{},
                      .pause = Pause::manual()};
  ASSERT_TRUE(save_config(config));
  EXPECT_EQ(load_config(), config);
  const fs::path folder = environment.config() / "Velto-Drive";
  // Folder and file are open to their owner only. The folder did not exist before, so these are
  // the modes that the save itself gives.
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(folder / "config.json").permissions(), fs::perms(0600));
  // Only the file itself: no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// The record has room for the four known keys only, so "theme" is lost between loading and saving.
// The final comparison is on bytes: nothing of the old text may survive beside the new one.
TEST(ConfigFile, AnOtherKeyIsGoneAtTheNextSave) {
  ScratchEnvironment environment;
  write_file(config_path(), R"({"theme":"sombre","username":"demo","pause":{"kind":"manual"}})");
  const Config loaded = load_config();
  EXPECT_EQ(loaded.username, "demo");
  ASSERT_TRUE(save_config(loaded));
  EXPECT_EQ(read_file(config_path()), serialize_config(loaded).value());
}

// People keep their settings in a folder of their own and link to them. A save that renamed its
// new file over the link would leave a regular file there and the linked one at "{}".
TEST(ConfigFile, ASettingsFileThatIsALinkStaysOne) {
  ScratchEnvironment environment;
  const fs::path kept = environment.root() / "dotfiles" / "config.json";
  write_file(kept, "{}");
  // create_symlink makes no folders, and no save has run yet to create the settings folder.
  fs::create_directories(config_path().parent_path());
  fs::create_symlink(kept, config_path());
  const Config config{.username = "demo", .root = {}, .exclusions = {}, .pause = {}};
  ASSERT_TRUE(save_config(config));
  EXPECT_TRUE(fs::is_symlink(config_path()));
  // Read through the target's own path, which proves that the new content went to the linked file
  // and not merely to something at the settings path.
  EXPECT_EQ(read_file(kept), serialize_config(config).value());
  EXPECT_EQ(load_config(), config);
}

// Three failures at different points: the folder cannot be made, the record cannot be put into
// text, and the finished file cannot take its place. After each one, what was there before must
// still be there.
TEST(ConfigFile, AFailedSaveKeepsTheOldFile) {
  ScratchEnvironment environment;
  // The settings folder cannot be made below a file.
  const fs::path file = environment.root() / "fichier";
  write_file(file, "ancien");
  environment.set("XDG_CONFIG_HOME", file.string());
  auto below_file = save_config({});
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().chain_text(), "Not a directory");
  EXPECT_EQ(read_file(file), "ancien");

  // The file cannot be replaced: the temporary goes, the old content stays.
  environment.set("XDG_CONFIG_HOME", environment.config().string());
  // A good save comes first, so that there is an old content to lose in the next step.
  ASSERT_TRUE(save_config({.username = "demo", .root = {}, .exclusions = {}, .pause = {}}));
  const std::string old = read_file(config_path());
  // The root is not UTF-8, so the record is refused while it is turned into text. The new user
  // name must not reach the file either: a save is all or nothing.
  auto bad_root =
      save_config({.username = "autre", .root = fs::path("/\xff"), .exclusions = {}, .pause = {}});
  ASSERT_FALSE(bad_root);
  EXPECT_EQ(read_file(config_path()), old);

  const fs::path blocked = environment.config() / "Velto-Drive" / "config.json";
  // The regular file has to go before a folder can take its name. A file cannot be renamed over a
  // folder, so this save fails at its last step, after the new content was prepared.
  fs::remove(blocked);
  fs::create_directories(blocked / "occupé");
  auto over_folder = save_config({});
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().chain_text(), "Is a directory");
  // The one entry is the blocking folder itself, so the failed save has removed its temporary
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(blocked.parent_path()), fs::directory_iterator()),
            1);
}

TEST(ConfigFile, AnUnreadableFileIsKeptBesideAndReported) {
  ScratchEnvironment environment;
  // A known key given twice, a likely slip in a hand edit and one that the reader refuses, because
  // it cannot tell which value is meant.
  const std::string hand_edit = R"({"username":"demo","username":"autre"})";
  write_file(config_path(), hand_edit);
  ::testing::internal::CaptureStderr();
  // The caller gets empty settings and no error, so the program can still start; the captured
  // error output is the only notice.
  EXPECT_EQ(load_config(), Config{});
  const std::string warning = ::testing::internal::GetCapturedStderr();
  // The copy matters because the next save replaces the settings file: without it, the user's edit
  // would be gone for good.
  const fs::path copy = environment.config() / "Velto-Drive" / "config.json.illisible";
  EXPECT_EQ(read_file(copy), hand_edit);
  // The original was made with the process's usual mode; the copy must be private whatever the
  // original's mode is.
  EXPECT_EQ(fs::status(copy).permissions(), fs::perms(0600));
  EXPECT_EQ(warning,
            "avertissement : réglages illisibles (JSON illisible : membre « username » en "
            "double), copie gardée dans " +
                copy.string() + "\n");
  EXPECT_EQ(read_file(config_path()), hand_edit);  // reading touches nothing

  // A missing file is no fault: nothing said, nothing copied.
  fs::remove(config_path());
  // The first copy is removed too, or the last check could not tell an old copy from a new one.
  fs::remove(copy);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(load_config(), Config{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(fs::exists(copy));
}

// Writing has two parts with different outcomes. Before the rename, a failure means that the old
// content stands; after it, the new content is in place, so a folder that cannot be synced must
// not be reported as a failed write.
TEST(PrivateFile, OnceRenamedTheWriteHasHappenedAndAnUnsyncedFolderIsOnlyReported) {
  ScratchEnvironment environment;
  const fs::path file = environment.home() / "réglages.json";
  write_file(file, "ancien");
  // Stands in for the step that syncs the folder, since a real disk error cannot be had on demand.
  const auto failing_sync = [](const fs::path&) -> Result<void> {
    return fail("Input/output error");
  };
  Result<FileWritten> written = write_file_atomically(file, "nouveau", failing_sync);
  ASSERT_TRUE(written) << written.error().chain_text();
  // Success and `unsynced` are separate answers: the result holds a value, and the error travels
  // inside it for the caller to report.
  ASSERT_TRUE(written->unsynced);
  EXPECT_EQ(written->unsynced->chain_text(), "Input/output error");
  EXPECT_EQ(read_file(file), "nouveau");
  // Nothing but the file itself is left in the folder.
  std::size_t entries = 0;
  // Checking each path as well as the count names the stray file when a temporary is left behind.
  // The scratch home is empty at the start, so nothing else may appear.
  for (const fs::directory_entry& entry : fs::directory_iterator(environment.home())) {
    EXPECT_EQ(entry.path(), file);
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // Without a third argument the real sync runs; on a folder that works, `unsynced` stays empty.
  Result<FileWritten> synced = write_file_atomically(file, "encore");
  ASSERT_TRUE(synced) << synced.error().chain_text();
  EXPECT_FALSE(synced->unsynced);
  EXPECT_EQ(read_file(file), "encore");
}

}  // namespace
}  // namespace velto::app

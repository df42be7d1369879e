// The placeholder operations the provider calls, on a connected root.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "drive-core/base/unique_fd.h"
#include "platform/cloudfiles/file_watcher.h"
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"

namespace velto::cloudfiles::testing {
namespace {

using Placeholders = MountedRoot;

// Whole seconds since 1970, so a test can compare it with `st_mtim.tv_sec` directly. Where a test
// needs a newer version, it passes `kTime + 60`.
constexpr UnixSeconds kTime = 1'700'000'000;
// An identity of 36 bytes; the tests expect it back byte for byte and read no meaning into its
// form.
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// `placeholder_info` answers on two levels: the outer result fails when the entry cannot be
// opened, and the inner optional is empty for a plain entry. Either case fails the test without
// stopping it, and the caller goes on with a default `PlaceholderInfo`, so checks that follow such
// a failure say nothing about the file.
PlaceholderInfo info_of(const fs::path& path) {
  auto info = placeholder_info(path);
  EXPECT_TRUE(info && *info) << (info ? "entrée ordinaire" : info.error().chain_text());
  return info && *info ? **info : PlaceholderInfo{};
}

// Follows symbolic links, as `stat` does. A failure is recorded but does not stop the test, and
// the struct returned is then all zeros: a later check for 0 blocks or size 0 could still pass
// beside the reported failure.
struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(Placeholders, InfoTellsPlainEntriesFromPlaceholdersAndFailsOnlyToOpen) {
  write_file(root_ / "ordinaire.txt", "x");
  fs::create_directory(root_ / "Dossier");
  for (const char* plain : {"ordinaire.txt", "Dossier"}) {
    // The result is checked before the optional inside it: a plain entry is a successful answer
    // with nothing in it, not an error.
    auto info = placeholder_info(root_ / plain);
    ASSERT_TRUE(info) << info.error().chain_text();
    EXPECT_FALSE(*info) << plain;
  }
  auto missing = placeholder_info(root_ / "absent.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Ouverture de " + (root_ / "absent.txt").native() + " : No such file or directory");
  // Nothing exists at this path either, so this too is a failure to open; only the start of the
  // message is compared.
  auto outside = placeholder_info(scratch_.path() / "ailleurs");
  ASSERT_FALSE(outside);
  EXPECT_TRUE(outside.error().message().starts_with("Ouverture de "));
}

TEST_F(Placeholders, CreatedFilesAreDehydratedInSyncWithTheirSizeAndTime) {
  // The file claims 123456 bytes although the provider serves nothing in this test: creation needs
  // only the identity, the size and the time.
  ASSERT_TRUE(create_placeholder(root_, "rapport.pdf", as_bytes(kUuid), false, 123456, kTime));
  const fs::path file = root_ / "rapport.pdf";
  auto info = info_of(file);
  EXPECT_EQ(info.identity, to_bytes(kUuid));
  EXPECT_TRUE(info.in_sync);
  EXPECT_FALSE(info.hydrated);
  EXPECT_EQ(info.pin_state, PinState::Unspecified);
  auto st = stat_of(file);
  EXPECT_EQ(st.st_size, 123456);
  EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(kTime));
  // A size of 123456 with no block allocated: the file is all hole, and takes no disk space until
  // it is fetched.
  EXPECT_EQ(st.st_blocks, 0);
  auto attributes = entry_attributes(file);
  ASSERT_TRUE(attributes);
  EXPECT_TRUE(attributes->dehydrated);
  EXPECT_FALSE(attributes->is_folder);
  EXPECT_EQ(attributes->size, 123456u);
  // `to_time_t` brings the attribute back to whole seconds, the precision `kTime` was given in.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(attributes->last_write),
            static_cast<time_t>(kTime));
}

TEST_F(Placeholders, CreatedFoldersAreFullyThere) {
  // The size of 999 is passed on purpose with the folder flag: a folder must come out hydrated
  // whatever size it is given, since it has no content to fetch.
  ASSERT_TRUE(create_placeholder(root_, "Photos", as_bytes("id-photos"), true, 999, kTime));
  auto info = info_of(root_ / "Photos");
  EXPECT_TRUE(info.hydrated);
  EXPECT_TRUE(info.in_sync);
  EXPECT_TRUE(fs::is_directory(root_ / "Photos"));
  ASSERT_TRUE(create_placeholder(root_ / "Photos", "2023", as_bytes("id-2023"), true, 0, kTime));
  EXPECT_TRUE(fs::is_directory(root_ / "Photos" / "2023"));
  auto attributes = entry_attributes(root_ / "Photos");
  ASSERT_TRUE(attributes);
  EXPECT_TRUE(attributes->is_folder);
  EXPECT_FALSE(attributes->dehydrated);
  // Creating a folder, creating another inside it and reading attributes must all happen without
  // asking the provider for anything.
  EXPECT_EQ(provider_->fetch_count(), 0u);
}

TEST_F(Placeholders, ListingsShowEntriesTheLayerAdds) {
  ASSERT_TRUE(create_placeholder(root_, "Dossier", as_bytes("id"), true, 0, kTime));
  const fs::path folder = root_ / "Dossier";
  ASSERT_TRUE(create_placeholder(folder, "un", as_bytes("id-1"), false, 1, kTime));
  for (int i = 0; i < 2; ++i) {  // the kernel keeps this listing
    EXPECT_EQ(run_program("ls " + quoted(folder)).output, "un\n");
  }
  // The listing was read twice above, so the kernel may answer from its own copy. If the layer did
  // not tell it of this new entry, the next `ls` would still print only "un".
  ASSERT_TRUE(create_placeholder(folder, "deux", as_bytes("id-2"), true, 0, kTime));
  // `ls` sorts by name, so "deux" comes first although it was created last.
  EXPECT_EQ(run_program("ls " + quoted(folder)).output, "deux\nun\n");
}

TEST_F(Placeholders, CreationReplacesAnEntryOfTheSameName) {
  const fs::path path = root_ / "double";
  ASSERT_TRUE(create_placeholder(root_, "double", as_bytes("id-1"), false, 10, kTime));
  ASSERT_EQ(stat_of(path).st_size, 10);  // the kernel caches this...
  ASSERT_TRUE(create_placeholder(root_, "double", as_bytes("id-2"), false, 20, kTime));
  EXPECT_EQ(info_of(path).identity, to_bytes("id-2"));
  EXPECT_EQ(stat_of(path).st_size, 20);  // ...and is told when the layer replaces it
  // The replacement may change the kind of entry: the file of 20 bytes gives way to a folder under
  // the same name.
  ASSERT_TRUE(create_placeholder(root_, "double", as_bytes("id-3"), true, 0, kTime));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(info_of(path).identity, to_bytes("id-3"));
  // One entry inside is enough to make the folder irreplaceable. While it was empty it could have
  // given way; now replacing it would lose "dedans", so the creation fails with the system's
  // "Directory not empty".
  write_file(path / "dedans", "x");
  auto refused = create_placeholder(root_, "double", as_bytes("id-4"), false, 1, kTime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Création du fantôme double : Directory not empty");
}

TEST_F(Placeholders, ACreationThatRefusesExistingEntriesLeavesEveryKindInPlace) {
  write_file(root_ / "fichier", "à garder");
  fs::create_directory(root_ / "dossier");
  // The target "ailleurs" does not exist in the root. The link must still count as an existing
  // entry, so the check has to look at the name itself and not at what it leads to.
  fs::create_symlink("ailleurs", root_ / "lien");
  ASSERT_TRUE(create_placeholder(root_, "fantôme", as_bytes("id-1"), false, 10, kTime));
  for (const char* name : {"fichier", "dossier", "lien", "fantôme"}) {
    // Each of the four kinds is tried against a new file and a new folder, eight refusals in all,
    // so a folder does not slip past an existing folder, nor a file past an existing file.
    for (bool is_folder : {false, true}) {
      auto refused = create_placeholder(root_, name, as_bytes("id-2"), is_folder, 1, kTime,
                                        ExistingEntry::Refuse);
      ASSERT_FALSE(refused) << name;
      EXPECT_EQ(refused.error().message(),
                std::string("Création du fantôme ") + name + " : File exists");
    }
  }
  EXPECT_EQ(read_file(root_ / "fichier"), to_bytes("à garder"));
  // Still a plain entry: the refused creation did not turn the file into a placeholder on its way
  // to failing.
  EXPECT_FALSE(*placeholder_info(root_ / "fichier"));
  EXPECT_TRUE(fs::is_directory(root_ / "dossier"));
  EXPECT_FALSE(*placeholder_info(root_ / "dossier"));
  EXPECT_EQ(fs::read_symlink(root_ / "lien"), "ailleurs");
  EXPECT_EQ(info_of(root_ / "fantôme").identity, to_bytes("id-1"));
  EXPECT_EQ(stat_of(root_ / "fantôme").st_size, 10);

  // A free name is created as usual.
  ASSERT_TRUE(
      create_placeholder(root_, "libre", as_bytes("id-3"), false, 5, kTime, ExistingEntry::Refuse));
  EXPECT_EQ(info_of(root_ / "libre").identity, to_bytes("id-3"));
  // `-A` also lists names that begin with a dot, so a temporary left behind by one of the refused
  // creations would show up here.
  EXPECT_EQ(run_program("ls -A " + quoted(root_)).output,
            "dossier\nfantôme\nfichier\nlibre\nlien\n");
}

TEST_F(Placeholders, CreationRefusesNamesThatAreNotOneEntry) {
  // The last name is built with its length, 9 bytes counting the zero byte. Built from the literal
  // alone, the view would end at that byte and hold "nul", which is a valid name.
  const std::string_view names[] = {"",    ".",          "..",
                                    "a/b", "../evasion", std::string_view("nul\0cache", 9)};
  for (auto name : names) {
    auto made = create_placeholder(root_, name, as_bytes("id"), false, 1, kTime);
    ASSERT_FALSE(made) << name;
    EXPECT_TRUE(made.error().message().starts_with("Création du fantôme "));
    EXPECT_TRUE(made.error().message().ends_with(" : nom invalide"));
  }
  // The message spells the zero byte as a backslash and a 0, so the text after it is still shown
  // to whoever reads the error.
  EXPECT_EQ(
      create_placeholder(root_, std::string_view("nul\0cache", 9), as_bytes("id"), false, 1, kTime)
          .error()
          .message(),
      "Création du fantôme nul\\0cache : nom invalide");
  // The form of the layer's own temporaries; names that merely begin like them are fine.
  EXPECT_EQ(
      create_placeholder(root_, ".velto-copie-0123456789abcdef", as_bytes("id"), false, 1, kTime)
          .error()
          .message(),
      "Création du fantôme .velto-copie-0123456789abcdef : nom réservé");
  // Checked before the valid creation below: none of the refused names left an entry, whether
  // under its own name or under a temporary one.
  EXPECT_TRUE(fs::is_empty(root_));
  EXPECT_TRUE(create_placeholder(root_, ".velto-copie-notes.txt", as_bytes("id"), false, 1, kTime));
}

TEST_F(Placeholders, IdentitiesUpToTheLimitAreKeptWhole) {
  // The sizes run from an empty identity to the limit itself, which must still be accepted; the
  // refusal at the end of the test starts one byte above it.
  for (std::size_t size : {std::size_t{0}, std::size_t{36}, std::size_t{4000}, kMaxIdentitySize}) {
    SCOPED_TRACE(size);
    // The size also seeds the pattern, so each file gets its own content and an identity cut short
    // or mixed up with another would not compare equal.
    const Bytes identity = pattern_bytes(size, static_cast<unsigned>(size));
    const std::string name = "id-" + std::to_string(size);
    ASSERT_TRUE(create_placeholder(root_, name, identity, false, 1, kTime));
    EXPECT_EQ(info_of(root_ / name).identity, identity);
    // Marking in sync writes the identity again, so this second path has to keep the longest one
    // whole as well.
    ASSERT_TRUE(mark_in_sync(root_ / name, identity));
    EXPECT_EQ(info_of(root_ / name).identity, identity);
  }
  // A large identity reaches the provider whole, and goes with its file.
  provider_->serve(std::string(kMaxIdentitySize, 'z'), to_bytes("contenu"));
  const std::string big(kMaxIdentitySize, 'z');
  // The size given, 7, is the length of "contenu", the content the provider serves under this
  // identity, so the read below can complete.
  ASSERT_TRUE(create_placeholder(root_, "gros", as_bytes(big), false, 7, kTime));
  ASSERT_EQ(run_program("cat " + quoted(root_ / "gros") + " > /dev/null").status, 0);
  EXPECT_EQ(provider_->fetches().at(0).request.identity, to_bytes(big));
  ASSERT_EQ(run_program("rm " + quoted(root_ / "gros")).status, 0);
  EXPECT_EQ(provider_->deletes().at(0).identity, to_bytes(big));

  // `kMaxIdentitySize + 1` is the 4097 of the message, which puts the limit at 4096 bytes.
  auto too_long = create_placeholder(root_, "trop", Bytes(kMaxIdentitySize + 1), false, 1, kTime);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(),
            "Création du fantôme trop : identité trop longue (4097 octets, 4 096 au plus)");
}

TEST_F(Placeholders, TimesBeyondThePlatformRangeLeaveTheTimeAlone) {
  // 910,692,730,085 s is the last second whose 100-ns count since 1601 fits below 2^63.
  const UnixSeconds beyond = 910'692'730'086;
  // 0 is a valid time, the start of 1970, and must be written as such: if it were taken for "no
  // time given", the file would carry the moment of its creation.
  ASSERT_TRUE(create_placeholder(root_, "epoque", as_bytes("id"), false, 1, 0));
  EXPECT_EQ(stat_of(root_ / "epoque").st_mtim.tv_sec, 0);
  // `beyond` is one second too many: with the 11,644,473,600 s from 1601 to 1970 it makes
  // 922,337,203,686 s, or 9,223,372,036,860,000,000 units of 100 ns, above 2^63
  // (9,223,372,036,854,775,808). The update must still apply the new size of 2 and leave the time
  // at 0.
  ASSERT_TRUE(update_placeholder(root_ / "epoque", as_bytes("id"), 2, beyond));
  EXPECT_EQ(stat_of(root_ / "epoque").st_mtim.tv_sec, 0);
  EXPECT_EQ(stat_of(root_ / "epoque").st_size, 2);
  // The five seconds of margin absorb the rounding to whole seconds and small differences between
  // the clock read here and the one that stamps files.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(5);
  // A new file has no earlier time to keep, so with an unusable one it carries the time of its
  // creation.
  ASSERT_TRUE(create_placeholder(root_, "maintenant", as_bytes("id"), false, 1, beyond));
  EXPECT_GE(stat_of(root_ / "maintenant").st_mtim.tv_sec,
            std::chrono::system_clock::to_time_t(before));
}

TEST_F(Placeholders, ConversionKeepsTheContentAndMarksItHydratedInSync) {
  write_file(root_ / "local.txt", "mon texte");
  fs::create_directory(root_ / "Local");
  ASSERT_TRUE(convert_to_placeholder(root_ / "local.txt", as_bytes(kUuid)));
  ASSERT_TRUE(convert_to_placeholder(root_ / "Local", as_bytes("id-dossier")));
  auto info = info_of(root_ / "local.txt");
  EXPECT_TRUE(info.hydrated);
  EXPECT_TRUE(info.in_sync);
  EXPECT_EQ(info.identity, to_bytes(kUuid));
  EXPECT_EQ(read_file(root_ / "local.txt"), to_bytes("mon texte"));  // our own read: it is here
  EXPECT_TRUE(info_of(root_ / "Local").in_sync);
  // A second conversion is refused even with another identity; a placeholder gets a new one
  // through `mark_in_sync` or `update_placeholder` instead.
  auto again = convert_to_placeholder(root_ / "local.txt", as_bytes("autre"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "Conversion de " + (root_ / "local.txt").native() + " : c'est déjà un fantôme");
}

// What the provider read before sending a file.
ExpectedContent expected_of(const fs::path& path) {
  // The size and the time are taken together, at the moment the provider would read the content. A
  // later change to either one shows that what is on disk is no longer what was sent.
  auto attributes = entry_attributes(path);
  EXPECT_TRUE(attributes) << attributes.error().chain_text();
  return attributes ? ExpectedContent{attributes->size, attributes->last_write} : ExpectedContent{};
}

TEST_F(Placeholders, ConversionAndMarkingInSyncLeaveAFileChangedSinceItWasSentNotInSync) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;  // made after the content was read
    bool in_sync;
  };
  // The second case changes the size. The third keeps the size and moves the time by a single
  // nanosecond, so a comparison rounded to seconds, or one of sizes alone, would wrongly call the
  // file in sync.
  const std::vector<Case> cases = {
      {"inchangé", [](const fs::path&) {}, true},
      {"allongé", [](const fs::path& file) { write_file(file, "envoyé, puis allongé"); }, false},
      {"même taille, autre heure",
       [](const fs::path& file) {
         fs::last_write_time(file, fs::last_write_time(file) + std::chrono::nanoseconds(1));
       },
       false},
  };
  // Incremented where the first name of each turn is built and reused for the second, so
  // "nouveau-1.txt" and "version-1.txt" belong to the same case and no file serves two cases.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A plain file converted after its upload.
    const fs::path plain = root_ / fmt::format("nouveau-{}.txt", ++n);
    write_file(plain, "envoyé");
    const ExpectedContent sent = expected_of(plain);
    // The change falls between the reading of the content and the conversion, as when a user saves
    // the file during its upload.
    c.change(plain);
    // A mismatch is no error: the conversion succeeds and gives the identity in all three cases,
    // and only `in_sync` tells that the file has changes still to be sent.
    ASSERT_TRUE(convert_to_placeholder(plain, as_bytes(kUuid), sent));
    auto info = info_of(plain);
    EXPECT_EQ(info.identity, to_bytes(kUuid));
    EXPECT_TRUE(info.hydrated);
    EXPECT_EQ(info.in_sync, c.in_sync);

    // A placeholder given its new version's identity.
    const fs::path edited = root_ / fmt::format("version-{}.txt", n);
    write_file(edited, "v1");
    ASSERT_TRUE(convert_to_placeholder(edited, as_bytes("v1")));
    // The placeholder is edited first and its size and time are read after that: they describe the
    // second version, the one whose identity "v2" is given below.
    write_file(edited, "envoyé");
    const ExpectedContent version = expected_of(edited);
    c.change(edited);
    ASSERT_TRUE(mark_in_sync(edited, as_bytes("v2"), version));
    info = info_of(edited);
    EXPECT_EQ(info.identity, to_bytes("v2"));
    EXPECT_EQ(info.in_sync, c.in_sync);
  }
  // A folder has no content to compare.
  fs::create_directory(root_ / "Dossier");
  // A size of 1 and a default time describe nothing that exists here. For a file they would leave
  // it not in sync; for a folder they must be ignored.
  ASSERT_TRUE(convert_to_placeholder(root_ / "Dossier", as_bytes("d"), ExpectedContent{1, {}}));
  EXPECT_TRUE(info_of(root_ / "Dossier").in_sync);
}

TEST_F(Placeholders, UpdateGivesANewVersionThatIsFetchedOnTheNextRead) {
  const fs::path file = cloud_file("version.txt", to_bytes("première version"), "v1");
  // The first version is downloaded before the update, so that the update has old content to
  // discard and not just attributes to change.
  ASSERT_EQ(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
  ASSERT_TRUE(info_of(file).hydrated);
  provider_->serve("v2", to_bytes("deuxième, plus longue"));
  // 22 counts bytes, not characters: "deuxième, plus longue" has 21 characters, and its "è" takes
  // two bytes.
  ASSERT_TRUE(update_placeholder(file, as_bytes("v2"), 22, kTime + 60));
  auto info = info_of(file);
  EXPECT_FALSE(info.hydrated);
  EXPECT_TRUE(info.in_sync);
  EXPECT_EQ(info.identity, to_bytes("v2"));
  auto st = stat_of(file);
  EXPECT_EQ(st.st_size, 22);
  EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(kTime + 60));
  const fs::path copy = scratch_.path() / "copie";
  ASSERT_EQ(run_program("cat " + quoted(file) + " > " + quoted(copy)).status, 0);
  EXPECT_EQ(read_file(copy), to_bytes("deuxième, plus longue"));

  write_file(root_ / "ordinaire.txt", "x");
  auto plain = update_placeholder(root_ / "ordinaire.txt", as_bytes("v3"), 1, kTime);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(),
            "Mise à jour de " + (root_ / "ordinaire.txt").native() + " : ce n'est pas un fantôme");
  // The refusal comes before anything is changed: the content of the plain file is intact.
  EXPECT_EQ(read_file(root_ / "ordinaire.txt"), to_bytes("x"));
}

TEST_F(Placeholders, AnAppendOpenedDuringAnUpdateLandsAtTheEndOfTheNewVersion) {
  // A program that opens the file to append while an update holds it: its open waits for the
  // update and returns once the longer version is in, while the kernel still holds the first
  // version's size, which it would give the append as its offset.
  const fs::path file = cloud_file("journal.txt", to_bytes("court"), "v1");
  ASSERT_EQ(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
  // Makes the kernel learn the first size, 5. An append placed at that offset would overwrite part
  // of the new version, giving "bien  ajoutong" (14 bytes) instead of "bien plus long ajout" (20
  // bytes).
  ASSERT_EQ(stat_of(file).st_size, 5);
  provider_->serve("v2", to_bytes("bien plus long"));
  // The update waits for this writer to close, holding the file meanwhile.
  UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  Result<void> updated;
  // `updated` is written by this thread and read only after the join below, which is what makes it
  // safe to share without a lock.
  std::thread update([&] { updated = update_placeholder(file, as_bytes("v2"), 14, kTime + 60); });
  // Gives the update time to take hold of the file before the appender tries to open it; in the
  // other order the appender would not be waiting for the update.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  BackgroundProgram appender("exec 3>>" + quoted(file) + "; printf ' ajout' >&3");
  // Kept in a variable and asserted only after the join. An assertion that fails here would leave
  // the test with `update` still joinable, and destroying such a thread ends the whole program.
  const bool waited = appender.wait_until_blocked_in(SYS_openat);
  // Closing this descriptor lets the update go on, and the end of the update in turn lets the
  // appender's open return.
  writer.reset();
  update.join();
  ASSERT_TRUE(waited);
  ASSERT_TRUE(updated) << updated.error().chain_text();
  ASSERT_EQ(appender.wait(), 0);
  const fs::path copy = scratch_.path() / "copie";
  ASSERT_EQ(run_program("cat " + quoted(file) + " > " + quoted(copy)).status, 0);
  EXPECT_EQ(read_file(copy), to_bytes("bien plus long ajout"));
  // 14 bytes of the new version and 6 of " ajout".
  EXPECT_EQ(stat_of(file).st_size, 20);
}

TEST_F(Placeholders, UpdateRefusesAFileWithLocalEdits) {
  const fs::path file = cloud_file("modifie.txt", to_bytes("original"), "v1");
  // The append goes through the mount from another program: it makes the file not in sync while
  // its content stays here, the one copy of the edit.
  ASSERT_EQ(run_program("printf ' et plus' >> " + quoted(file)).status, 0);
  auto refused = update_placeholder(file, as_bytes("v2"), 5, kTime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      "Mise à jour de " + file.native() + " : le fichier a des modifications locales non envoyées");
  auto info = info_of(file);
  EXPECT_TRUE(info.hydrated);
  EXPECT_FALSE(info.in_sync);
  EXPECT_EQ(info.identity, to_bytes("v1"));
  EXPECT_EQ(read_file(file), to_bytes("original et plus"));

  // A cloud-only file whose mode changed is not in sync either, but has nothing here to lose.
  const fs::path cloud = cloud_file("nuage.txt", to_bytes("original"), "v1");
  // This separates the two conditions: the file is not in sync, as the edited one above, but it is
  // not hydrated, so replacing it loses no content.
  ASSERT_EQ(run_program("chmod 600 " + quoted(cloud)).status, 0);
  ASSERT_FALSE(info_of(cloud).in_sync);
  ASSERT_TRUE(update_placeholder(cloud, as_bytes("v2"), 5, kTime));
  EXPECT_TRUE(info_of(cloud).in_sync);
}

TEST_F(Placeholders, UpdateRefusesAFileWhoseEditSitsInASharedMap) {
  const fs::path file = cloud_file("carte.bin", Bytes(8192, 'a'), "v1");
  ASSERT_TRUE(hydrate_placeholder(file));
  // Declared outside the block, since the map must outlive the descriptor it is made from.
  void* map = nullptr;
  {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    map = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    ASSERT_NE(map, MAP_FAILED);
  }                             // the map keeps the file open for writing
  std::memset(map, 'b', 4096);  // not written back yet
  // The edit is still only in memory, so the refusal cannot rest on the file's state: it rests on
  // the file being open for writing, as its message says.
  auto refused = update_placeholder(file, as_bytes("v2"), 10, kTime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Mise à jour de " + file.native() + " : le fichier est ouvert en écriture");
  EXPECT_EQ(info_of(file).identity, to_bytes("v1"));

  // The edit is written back: a local edit now. msync writes it back without holding this
  // process's memory map lock; a munmap of dirty pages would write them back holding it, and the
  // layer's request threads, in this same process, could not allocate to answer.
  ASSERT_EQ(::msync(map, 8192, MS_SYNC), 0);
  // The pages are clean after `msync`, so this has nothing left to write back.
  ASSERT_EQ(::munmap(map, 8192), 0);
  // With the map gone nothing holds the file open for writing; the update is now refused because
  // the edit reached the file and left it not in sync.
  refused = update_placeholder(file, as_bytes("v2"), 10, kTime);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(info_of(file).in_sync);
  // Only the first of the two 4096-byte halves was edited: the file must hold the "b" bytes
  // followed by the original "a" bytes.
  Bytes expected(8192, 'a');
  std::fill(expected.begin(), expected.begin() + 4096, 'b');
  EXPECT_TRUE(same_bytes(read_file(file), expected));
}

TEST_F(Placeholders, MarkInSyncKeepsLocalEdits) {
  const fs::path file = cloud_file("edite.txt", to_bytes("original"));
  ASSERT_EQ(run_program("printf ' et plus' >> " + quoted(file)).status, 0);
  ASSERT_FALSE(info_of(file).in_sync);
  // No expected content is passed here, so nothing is compared: the file is declared in sync as it
  // stands, edit included, and only its identity changes.
  ASSERT_TRUE(mark_in_sync(file, as_bytes("id-nouveau")));
  auto info = info_of(file);
  EXPECT_TRUE(info.in_sync);
  EXPECT_TRUE(info.hydrated);
  EXPECT_EQ(info.identity, to_bytes("id-nouveau"));
  EXPECT_EQ(read_file(file), to_bytes("original et plus"));
}

TEST_F(Placeholders, DehydrationFreesOnlyContentThatIsSafeToFree) {
  const Bytes content = pattern_bytes(30000, 4);
  const fs::path file = cloud_file("libre.bin", content);
  ASSERT_TRUE(hydrate_placeholder(file));
  // Taken while the content is here. The blocks must be above 0, or finding 0 after the
  // dehydration would prove nothing.
  const auto before = stat_of(file);
  ASSERT_GT(before.st_blocks, 0);
  ASSERT_TRUE(dehydrate_placeholder(file));
  auto info = info_of(file);
  EXPECT_FALSE(info.hydrated);
  EXPECT_TRUE(info.in_sync);
  const auto after = stat_of(file);
  EXPECT_EQ(after.st_blocks, 0);
  // Freeing the content must not be visible to programs: the size and the modification time stay
  // as they were, and only the blocks go.
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_TRUE(dehydrate_placeholder(file));  // nothing left to free

  ASSERT_TRUE(hydrate_placeholder(file));
  // One appended byte is enough: the file is no longer in sync, and freeing it would lose that
  // byte for good.
  ASSERT_EQ(run_program("printf x >> " + quoted(file)).status, 0);
  auto edited = dehydrate_placeholder(file);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(), "Libération de " + file.native() +
                                          " : le fichier a des modifications locales non envoyées");
  EXPECT_TRUE(info_of(file).hydrated);

  write_file(root_ / "ordinaire.txt", "x");
  EXPECT_FALSE(dehydrate_placeholder(root_ / "ordinaire.txt"));
}

TEST_F(Placeholders, PinsAreSetWithoutFetchingAndWithoutReportingThem) {
  const fs::path file = cloud_file("epingle.txt", to_bytes("x"));
  write_file(root_ / "ordinaire.txt", "x");
  ASSERT_TRUE(set_pin_state(file, PinState::Pinned));
  // A plain file takes a pin too, without becoming a placeholder, as the check below shows.
  ASSERT_TRUE(set_pin_state(root_ / "ordinaire.txt", PinState::Unpinned));
  EXPECT_EQ(info_of(file).pin_state, PinState::Pinned);
  EXPECT_FALSE(info_of(file).hydrated);
  auto plain = placeholder_info(root_ / "ordinaire.txt");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(*plain);  // still a plain entry
  EXPECT_EQ(provider_->fetch_count(), 0u);
  // Changes of pin made through the layer's own function do not come back to the provider as state
  // changes.
  EXPECT_TRUE(provider_->state_batches().empty());
  auto missing = set_pin_state(root_ / "absent", PinState::Pinned);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Ouverture de "));
}

TEST_F(Placeholders, HydrationWaitsForTheFetchAndReportsRefusals) {
  const Bytes content = pattern_bytes(70000, 2);
  const fs::path file = cloud_file("explicite.bin", content);
  ASSERT_TRUE(hydrate_placeholder(file));
  EXPECT_TRUE(info_of(file).hydrated);
  EXPECT_TRUE(same_bytes(read_file(file), content));
  ASSERT_EQ(provider_->fetch_count(), 1u);
  // The function is called from this process and not by a program reading through the mount, so
  // the request carries the test's own process id.
  EXPECT_EQ(provider_->fetches()[0].request.process_id, ::getpid());
  ASSERT_TRUE(hydrate_placeholder(file));   // already here: no fetch
  ASSERT_TRUE(hydrate_placeholder(root_));  // folders have nothing to fetch
  EXPECT_EQ(provider_->fetch_count(), 1u);

  const fs::path refused = cloud_file("refuse.bin", content);
  // Set after the first file was served, so only the fetch of the second one is refused.
  provider_->fetch_mode = FakeProvider::FetchMode::Refuse;
  auto result = hydrate_placeholder(refused);
  ASSERT_FALSE(result);
  // The message names the operation and the file first, then the reason the request ended with, so
  // both levels of the error reach the caller.
  EXPECT_EQ(result.error().message(), "Téléchargement de " + refused.native() +
                                          " : refusé par le fournisseur : réseau indisponible");
  EXPECT_FALSE(info_of(refused).hydrated);
}

TEST_F(Placeholders, StoppedHydrationStopsOnlyItsOwnWait) {
  const Bytes content = pattern_bytes(5000, 2);
  const fs::path file = cloud_file("attente.bin", content);
  // The provider receives the fetch but leaves it unanswered, so the wait below cannot end by
  // success before the stop.
  provider_->fetch_mode = FakeProvider::FetchMode::Hold;
  std::stop_source stop;
  std::jthread waiter([&] {
    auto result = hydrate_placeholder(file, stop.get_token());
    EXPECT_FALSE(result);
  });
  // The stop is requested only once the provider has the fetch: it then interrupts a wait for a
  // running fetch, not a call that has yet to start one.
  ASSERT_TRUE(provider_->wait_for([&] { return !provider_->fetches_unlocked().empty(); }));
  stop.request_stop();
  waiter.join();
  provider_->release_fetches();
  ASSERT_TRUE(hydrate_placeholder(file));  // joins the fetch still running, or finds it done
  // Still one: the stopped wait did not cancel the fetch, and the second call did not start
  // another.
  EXPECT_EQ(provider_->fetch_count(), 1u);
  EXPECT_TRUE(same_bytes(read_file(file), content));
}

TEST_F(Placeholders, SymbolicLinksAreDescribedAsLinksAndFollowedOnlyWithinTheRoot) {
  ASSERT_TRUE(create_placeholder(root_, "Cible", as_bytes("id"), true, 0, kTime));
  fs::create_directory_symlink("Cible", root_ / "lien");
  const fs::path outside = scratch_.path() / "dehors.bin";
  // 100000 bytes, far from the length of any path here: if the link were followed, its size would
  // give it away.
  write_file(outside, std::string(100000, 'x'));
  fs::create_symlink(outside, root_ / "lien-dehors");
  struct Case {
    const char* link;
    std::uint64_t size;  // the link's own: the length of its target
  };
  // "Cible" has 5 bytes. The other link holds an absolute path, whose length depends on the
  // scratch folder and is therefore computed.
  const Case links[] = {{"lien", 5}, {"lien-dehors", outside.native().size()}};
  for (const auto& c : links) {
    SCOPED_TRACE(c.link);
    auto attributes = entry_attributes(root_ / c.link);
    ASSERT_TRUE(attributes) << attributes.error().chain_text();
    EXPECT_TRUE(attributes->is_symlink);
    EXPECT_FALSE(attributes->is_folder);
    EXPECT_FALSE(attributes->dehydrated);
    EXPECT_EQ(attributes->size, c.size);
  }
  auto info = placeholder_info(root_ / "lien");
  ASSERT_TRUE(info);
  EXPECT_FALSE(*info);  // a link is never a placeholder
  // The parent is given through the link. Its target is inside the root, so it is followed and the
  // entry lands in "Cible".
  ASSERT_TRUE(create_placeholder(root_ / "lien", "via-lien", as_bytes("id"), false, 1, kTime));
  EXPECT_TRUE(fs::exists(root_ / "Cible" / "via-lien"));
}

TEST_F(Placeholders, NothingIsPlacedOutsideTheRoot) {
  const fs::path outside = scratch_.path() / "dehors";
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, root_ / "absolu");
  fs::create_directory_symlink("../../dehors", root_ / "relatif");
  for (const char* link : {"absolu", "relatif"}) {
    SCOPED_TRACE(link);
    EXPECT_FALSE(create_placeholder(root_ / link, "fuite", as_bytes("id"), false, 1, kTime));
    // Written again on each turn, so the absolute link leads to a plain file that exists, with
    // known content to compare at the end.
    write_file(outside / "victime", "x");
    EXPECT_FALSE(update_placeholder(root_ / link / "victime", as_bytes("id"), 1, kTime));
    EXPECT_FALSE(convert_to_placeholder(root_ / link / "victime", as_bytes("id")));
  }
  // The same escape without a link: the path itself climbs out of the root with "..".
  EXPECT_FALSE(
      create_placeholder(root_ / ".." / "dehors", "fuite", as_bytes("id"), false, 1, kTime));
  // Both are checked on the outside folder itself: an operation that reported a failure after
  // doing its work would still be caught here.
  EXPECT_FALSE(fs::exists(outside / "fuite"));
  EXPECT_EQ(read_file(outside / "victime"), to_bytes("x"));
}

TEST_F(Placeholders, FoldersCreatedByTheLayerAreWatched) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<WatchEvent> events;
  // The callback uses the three locals above by reference. They are declared before the watcher,
  // so they are destroyed after it; keep that order.
  auto watcher = FileWatcher::start(root_, [&](const WatchEvent& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
    arrived.notify_all();
  });
  ASSERT_TRUE(watcher) << watcher.error().chain_text();
  ASSERT_TRUE(create_placeholder(root_, "Nouveau", as_bytes("id"), true, 0, kTime));
  // The event for this file can arrive only if the folder just created by the layer is itself
  // being watched, not just the root.
  ASSERT_EQ(run_program("touch " + quoted(root_ / "Nouveau" / "dedans.txt")).status, 0);
  std::unique_lock lock(mutex);
  // The condition is checked before the first wait, so an event that arrived before the lock was
  // taken is not missed. The lock is released while waiting, which lets the callback add its
  // events.
  EXPECT_TRUE(arrived.wait_for(lock, kPatience, [&] {
    for (const auto& e : events) {
      // Other events may arrive first, such as one for the folder; only a creation carrying
      // exactly this one path counts.
      if (e.kind == WatchEventKind::Created &&
          e.paths == std::vector{root_ / "Nouveau" / "dedans.txt"}) {
        return true;
      }
    }
    return false;
  }));
}

}  // namespace
}  // namespace velto::cloudfiles::testing

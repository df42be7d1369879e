// End-to-end scenarios: edits on both sides, faults, crashes and restarts, each ending with both
// sides converged on the tree the scenario expects.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/remote_tree.h"
#include "drive-core/drive/upload.h"
#include "drive-core/sqlite/connection.h"
#include "drive-core/sqlite/statement.h"
#include "e2e_harness.h"

namespace velto::sync::e2e {
namespace {

using namespace std::chrono_literals;
using cloudfiles::testing::quoted;

const std::string kDir(kFolder);

// A push that fails while the service is out of reach is logged with its next attempt.
bool push_failed(Runner& client, std::string_view name, std::size_t from) {
  return client
      .wait_for_line(
          [name](std::string_view line) {
            return line.starts_with("journal ") && line.find(name) != std::string_view::npos &&
                   line.find("(nouvel essai dans ") != std::string_view::npos;
          },
          from, kConvergence)
      .has_value();
}

// Holds client A's change-feed requests until the returned flag is set: what the other side does
// meanwhile reaches A in one batch.
template <class Service>
std::shared_ptr<std::atomic<bool>> hold_change_feed(Service& service) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  service.faults().add({.method = "GET",
                        .path = "/v1/changes",
                        .instance = 0,
                        .times = std::nullopt,
                        .fault = {.until_released = release}});
  return release;
}

// Holds the answer to client A's next upload commit until the returned flag is set; with
// `after_route` the service takes the commit first, and only its answer waits.
template <class Service>
std::shared_ptr<std::atomic<bool>> hold_next_commit(Service& service, bool after_route = false) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  service.faults().add({.method = "POST",
                        .path = "/v1/uploads/{id}/commit",
                        .instance = 0,
                        .times = 1,
                        .fault = {.until_released = release, .after_route = after_route}});
  return release;
}

// 1. Creations, edits, renames, moves and deletions of files and folders on both sides at once.
TEST_F(EndToEnd, MixedEditsOnBothSidesConverge) {
  b().mkdir("Docs");
  b().write("Docs/rapport.txt", "rapport v1");
  b().write("Docs/vieux.txt", "vieux");
  b().mkdir("Photos");
  b().write("Photos/a.jpg", "image a");
  b().write("Photos/b.jpg", "image b");
  b().write("notes.txt", "notes v1");
  b().mkdir("Archives");
  b().write("Archives/2023.txt", "archivé");
  b().mkdir("Ancien");
  b().write("Ancien/trace.txt", "trace");
  b().mkdir("Partage");
  b().write("Partage/lien.txt", "lien");
  for (const char* name : {"b-modifié.txt", "b-renommé.txt", "b-déplacé.txt", "b-supprimé.txt"}) {
    b().write(name, std::string("avant ") + name);
  }
  ASSERT_TRUE(start_in_sync(a()));

  local(a(),
        "printf 'nouveau' > nouveau.txt && "
        "mkdir -p Local/Sous && printf 'profond' > Local/Sous/profond.txt && "
        "printf 'notes v2' > notes.txt && "
        "mv Docs/rapport.txt Docs/rapport-final.txt && "
        "mv Photos/a.jpg Docs/a.jpg && mv Photos Images && "
        "rm Docs/vieux.txt && rm -r Archives");
  b().write("b-modifié.txt", "après");
  b().rename("b-renommé.txt", "b-nouveau-nom.txt");
  b().mkdir("Distant");
  b().move("b-déplacé.txt", "Distant");
  b().write("Distant/neuf.txt", "neuf");
  b().remove("b-supprimé.txt");
  b().remove("Ancien");
  b().rename("Partage", "Partagé");

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Docs", kDir},
                        {"Docs/a.jpg", "image a"},
                        {"Docs/rapport-final.txt", "rapport v1"},
                        {"Images", kDir},
                        {"Images/b.jpg", "image b"},
                        {"notes.txt", "notes v2"},
                        {"nouveau.txt", "nouveau"},
                        {"Local", kDir},
                        {"Local/Sous", kDir},
                        {"Local/Sous/profond.txt", "profond"},
                        {"Partagé", kDir},
                        {"Partagé/lien.txt", "lien"},
                        {"b-modifié.txt", "après"},
                        {"b-nouveau-nom.txt", "avant b-renommé.txt"},
                        {"Distant", kDir},
                        {"Distant/b-déplacé.txt", "avant b-déplacé.txt"},
                        {"Distant/neuf.txt", "neuf"}}));
}

// 2. One file edited on both sides while A cannot reach the service: both versions stay, the
// local one in the one conflict copy.
TEST_F(EndToEnd, BothSidesEditOneFileWhileCutOff) {
  b().write("notes.txt", "version d'origine");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "cat notes.txt > /dev/null");  // here in full, as an edited file is

  cut_off(0);
  const std::size_t from = a().line_count();
  // Lengths that differ: an equal size within the same second reads as an upload of A's own.
  local(a(), "printf 'version de A' > notes.txt");
  b().write("notes.txt", "version écrite par B");
  ASSERT_TRUE(push_failed(a(), "notes.txt", from)) << a().transcript();
  reconnect();

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree,
            (Tree{{"notes.txt", "version écrite par B"}, {"notes (conflit).txt", "version de A"}}));
}

// 3. A remote folder deleted while A holds a file in it that was never sent: the file survives,
// in its folder, and reaches the drive.
TEST_F(EndToEnd, ANewFileSurvivesTheRemoteDeletionOfItsFolder) {
  b().mkdir("Projet");
  b().write("Projet/ancien.txt", "ancien");
  ASSERT_TRUE(start_in_sync(a()));

  cut_off(0);
  const std::size_t from = a().line_count();
  local(a(), "printf 'jamais envoyé' > Projet/nouveau.txt");
  ASSERT_TRUE(push_failed(a(), "nouveau.txt", from)) << a().transcript();
  b().remove("Projet");
  reconnect();

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Projet", kDir}, {"Projet/nouveau.txt", "jamais envoyé"}}));
}

// 4. Every route of A's instance answers 503, then 429 with a retry-after, then drops the
// connection, a few times each, while both sides edit; then the service is sound again. Nothing
// is lost: what was refused at once (a rename) stays as it was, everything else gets through.
TEST_F(EndToEnd, NothingIsLostThroughBusyRefusalsAndDroppedConnections) {
  b().write("garder.txt", "avant les pannes");
  b().write("effacer.txt", "à effacer");
  b().write("renommer.txt", "à renommer");
  b().mkdir("Dossier");
  b().write("Dossier/distant.txt", "effacé à distance");
  ASSERT_TRUE(start_in_sync(a()));

  const std::size_t requests = service().log().size();
  cut_off(0, {.status = 503, .code = "STORAGE_BUSY", .message = "Base occupée"}, 2);
  cut_off(0, {.status = 429, .code = "RATE_LIMITED", .headers = {{"retry-after", "1"}}}, 2);
  cut_off(0, {.drop_connection = true}, 2);
  local(a(),
        "printf 'pendant les pannes' > garder.txt && printf 'un' > un.txt && "
        "mkdir -p Nouveau && printf 'deux' > Nouveau/deux.txt && rm effacer.txt");
  const bool renamed = local(a(), "mv renommer.txt renommé.txt", /*may_fail=*/true).status == 0;
  b().write("Dossier/neuf.txt", "neuf");
  b().remove("Dossier/distant.txt");
  // The faults have been met by then: A's requests keep coming.
  ASSERT_TRUE(wait_until(
      [&] {
        std::size_t on_a = 0;
        const auto entries = service().log().entries();
        for (std::size_t i = requests; i < entries.size(); ++i) on_a += entries[i].instance == 0;
        return on_a >= 30;
      },
      kConvergence));
  reconnect();

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"garder.txt", "pendant les pannes"},
                        {"un.txt", "un"},
                        {"Nouveau", kDir},
                        {"Nouveau/deux.txt", "deux"},
                        {renamed ? "renommé.txt" : "renommer.txt", "à renommer"},
                        {"Dossier", kDir},
                        {"Dossier/neuf.txt", "neuf"}}));
}

// 5. A killed (SIGKILL) in the middle of its work and started again: nothing is lost, nothing is
// on the drive twice.

// 64 KiB of text, as `yes` writes it.
std::string lines_of(std::string_view line, std::size_t size) {
  std::string text;
  while (text.size() < size) text.append(line).append("\n");
  text.resize(size);
  return text;
}

// (a) While a chunk of its upload is held by the service.
TEST_F(EndToEnd, AKillDuringAnUploadLosesNothing) {
  ASSERT_TRUE(start_in_sync(a()));
  service().faults().add(
      {.method = "PUT", .path = "/v1/uploads/chunk", .instance = 0, .fault = {.delay = kPatience}});
  local(a(), "yes 'une ligne envoyée' | head -c 65536 > envoi.txt");
  ASSERT_TRUE(service().log().wait_for_matching("PUT", "/v1/uploads/chunk", 1, kPatience));
  a().kill9();
  // The file being sent is open through the client's own mount: its close must not wait for
  // the dead client.
  EXPECT_EQ(a().forced_unmounts(), 0u);

  ASSERT_TRUE(start_in_sync(a()));
  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"envoi.txt", lines_of("une ligne envoyée", 65536)}}));
}

// (b) While the service holds its commit, which then succeeds: the answer is lost, and the next
// run recognises the file as its own instead of sending it again.
TEST_F(EndToEnd, AKillDuringACommitWhoseAnswerIsLostLosesNothing) {
  ASSERT_TRUE(start_in_sync(a()));
  service().faults().add(
      {.method = "POST", .path = "/v1/uploads/{id}/commit", .instance = 0, .fault = {.delay = 2s}});
  local(a(), "printf 'validé sans réponse' > validé.txt");
  ASSERT_TRUE(service().log().wait_for_matching("POST", "/v1/uploads/{id}/commit", 1, kPatience));
  a().kill9();
  EXPECT_EQ(a().forced_unmounts(), 0u);
  ASSERT_TRUE(wait_until([&] {
    auto found = b().find("validé.txt");
    return found && *found;
  })) << "l'envoi n'a pas été validé";

  ASSERT_TRUE(start_in_sync(a()));
  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"validé.txt", "validé sans réponse"}}));
  EXPECT_EQ(service().log().matching("POST", "/v1/uploads").size(), 1u) << "envoyé deux fois";
}

// (c) While another program reads a file it is fetching: the reader gets an error, never data.
TEST_F(EndToEnd, AKillDuringAHydrationFailsTheReaderAndLosesNothing) {
  const std::string content = lines_of("une ligne lue", 256 * 1024);
  b().write("lourd.txt", content);
  ASSERT_TRUE(start_in_sync(a()));
  const std::size_t fetched = service().log().matching("GET", "/v1/files/{id}").size();
  service().faults().add(
      {.method = "GET", .path = "/v1/files/{id}", .instance = 0, .fault = {.delay = kPatience}});
  const fs::path read = scratch_.file("lu.txt");
  cloudfiles::testing::BackgroundProgram reader("exec cat " + quoted(a().root() / "lourd.txt") +
                                                " > " + quoted(read));
  ASSERT_TRUE(service().log().wait_for_matching("GET", "/v1/files/{id}", fetched + 1, kPatience));
  a().kill9();
  EXPECT_NE(reader.wait(), 0);
  EXPECT_EQ(fs::file_size(read), 0u) << "le lecteur a reçu des données";

  ASSERT_TRUE(start_in_sync(a()));
  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"lourd.txt", content}}));
}

// What the state database of a stopped client holds: its item rows, and whether a change-feed
// cursor is stored.
struct StoredListing {
  std::int64_t items = 0;
  bool cursor = false;
};
StoredListing stored_listing(const fs::path& db) {
  StoredListing stored;
  auto connection = sqlite::Connection::open(db, {.flags = SQLITE_OPEN_READWRITE});
  EXPECT_TRUE(connection) << connection.error().chain_text();
  if (!connection) return stored;
  const auto single = [&](std::string_view sql) -> std::optional<std::int64_t> {
    auto statement = connection->prepare(sql);
    EXPECT_TRUE(statement) << statement.error().chain_text();
    if (!statement) return std::nullopt;
    auto stepped = statement->step();
    EXPECT_TRUE(stepped) << stepped.error().chain_text();
    if (!stepped || !*stepped) return std::nullopt;
    auto value = statement->row().integer(0);
    EXPECT_TRUE(value) << value.error().chain_text();
    return value ? std::optional(*value) : std::nullopt;
  };
  stored.items = single("SELECT count(*) FROM items").value_or(-1);
  stored.cursor = single("SELECT count(*) FROM settings WHERE k = 'cursor'").value_or(0) > 0;
  return stored;
}

// (d) Just after the last page of its first listing was served, while the listing's transaction
// runs, on a drive of many items.
class LargeTree : public EndToEnd {
 protected:
  devservice::StoreSettings store_settings() const override { return {.tree_page_size = kPage}; }
  static constexpr std::size_t kPage = 200;
};

TEST_F(LargeTree, AKillDuringTheFirstListingLosesNothing) {
  constexpr std::size_t kTop = 20, kFolders = 1990, kFiles = 10;
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::string> top;
  for (std::size_t i = 0; i < kTop; ++i) top.push_back(b().mkdir(fmt::format("dossier {:02}", i)));
  {
    std::atomic<std::size_t> next{kTop};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&] {
        for (std::size_t i; (i = next.fetch_add(1)) < kFolders;) {
          auto made =
              drive::create_folder(b().drive(), top[i % kTop], fmt::format("sous {:04}", i));
          EXPECT_TRUE(made) << made.error().chain_text();
        }
      });
    }
  }
  Tree expected;
  const fs::path source = scratch_.file("contenu");
  for (std::size_t i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("fichier {}.txt", i);
    std::ofstream(source, std::ios::binary | std::ios::trunc) << "contenu " << name;
    auto sent = drive::send_file(b().drive(), {.parent_id = b().drive().root_folder_id(),
                                               .name = name,
                                               .path = source,
                                               .mime = "text/plain"});
    ASSERT_TRUE(sent) << sent.error().chain_text();
    expected[name] = "contenu " + name;
  }
  // As many pages as device B's own listing takes.
  const auto tree_pages = [&](std::size_t instance) {
    std::size_t pages = 0;
    for (const auto& entry : service().log().matching("GET", "/v1/tree")) {
      pages += entry.instance == instance;
    }
    return pages;
  };
  const auto stamp = [&](std::string_view what) {
    std::cout << what << " : "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - began)
                     .count()
              << " ms\n";
  };
  stamp("arbre semé");
  const std::size_t before = tree_pages(1);
  ASSERT_TRUE(drive::list_tree(b().drive()));
  const std::size_t pages = tree_pages(1) - before;
  ASSERT_GT(pages, 2u);

  const fs::path wal = a().folders().db.native() + "-wal";
  std::error_code none;
  ASSERT_TRUE(a().start());
  ASSERT_TRUE(wait_until([&] { return tree_pages(0) >= pages; }, kConvergence));
  const auto written = fs::file_size(wal, none);
  // The transaction writes into the log of the database: killed as soon as it grows (or, at the
  // latest, once the listing is done).
  std::optional<std::size_t> listed;
  const auto deadline = std::chrono::steady_clock::now() + kConvergence;
  while (fs::file_size(wal, none) == written && std::chrono::steady_clock::now() < deadline) {
    if ((listed = a().wait_for_line("journal arborescence", 0, 0ms))) break;
  }
  stamp("liste servie");
  a().kill9();
  stamp("tué");
  // The transaction stored all of the listing or nothing, whenever the kill came: it lasts about
  // as long as its commit, which a loaded machine may let end before the kill.
  const StoredListing stored = stored_listing(a().folders().db);
  if (stored.cursor) {
    std::cout << "la transaction a pris fin avant l'arrêt\n";
    // The root, every folder (the top ones among them) and every file.
    EXPECT_EQ(stored.items, static_cast<std::int64_t>(1 + kFolders + kFiles));
  } else {
    EXPECT_FALSE(listed);
    EXPECT_EQ(stored.items, 0);
  }

  ASSERT_TRUE(start_in_sync(a()));
  stamp("à jour");
  // A killed transaction stored nothing, not even a cursor: the tree was read anew.
  if (!stored.cursor) EXPECT_GT(tree_pages(0), pages);
  Tree tree;
  ASSERT_TRUE(converged(&tree));
  stamp("convergé");
  EXPECT_EQ(tree.size(), kFolders + kFiles);
  for (const auto& [name, content] : expected) EXPECT_EQ(tree[name], content) << name;
}

// 6. Deletions made while A is cut off wait in its database; A is stopped, a file is put into
// its folder while nothing is mounted, A starts again still cut off (its start-up fails), then
// the service comes back. The deletions reach the drive, what was deleted never comes back, not
// even for a moment, and the file put in meanwhile is sent.
TEST_F(EndToEnd, DeletionsMadeOfflineSurviveARestartAndReachTheDrive) {
  b().write("garder.txt", "gardé");
  b().write("effacer.txt", "effacé");
  b().mkdir("Dossier");
  b().write("Dossier/dedans.txt", "dedans");
  b().mkdir("Dossier/Sous");
  b().write("Dossier/Sous/profond.txt", "profond");
  ASSERT_TRUE(start_in_sync(a()));

  cut_off(0);
  local(a(), "rm effacer.txt && rm -r Dossier");
  ASSERT_GT(a().pending_deletions().value_or(0), 0);
  ASSERT_TRUE(a().stop());
  // A signs in again, as a session start must, and then reaches nothing.
  reconnect();
  cut_off(0, {.drop_connection = true}, std::nullopt,
          {{"POST", "/v1/auth/{step}"}, {"GET", "/v1/folders/{id}"}});
  {
    std::ofstream dropped(a().root() / "posé.txt", std::ios::binary);
    dropped << "posé hors connexion";
  }

  // Watches the deleted names from before the restart until the end.
  std::atomic<bool> watching{true};
  std::atomic<bool> seen{false};
  std::jthread watcher([&] {
    while (watching) {
      std::error_code ignored;
      if (fs::exists(a().root() / "effacer.txt", ignored) ||
          fs::exists(a().root() / "Dossier", ignored)) {
        seen = true;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  const std::size_t from = a().line_count();
  ASSERT_TRUE(a().start());
  ASSERT_TRUE(a().wait_for_line("journal démarrage : ", from, kConvergence)) << a().transcript();
  ASSERT_TRUE(a().wait_for_line("statut Offline", from, kConvergence)) << a().transcript();
  reconnect();

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  watching = false;
  watcher.join();
  EXPECT_FALSE(seen) << "un élément effacé est revenu";
  EXPECT_EQ(tree, (Tree{{"garder.txt", "gardé"}, {"posé.txt", "posé hors connexion"}}));
}

// 7. An editor's save through a backup: the file renamed to "x~", a new "x" written, the backup
// removed. The drive ends with one "x" holding the new bytes.
TEST_F(EndToEnd, ARenameToBackupSaveLeavesOneFile) {
  b().write("x", "ancien contenu");
  ASSERT_TRUE(start_in_sync(a()));

  local(a(), "mv x 'x~' && printf 'nouveau contenu' > x && rm 'x~'");

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"x", "nouveau contenu"}}));
}

// 7b. Changes of letter case alone, of a file and of a folder, are renames: the drive follows,
// and after a restart each item is there once, under its new name.
TEST_F(EndToEnd, LetterCaseRenamesSurviveARestart) {
  b().write("Readme.md", "lisez-moi");
  b().mkdir("Photos");
  b().write("Photos/a.jpg", "image a");
  ASSERT_TRUE(start_in_sync(a()));
  const auto file = b().find("Readme.md");
  ASSERT_TRUE(file && *file);

  local(a(), "mv Readme.md README.md && mv Photos PHOTOS");
  const Tree expected{{"README.md", "lisez-moi"}, {"PHOTOS", kDir}, {"PHOTOS/a.jpg", "image a"}};
  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, expected);

  ASSERT_TRUE(a().stop());
  ASSERT_TRUE(start_in_sync(a()));
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, expected);
  const auto renamed = b().find("README.md");
  ASSERT_TRUE(renamed && *renamed);
  EXPECT_EQ((*renamed)->id, (*file)->id) << "un autre élément";
  EXPECT_TRUE(service().log().matching("DELETE", "/v1/files/{id}").empty());

  // A new version from elsewhere reaches the one file.
  b().write("README.md", "lisez-moi v2");
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree,
            (Tree{{"README.md", "lisez-moi v2"}, {"PHOTOS", kDir}, {"PHOTOS/a.jpg", "image a"}}));
}

// 7c. Three local names that differ only in letter case: the drive ignores case, so two of them
// become conflict copies, each with one suffix.
TEST_F(EndToEnd, NamesDifferingOnlyInCaseGetOneSuffixEach) {
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "printf 'un' > café.txt");
  ASSERT_TRUE(wait_until(
      [&] {
        auto found = b().find("café.txt");
        return found && *found;
      },
      kConvergence));
  local(a(), "printf 'deux' > Café.txt && printf 'trois' > CAFÉ.TXT");

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  ASSERT_EQ(tree.size(), 3u) << ::testing::PrintToString(tree);
  EXPECT_EQ(tree["café.txt"], "un");
  std::multiset<std::string> contents;
  for (const auto& [name, content] : tree) {
    EXPECT_EQ(name.find("(conflit", name.find("(conflit") + 1), std::string::npos) << name;
    contents.insert(content);
  }
  EXPECT_EQ(contents, (std::multiset<std::string>{"un", "deux", "trois"}));
}

// 7d. An editor's save through a temporary name that was synchronised meanwhile: the drive keeps
// one item for the file, with the new content.
TEST_F(EndToEnd, ASaveThroughASynchronisedTemporaryKeepsTheItem) {
  b().write("rapport.docx", "version 1");
  ASSERT_TRUE(start_in_sync(a()));
  const auto before = b().find("rapport.docx");
  ASSERT_TRUE(before && *before);

  local(a(), "printf 'version 2, plus longue' > rapport.docx.new");
  ASSERT_TRUE(wait_until(
      [&] {
        auto found = b().find("rapport.docx.new");
        return found && *found;
      },
      kConvergence))
      << a().transcript();
  local(a(), "mv rapport.docx.new rapport.docx");

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"rapport.docx", "version 2, plus longue"}}));
  // Sent as the next version of the file, never as a deletion and a new file.
  for (const auto& request : service().log().matching("DELETE", "/v1/files/{id}")) {
    EXPECT_NE(request.target, "/v1/files/" + (*before)->id) << "le fichier enregistré a été effacé";
  }
  std::size_t versions = 0;
  for (const auto& commit : service().log().matching("POST", "/v1/uploads/{id}/commit")) {
    versions += commit.body.find("\"replaces\":\"" + (*before)->id + "\"") != std::string::npos;
  }
  EXPECT_EQ(versions, 1u);
}

// 7e. Moves into folders made a moment before, a file and a folder; a move while the service is
// out of reach fails with a network error and goes through once it is back.
TEST_F(EndToEnd, MovesIntoNewFoldersGoThrough) {
  b().write("rangé.txt", "rangé");
  b().mkdir("Dossier");
  b().write("Dossier/dedans.txt", "dedans");
  b().write("plus-tard.txt", "plus tard");
  ASSERT_TRUE(start_in_sync(a()));

  local(a(),
        "mkdir Nouveau && mv rangé.txt Nouveau/ && mkdir -p Autre/Sous && mv Dossier Autre/Sous/");
  cut_off(0);
  const auto refused = local(a(), "mkdir Hors && mv plus-tard.txt Hors/", /*may_fail=*/true);
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.output.find("Network is down"), std::string::npos) << refused.output;
  reconnect();
  local(a(), "mv plus-tard.txt Hors/");

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Nouveau", kDir},
                        {"Nouveau/rangé.txt", "rangé"},
                        {"Autre", kDir},
                        {"Autre/Sous", kDir},
                        {"Autre/Sous/Dossier", kDir},
                        {"Autre/Sous/Dossier/dedans.txt", "dedans"},
                        {"Hors", kDir},
                        {"Hors/plus-tard.txt", "plus tard"}}));
}

// 8. Two clients, each on its own API instance, edit together and converge on one tree.
TEST_F(EndToEnd, TwoClientsConvergeOnOneTree) {
  b().write("commun.txt", "commun");
  b().mkdir("Partagé");
  b().write("Partagé/à-déplacer.txt", "déplacé");
  b().write("à-supprimer.txt", "supprimé");
  Runner& other = add_client("B", 1);
  ASSERT_TRUE(start_in_sync(a()));
  ASSERT_TRUE(start_in_sync(other));

  local(a(), "printf 'de A' > a.txt && mkdir -p 'Dossier A' && printf 'a' > 'Dossier A/un.txt'");
  local(other,
        "printf 'de B' > b.txt && mv Partagé/à-déplacer.txt déplacé-par-B.txt && "
        "rm à-supprimer.txt && printf 'commun, revu par B' > commun.txt");

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"commun.txt", "commun, revu par B"},
                        {"Partagé", kDir},
                        {"déplacé-par-B.txt", "déplacé"},
                        {"a.txt", "de A"},
                        {"Dossier A", kDir},
                        {"Dossier A/un.txt", "a"},
                        {"b.txt", "de B"}}));
}

// Faults the agitation test found (agitation_test.cpp), each reproduced alone. The disabled ones
// fail with the engine as it is; their comment says what goes wrong.

// 9. A truncate of a cloud-only file, which the layer hydrates first, reaches the drive.
// (Agitation seed 2: the truncated size was recorded as synchronised, the file was never sent
// and its placeholder then failed to read: "Taille téléchargée incohérente".)
TEST_F(EndToEnd, ATruncateRightAfterAHydrationIsSent) {
  b().write("coupé.txt", "une ligne\nune autre ligne\n");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "truncate -s 10 coupé.txt");

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"coupé.txt", "une ligne\n"}}));
}

// 10. A folder moved here while a file in it was renamed elsewhere and then edited there.
// (Agitation seed 2, then alone.) The client used to keep a placeholder under the file's old
// name that failed to read and to move the folder back and forth between its old and new place
// for as long as it ran, on its own and on the drive.
TEST_F(EndToEnd, AFolderMovedHereWhileAFileInItChangesElsewhereMovesOnce) {
  b().mkdir("Classeur");
  b().mkdir("Rangement");
  b().write("Classeur/fiche.txt", "fiche v1");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "mv Classeur Classé");
  ASSERT_TRUE(wait_until([&] {
    auto found = b().find("Classé");
    return found && *found;
  }));
  b().rename("Classé/fiche.txt", "fiche-2.txt");
  local(a(), "mv Classé Rangement/");
  b().write("Rangement/Classé/fiche-2.txt", "fiche v2");

  Tree tree;
  ASSERT_TRUE(converged(&tree, 60s));
  EXPECT_EQ(tree, (Tree{{"Rangement", kDir},
                        {"Rangement/Classé", kDir},
                        {"Rangement/Classé/fiche-2.txt", "fiche v2"}}));
  EXPECT_EQ(service().log().matching("POST", "/v1/folders/{id}/move").size(), 1u);
}

// 11. A rename that changes only letter case. (Agitation with --letter-case 1, seed 1.)
// The rename used to never reach the drive, leaving the renamed file here alone.
TEST_F(EndToEnd, ALetterCaseRenameReachesTheDrive) {
  b().mkdir("Dossier");
  b().write("Dossier/notes.txt", "notes");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "mv Dossier/notes.txt Dossier/Notes.txt && mv Dossier DOSSIER");

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"DOSSIER", kDir}, {"DOSSIER/Notes.txt", "notes"}}));
}

// 12. `mkdir` then a move into the new folder at once. (Agitation, every seed that draws
// "mkdir-déplace".) The move used to fail with "Permission denied" ("dossier de destination
// inconnu") until the engine had made the folder on the drive.
TEST_F(EndToEnd, AMoveIntoAFolderJustMadeSucceeds) {
  b().write("rangé.txt", "rangé");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "mkdir Nouveau && mv rangé.txt Nouveau/");

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Nouveau", kDir}, {"Nouveau/rangé.txt", "rangé"}}));
}

// 13. An editor's save (a temporary renamed over the file) here while the file is renamed
// elsewhere, before this client heard of it. (Agitation seed 107, then alone.) The
// saved version replaces the remote item; the change feed then brings the item's rename, made
// before, and the client used to take the replaced item for a new one: a placeholder under the
// new name that never read ("Fichier introuvable", fetched again and again), on no drive.
TEST_F(EndToEnd, ASafeSaveHereWhileTheFileIsRenamedElsewhereLeavesReadableFiles) {
  b().write("texte.txt", "version d'origine\n");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "cat texte.txt > /dev/null");
  ASSERT_TRUE(converged());

  auto release = hold_change_feed(service());
  b().rename("texte.txt", "texte-renommé.txt");
  local(a(), "printf 'version enregistrée ici\\n' > texte.txt.tmp && mv texte.txt.tmp texte.txt");
  std::this_thread::sleep_for(1s);
  *release = true;
  service().faults().clear();

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  bool saved = false;
  for (const auto& [path, content] : tree) saved = saved || content == "version enregistrée ici\n";
  EXPECT_TRUE(saved) << ::testing::PrintToString(tree);
}

// 14. A file renamed elsewhere and then given a new version there, both before this client reads
// the change feed. (Agitation seeds 1000, 1004, 102, 111, 114, then alone.) The client used to
// keep a placeholder under the old name whose item was gone, that never read ("Fichier
// introuvable", fetched again and again), and never reported itself up to date.
TEST_F(EndToEnd, AFileRenamedThenEditedElsewhereArrivesOnceUnderItsNewName) {
  b().write("avant.txt", "version un\n");
  ASSERT_TRUE(start_in_sync(a()));

  auto release = hold_change_feed(service());
  b().rename("avant.txt", "après.txt");
  b().write("après.txt", "version deux\n");
  std::this_thread::sleep_for(1s);
  *release = true;
  service().faults().clear();

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"après.txt", "version deux\n"}}));
}

// 15. A folder made while the client is paused, the client killed, and the next start's walk
// unable to make the folder on the drive. (Agitation seed 108: the client was cut off just after
// its restart.) The walk logged the failure and nothing tried again: the folder and the file in
// it stayed here alone while the client reported itself up to date.
TEST_F(EndToEnd, AFolderTheStartCouldNotSendIsSentOnceTheServiceAnswers) {
  ASSERT_TRUE(start_in_sync(a()));
  ASSERT_TRUE(a().command("pause"));
  local(a(), "mkdir Nouveau && printf dedans > Nouveau/dedans.txt");
  a().kill9();

  service().faults().add({.method = "POST",
                          .path = "/v1/folders",
                          .instance = 0,
                          .times = std::nullopt,
                          .fault = {.drop_connection = true}});
  const std::size_t from = a().line_count();
  ASSERT_TRUE(a().start());
  ASSERT_TRUE(a().wait_for_line(
      [](std::string_view line) {
        return line.starts_with("journal ") && line.find("/Nouveau : ") != std::string_view::npos;
      },
      from, kConvergence))
      << a().transcript();
  // The start ends with its walk done; the service answers again only then.
  ASSERT_TRUE(a().wait_for_line("statut UpToDate", from, kConvergence)) << a().transcript();
  reconnect();

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Nouveau", kDir}, {"Nouveau/dedans.txt", "dedans"}}));
}

// 16. A file rewritten with as many bytes while its upload runs, its time kept within the same
// second (as programs that keep times do: cp -p, rsync, tar). (Agitation seed 406: a rewrite in
// place 0.4 s after the creation, during the upload.) The version sent and the rewrite had the
// same size and second: the rewrite was taken for the version sent, never uploaded, and stayed
// here alone.
TEST_F(EndToEnd, ARewriteOfTheSameSizeWithinTheSecondOfTheUploadIsSent) {
  ASSERT_TRUE(start_in_sync(a()));
  service().faults().add(
      {.method = "PUT", .path = "/v1/uploads/chunk", .instance = 0, .fault = {.delay = 2s}});
  local(a(), "printf 'version un' > fiche.txt && touch -m -d @1700000000.1 fiche.txt");
  ASSERT_TRUE(service().log().wait_for_matching("PUT", "/v1/uploads/chunk", 1, kPatience));
  local(a(), "printf 'version 2!' > fiche.txt && touch -m -d @1700000000.7 fiche.txt");

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"fiche.txt", "version 2!"}}));
}

// 17. A file made elsewhere, given a new version there and moved into a folder made there, all
// before this client reads the change feed, first at a start after a kill and then while it
// runs. (Agitation seed 866991.) The client used to put the new version at the file's first
// place as well as in the new folder: a second file of the same item, here alone, that the
// client never sent nor removed.
TEST_F(EndToEnd, AFileMadeThenMovedElsewhereArrivesOnceAtItsPlace) {
  b().mkdir("Dossier");
  ASSERT_TRUE(start_in_sync(a()));
  const auto made_then_moved = [&](const std::string& name, const std::string& folder) {
    b().write("Dossier/" + name, "version un\n");
    b().write("Dossier/" + name, "version deux\n");
    b().mkdir("Dossier/" + folder);
    b().move("Dossier/" + name, "Dossier/" + folder);
  };

  a().kill9();
  made_then_moved("fiche.txt", "Rangé");
  ASSERT_TRUE(a().start());
  ASSERT_TRUE(converged());

  auto release = hold_change_feed(service());
  made_then_moved("note.txt", "Classé");
  std::this_thread::sleep_for(1s);
  *release = true;
  service().faults().clear();

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Dossier", kDir},
                        {"Dossier/Rangé", kDir},
                        {"Dossier/Rangé/fiche.txt", "version deux\n"},
                        {"Dossier/Classé", kDir},
                        {"Dossier/Classé/note.txt", "version deux\n"}}));
}

// 18. A file renamed here while the engine applies a new default rule to the folder holding it.
// (Agitation seed 866986.) The rule's walk read the folder's rows before the rename and made a
// placeholder under the old name as well, a second file of the item that was here alone.
TEST_F(EndToEnd, AFileRenamedWhileARuleIsAppliedIsHereOnce) {
  Tree expected;
  for (int i = 0; i < 120; ++i) {
    const std::string name = fmt::format("f{:03}.txt", i);
    b().write(name, name);
    expected[name] = name;
  }
  b().write("zz.txt", "renommé pendant la règle");
  ASSERT_TRUE(start_in_sync(a()));
  ASSERT_TRUE(a().command("règle-par-défaut local"));
  local(a(), "mv zz.txt zz-renommé.txt");
  expected["zz-renommé.txt"] = "renommé pendant la règle";

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, expected);
}

// 19. A file made in a folder that is then renamed before the file was sent. (Agitation seed
// 866995: a conflict copy kept aside in a folder renamed while paused.) The file's event named
// the folder's old name, and the renamed folder's own event sent nothing of what it held: the
// file stayed here alone until the next start.
TEST_F(EndToEnd, AFileMadeInAFolderRenamedBeforeItWasSentIsSent) {
  b().mkdir("Classeur");
  ASSERT_TRUE(start_in_sync(a()));
  ASSERT_TRUE(a().command("pause"));
  local(a(), "printf 'pas encore envoyé\\n' > Classeur/fiche.txt && mv Classeur Rangé");
  ASSERT_TRUE(a().command("reprise"));

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Rangé", kDir}, {"Rangé/fiche.txt", "pas encore envoyé\n"}}));
}

// 20. A file moved elsewhere into a folder made there, then given a new version there, before
// this client reads the change feed. (Agitation seed 776161.) The new folder's refresh made the
// new version in it, the move then found its target taken, and the file stayed at its old
// place as well, a placeholder of the replaced version that never read.
TEST_F(EndToEnd, AFileMovedIntoANewFolderThenEditedElsewhereArrivesOnce) {
  b().mkdir("Dossier");
  b().write("Dossier/fiche.txt", "version un\n");
  ASSERT_TRUE(start_in_sync(a()));

  auto release = hold_change_feed(service());
  b().mkdir("Dossier/Rangé");
  b().move("Dossier/fiche.txt", "Dossier/Rangé");
  b().write("Dossier/Rangé/fiche.txt", "version deux\n");
  std::this_thread::sleep_for(1s);
  *release = true;
  service().faults().clear();

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Dossier", kDir},
                        {"Dossier/Rangé", kDir},
                        {"Dossier/Rangé/fiche.txt", "version deux\n"}}));
}

// 21. A new version sent elsewhere under another name than the file had (a program that read
// the file before its rename), then one sent here. (Agitation seed 630010.) Renaming the
// placeholder, which still carried the replaced version's id, was refused as the user's own
// rename of an unknown item, and the placeholder stayed under the old name, unreadable.
TEST_F(EndToEnd, ANewVersionSentElsewhereUnderAnotherNameMovesThePlaceholder) {
  b().write("avant.txt", "version un\n");
  ASSERT_TRUE(start_in_sync(a()));
  const auto replaced = b().find("avant.txt");
  ASSERT_TRUE(replaced && *replaced);
  const fs::path source = scratch_.file("contenu");
  std::ofstream(source, std::ios::binary) << "version deux\n";
  auto sent = drive::send_file(b().drive(), {.parent_id = b().drive().root_folder_id(),
                                             .name = "après.txt",
                                             .path = source,
                                             .mime = "text/plain",
                                             .replaces = (*replaced)->id});
  ASSERT_TRUE(sent) << sent.error().chain_text();

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"après.txt", "version deux\n"}}));
}

// 22. Files rewritten here in place, their size kept, within the second their synced copy is
// dated to: one fetched from the drive (a hydrated file carries its version's second on the
// service), one written here and sent. (Agitation seed 100: a file rewritten right after its
// fetch, in the second B's new version was made.) The edits were marked in sync unsent, since
// the synced pair holds the size and the second alone, and were lost when the files were freed.
// The pause makes the edit and its time one change for the engine; `touch` stands for a program
// that writes within that second.
TEST_F(EndToEnd, AnEditKeepingTheSizeWithinTheSyncedSecondIsSent) {
  const std::uint64_t second = service().clock().now();
  service().clock().set(second);  // the version B writes is dated to this second
  b().write("reçu.txt", "version du drive\n");
  service().clock().use_system();
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "printf 'écrit ici\\n' > envoyé.txt");
  ASSERT_TRUE(converged());

  ASSERT_TRUE(a().command("pause"));
  local(a(),
        fmt::format("printf 'version de A ici\\n' | dd of=reçu.txt conv=notrunc status=none && "
                    "touch -m -d @{}.5 reçu.txt && "
                    "t=$(stat -c %Y envoyé.txt) && "
                    "printf 'écrit là\\n' | dd of=envoyé.txt conv=notrunc status=none && "
                    "touch -m -d @$t.5 envoyé.txt",
                    second));
  ASSERT_TRUE(a().command("reprise"));

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"envoyé.txt", "écrit là\n"}, {"reçu.txt", "version de A ici\n"}}));
}

// 23. A new file renamed and moved into a folder made for it while its upload runs, before the
// service answers the commit. (Agitation seed 111: `mkdir` then a move 0.3 s after the file was
// made.) The item was made under the old name, which no longer held the file; the moved file was
// then sent as a second item, and the first came back here as a placeholder: one file in two.
TEST_F(EndToEnd, ANewFileMovedWhileItIsSentArrivesOnceAtItsNewPlace) {
  ASSERT_TRUE(start_in_sync(a()));
  const auto release = hold_next_commit(service());
  local(a(), "printf 'rangé en route' > nouveau.txt");
  ASSERT_TRUE(service().log().wait_for_matching("POST", "/v1/uploads/{id}/commit", 1, kPatience));
  local(a(), "mkdir Rangement && mv nouveau.txt Rangement/rangé.txt");
  *release = true;

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Rangement", kDir}, {"Rangement/rangé.txt", "rangé en route"}}));
  EXPECT_EQ(service().log().matching("POST", "/v1/uploads/{id}/commit").size(), 1u)
      << "envoyé deux fois";
}

// 24. A file removed, carried by its folder's rename, or renamed while the drive refuses the
// rename, while its first upload runs. The removed file's item stayed on the drive under the
// name the file had and came back here; a refused move of the item left it there beside the
// file, which was then sent as a second item.
TEST_F(EndToEnd, AFileRemovedOrMovedWhileItIsFirstSentEndsOnceAsItIsHere) {
  struct Case {
    std::string during;  // run while the upload of "Classeur/fiche.txt" is held
    bool move_refused = false;
    Tree expected;
  };
  const Case cases[] = {
      {"rm Classeur/fiche.txt", false, {{"Classeur", kDir}}},
      {"mv Classeur Rangé", false, {{"Rangé", kDir}, {"Rangé/fiche.txt", "premier envoi\n"}}},
      {"mv Classeur/fiche.txt Classeur/note.txt",
       true,
       {{"Classeur", kDir}, {"Classeur/note.txt", "premier envoi\n"}}},
  };
  ASSERT_TRUE(start_in_sync(a()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.during);
    local(a(), "mkdir Classeur");
    ASSERT_TRUE(converged());
    const std::size_t sent = service().log().matching("PUT", "/v1/uploads/chunk").size();
    auto release = std::make_shared<std::atomic<bool>>(false);
    service().faults().add({.method = "PUT",
                            .path = "/v1/uploads/chunk",
                            .instance = 0,
                            .fault = {.until_released = release}});
    local(a(), "printf 'premier envoi\\n' > Classeur/fiche.txt");
    ASSERT_TRUE(service().log().wait_for_matching("PUT", "/v1/uploads/chunk", sent + 1, kPatience));
    local(a(), c.during);
    if (c.move_refused) {
      service().faults().add({.method = "PATCH",
                              .path = "/v1/files/{id}",
                              .instance = 0,
                              .fault = {.status = 403, .code = "FORBIDDEN"}});
    }
    *release = true;

    Tree tree;
    ASSERT_TRUE(converged(&tree));
    EXPECT_EQ(tree, c.expected);
    local(a(), "rm -rf -- *");
    ASSERT_TRUE(converged());
  }
}

// 25. A file renamed here while its new version is sent. The rename reached the drive at once;
// the new version, committed under the name it was read from, then took the old name back, and
// the file ended as a conflict copy beside it.
TEST_F(EndToEnd, AFileRenamedWhileItsNewVersionIsSentKeepsItsNewName) {
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "printf 'version un\\n' > avant.txt");
  ASSERT_TRUE(converged());
  const std::size_t sent = service().log().matching("PUT", "/v1/uploads/chunk").size();
  auto release = std::make_shared<std::atomic<bool>>(false);
  service().faults().add({.method = "PUT",
                          .path = "/v1/uploads/chunk",
                          .instance = 0,
                          .fault = {.until_released = release}});
  local(a(), "printf 'version deux\\n' >> avant.txt");
  ASSERT_TRUE(service().log().wait_for_matching("PUT", "/v1/uploads/chunk", sent + 1, kPatience));
  local(a(), "mv avant.txt après.txt");
  *release = true;

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"après.txt", "version un\nversion deux\n"}}));
}

// 26. Files and folders renamed and moved while the client is not running, after a clean stop
// and after a kill. (Agitation seed 700035: a file moved into a new folder while the client was
// down.) Nothing told the service: the start's walk found the moved file in sync under its
// identity, the folder was made on the drive, and the file was put back at the place the
// database held, downloaded there, with the moved one here alone. Each is the same item at its
// new place, nothing deleted.
TEST_F(EndToEnd, WhatIsMovedWhileTheClientIsDownIsMovedOnTheDrive) {
  b().mkdir("Dossier");
  b().write("Dossier/dedans.txt", "dedans");
  b().write("note.txt", "note");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(),
        "printf 'fiche' > fiche.txt && printf 'carte' > carte.txt && cat note.txt "
        "Dossier/dedans.txt > /dev/null");
  ASSERT_TRUE(converged());
  std::map<std::string, std::string> ids;
  for (const char* path : {"Dossier", "note.txt", "fiche.txt", "carte.txt"}) {
    const auto found = b().find(path);
    ASSERT_TRUE(found && *found) << path;
    ids[path] = (*found)->id;
  }

  ASSERT_TRUE(a().stop());
  local(a(),
        "mkdir Rangé && mv fiche.txt Rangé/ && mv Dossier Classeur && "
        "mv note.txt note-renommée.txt");
  ASSERT_TRUE(a().start());
  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Classeur", kDir},
                        {"Classeur/dedans.txt", "dedans"},
                        {"Rangé", kDir},
                        {"Rangé/fiche.txt", "fiche"},
                        {"carte.txt", "carte"},
                        {"note-renommée.txt", "note"}}));

  a().kill9();
  local(a(), "mv carte.txt Classeur/ && mv Rangé/fiche.txt fiche.txt");
  ASSERT_TRUE(a().start());
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Classeur", kDir},
                        {"Classeur/carte.txt", "carte"},
                        {"Classeur/dedans.txt", "dedans"},
                        {"Rangé", kDir},
                        {"fiche.txt", "fiche"},
                        {"note-renommée.txt", "note"}}));
  const std::map<std::string, std::string> now_at = {{"Dossier", "Classeur"},
                                                     {"note.txt", "note-renommée.txt"},
                                                     {"fiche.txt", "fiche.txt"},
                                                     {"carte.txt", "Classeur/carte.txt"}};
  for (const auto& [before, after] : now_at) {
    const auto found = b().find(after);
    ASSERT_TRUE(found && *found) << after;
    EXPECT_EQ((*found)->id, ids[before]) << after << " : un autre élément";
  }
  EXPECT_TRUE(service().log().matching("DELETE", "/v1/files/{id}").empty());
  EXPECT_TRUE(service().log().matching("DELETE", "/v1/folders/{id}").empty());
}

// 27. A client killed after its database took a change batch and before the batch's local
// steps were made: a rename, a deletion and a new version made elsewhere. (Agitation seed
// 700016: B killed during its start, just after the change feed was read.) The batch's cursor
// was stored with it, so nothing brought the steps again: the renamed file stayed here under
// its old name too, and the placeholders of the deleted file and of the replaced version never
// read again ("Fichier introuvable"). The database is put in the state the kill left.
TEST_F(EndToEnd, ChangesTheDatabaseTookBeforeAKillAreMadeHereAtTheStart) {
  b().write("avant.txt", "renommé ailleurs");
  b().write("effacé.txt", "effacé ailleurs");
  b().write("version.txt", "v1");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "cat avant.txt > /dev/null");  // one of them here in full
  std::map<std::string, std::string> ids;
  for (const char* path : {"avant.txt", "effacé.txt", "version.txt"}) {
    const auto found = b().find(path);
    ASSERT_TRUE(found && *found) << path;
    ids[path] = (*found)->id;
  }

  a().kill9();
  b().rename("avant.txt", "après.txt");
  b().remove("effacé.txt");
  const std::string version = b().write("version.txt", "v2, plus longue");
  {
    auto db = sqlite::Connection::open(a().folders().db, {.flags = SQLITE_OPEN_READWRITE});
    ASSERT_TRUE(db) << db.error().chain_text();
    for (const auto& sql :
         {fmt::format("UPDATE items SET name = 'après.txt' WHERE id = '{}'", ids["avant.txt"]),
          fmt::format("DELETE FROM items WHERE id = '{}'", ids["effacé.txt"]),
          fmt::format("UPDATE items SET id = '{}', size = 15, synced_size = "
                      "NULL, synced_mtime = NULL WHERE id = '{}'",
                      version, ids["version.txt"])}) {
      auto done = db->execute_batch(sql);
      ASSERT_TRUE(done) << done.error().chain_text();
    }
  }
  ASSERT_TRUE(a().start());

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"après.txt", "renommé ailleurs"}, {"version.txt", "v2, plus longue"}}));
}

// 28. A folder removed here while the other side moves a file into it, the change feed read
// only after the removal reached the service. (Agitation seed 720004.) The removal took the
// file with the folder on the drive; here the file stayed at its old place as a placeholder
// of nothing, which never read ("Fichier introuvable").
TEST_F(EndToEnd, AFileMovedElsewhereIntoAFolderRemovedHereGoesWithIt) {
  b().mkdir("Dossier");
  b().write("fiche.txt", "fiche");
  b().write("garder.txt", "gardé");
  ASSERT_TRUE(start_in_sync(a()));
  auto release = hold_change_feed(service());
  b().move("fiche.txt", "Dossier");
  local(a(), "rm -r Dossier");
  *release = true;
  service().faults().clear();

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"garder.txt", "gardé"}}));
}

// 29. A new file renamed in letter case while its upload runs, then saved through a temporary
// renamed over the new name, all before the commit is answered. (Agitation seed 730020.) The
// file sent is gone by then; its last name holds its next version.
TEST_F(EndToEnd, ANewFileRenamedInLetterCaseThenSavedWhileItIsSentKeepsOneItem) {
  ASSERT_TRUE(start_in_sync(a()));
  const auto release = hold_next_commit(service());
  local(a(), "printf 'casse en route' > nouveau.txt");
  ASSERT_TRUE(service().log().wait_for_matching("POST", "/v1/uploads/{id}/commit", 1, kPatience));
  local(a(), "mv nouveau.txt Nouveau.txt && printf 'enregistré' > .tmp && mv .tmp Nouveau.txt");
  *release = true;

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Nouveau.txt", "enregistré"}}));
  EXPECT_EQ(service().log().matching("POST", "/v1/uploads").size(), 2u)
      << "une seconde version, pas un second élément";
}

// 30. A new file renamed while the answer to its commit is lost: the service took the commit,
// then the connection dropped. (Agitation seed 732008.) The client took the upload for failed;
// the renamed file was sent again as a second item, and the first came back under the old name.
TEST_F(EndToEnd, ANewFileRenamedWhileTheAnswerToItsCommitIsLostArrivesOnce) {
  ASSERT_TRUE(start_in_sync(a()));
  service().faults().add({.method = "POST",
                          .path = "/v1/uploads/{id}/commit",
                          .instance = 0,
                          .times = 1,
                          .fault = {.delay = 2s, .drop_connection = true, .after_route = true}});
  local(a(), "printf 'validé, réponse perdue' > nouveau.txt");
  ASSERT_TRUE(service().log().wait_for_matching("POST", "/v1/uploads/{id}/commit", 1, kPatience));
  local(a(), "mv nouveau.txt renommé.txt");

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"renommé.txt", "validé, réponse perdue"}}));
}

// 31. Cloud-only files moved while the client is down: after a kill (the stand-in the dead mount
// left) and after a clean stop (the link the stop leaves). A rename changes the change time
// alone, which the layer's start took for no change: the file stayed in sync, the start's walk
// passed it over, and the database's place won, the user's move undone.
TEST_F(EndToEnd, ACloudOnlyFileMovedWhileTheClientIsDownIsMovedOnTheDrive) {
  b().write("brume.txt", "brume");
  b().write("nuage.txt", "nuage");
  ASSERT_TRUE(start_in_sync(a()));
  std::map<std::string, std::string> ids;
  for (const char* path : {"brume.txt", "nuage.txt"}) {
    const auto found = b().find(path);
    ASSERT_TRUE(found && *found) << path;
    ids[path] = (*found)->id;
  }
  const auto moved_to = [&](const std::string& path, const std::string& before) {
    return wait_until([&] {
      const auto found = b().find(path);
      return found && *found && (*found)->id == ids[before];
    });
  };

  // A person's move comes well after the layer's last write of the file's state (kept within
  // 50 ms of the change time it leaves), and after the stop's own rename of the link into place.
  a().kill9();
  local(a(), "sleep 0.1 && mv brume.txt brume-rangée.txt");
  ASSERT_TRUE(a().start());
  EXPECT_TRUE(moved_to("brume-rangée.txt", "brume.txt"));

  ASSERT_TRUE(a().stop());
  ASSERT_TRUE(fs::is_symlink(a().root() / "nuage.txt"));
  local(a(), "sleep 0.1 && mkdir Rangé && mv nuage.txt Rangé/");
  ASSERT_TRUE(a().start());
  EXPECT_TRUE(moved_to("Rangé/nuage.txt", "nuage.txt"));

  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree,
            (Tree{{"Rangé", kDir}, {"Rangé/nuage.txt", "nuage"}, {"brume-rangée.txt", "brume"}}));
  EXPECT_TRUE(service().log().matching("DELETE", "/v1/files/{id}").empty());
}

// 32. Folders renamed while the client is down, one in letter case only, while the other side
// makes a file and a folder in one, renames a file in it and removes another, and writes a file
// in the other (agitation seeds 810016 and 800147). The start reads the change feed before its
// walk follows the renames: the batch's steps named the folders' old names, which were made
// again beside the renamed folders with what came in them, and the renamed ones kept the old
// file and the removed one.
TEST_F(EndToEnd, WhatComesIntoAFolderRenamedWhileTheClientIsDownGoesIntoIt) {
  b().mkdir("Dossier");
  b().write("Dossier/garde.txt", "garde");
  b().write("Dossier/avant.txt", "avant");
  b().write("Dossier/parti.txt", "parti");
  b().mkdir("Ancien");
  b().write("Ancien/vieux.txt", "vieux");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "cat Dossier/garde.txt > /dev/null");  // one of them here in full
  ASSERT_TRUE(converged());
  std::map<std::string, std::string> ids;
  for (const char* path : {"Dossier", "Ancien"}) {
    const auto found = b().find(path);
    ASSERT_TRUE(found && *found) << path;
    ids[path] = (*found)->id;
  }

  a().kill9();
  local(a(), "mv Dossier dossier && mv Ancien Nouveau");
  b().write("Dossier/neuf.txt", "neuf");
  b().mkdir("Dossier/Sous");
  b().rename("Dossier/avant.txt", "après.txt");
  b().remove("Dossier/parti.txt");
  b().write("Ancien/neuf.txt", "neuf aussi");
  ASSERT_TRUE(a().start());
  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Nouveau", kDir},
                        {"Nouveau/neuf.txt", "neuf aussi"},
                        {"Nouveau/vieux.txt", "vieux"},
                        {"dossier", kDir},
                        {"dossier/Sous", kDir},
                        {"dossier/après.txt", "avant"},
                        {"dossier/garde.txt", "garde"},
                        {"dossier/neuf.txt", "neuf"}}));
  for (const auto& [before, after] :
       std::map<std::string, std::string>{{"Dossier", "dossier"}, {"Ancien", "Nouveau"}}) {
    const auto found = b().find(after);
    ASSERT_TRUE(found && *found) << after;
    EXPECT_EQ((*found)->id, ids[before]) << after << " : un autre élément";
  }
  EXPECT_TRUE(service().log().matching("DELETE", "/v1/folders/{id}").empty());
}

// 33. A folder moved here while the client is down, while the other side moves it elsewhere and
// the client's database took that move just before a kill, its local step not made. Both look
// alike at the start: the place here wins, the folder is moved there on the drive with all it
// holds, and it is nowhere twice.
TEST_F(EndToEnd, AFolderMovedWhileDownAndElsewhereBeforeAKillEndsOnceWhereItIsHere) {
  b().mkdir("Ici");
  b().mkdir("Là");
  b().mkdir("Classeur");
  b().mkdir("Classeur/Sous");
  b().write("Classeur/lu.txt", "lu ici");
  b().write("Classeur/Sous/nuage.txt", "nuage");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "cat Classeur/lu.txt > /dev/null");
  std::map<std::string, std::string> ids;
  for (const char* path : {"Là", "Classeur"}) {
    const auto found = b().find(path);
    ASSERT_TRUE(found && *found) << path;
    ids[path] = (*found)->id;
  }

  a().kill9();
  b().move("Classeur", "Là");
  {
    auto db = sqlite::Connection::open(a().folders().db, {.flags = SQLITE_OPEN_READWRITE});
    ASSERT_TRUE(db) << db.error().chain_text();
    auto done = db->execute_batch(fmt::format("UPDATE items SET parent_id = '{}' WHERE id = '{}'",
                                              ids["Là"], ids["Classeur"]));
    ASSERT_TRUE(done) << done.error().chain_text();
  }
  local(a(), "mv Classeur Ici/");
  ASSERT_TRUE(a().start());
  Tree tree;
  ASSERT_TRUE(converged(&tree));
  EXPECT_EQ(tree, (Tree{{"Ici", kDir},
                        {"Ici/Classeur", kDir},
                        {"Ici/Classeur/Sous", kDir},
                        {"Ici/Classeur/Sous/nuage.txt", "nuage"},
                        {"Ici/Classeur/lu.txt", "lu ici"},
                        {"Là", kDir}}));
  const auto found = b().find("Ici/Classeur");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, ids["Classeur"]);
  EXPECT_TRUE(service().log().matching("DELETE", "/v1/files/{id}").empty());
  EXPECT_TRUE(service().log().matching("DELETE", "/v1/folders/{id}").empty());
}

// The client killed -9: its guard leaves the folder as a clean stop does, every file on this
// computer readable and no cloud-only file a program could read as zeros or write through.
TEST_F(EndToEnd, AKilledClientLeavesNoCloudOnlyFileReadableAndLosesNothing) {
  b().write("nuage.txt", "dans le nuage");
  b().mkdir("Dossier");
  b().write("Dossier/loin.txt", "loin, dans le nuage");
  b().write("lu.txt", "lu une fois");
  b().write("épinglé.txt", "toujours ici");
  ASSERT_TRUE(start_in_sync(a()));
  ASSERT_TRUE(a().command("règle local épinglé.txt"));
  local(a(), "cat lu.txt > /dev/null && printf 'à moi' > mien.txt");
  const auto hydrated = [&](const char* name) {
    std::string state(64, '\0');
    const ssize_t n = ::getxattr((a().root() / name).c_str(), "user.cloudfiles.state", state.data(),
                                 state.size());
    return n > 0 && state.starts_with("hydrated");
  };
  ASSERT_TRUE(wait_until([&] {
    const auto sent = b().find("mien.txt");
    return hydrated("épinglé.txt") && sent && *sent;
  }));

  a().kill9();  // returns once the guard ended
  for (const char* name : {"nuage.txt", "Dossier/loin.txt"}) {
    SCOPED_TRACE(name);
    const fs::path path = a().root() / name;
    EXPECT_TRUE(fs::is_symlink(path));
    for (int flags : {O_RDONLY, O_WRONLY | O_CREAT}) {
      errno = 0;
      EXPECT_EQ(::open(path.c_str(), flags | O_CLOEXEC, 0644), -1) << flags;
      EXPECT_EQ(errno, ENOTDIR) << flags;
    }
  }
  for (const auto& [name, content] : std::map<std::string, std::string>{
           {"lu.txt", "lu une fois"}, {"épinglé.txt", "toujours ici"}, {"mien.txt", "à moi"}}) {
    SCOPED_TRACE(name);
    std::ifstream in(a().root() / name, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
    const int fd = ::open((a().root() / name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
  }

  ASSERT_TRUE(a().start());
  Tree tree;
  ASSERT_TRUE(converged(&tree));  // every file read through the mount, the cloud-only ones too
  EXPECT_EQ(tree, (Tree{{"Dossier", kDir},
                        {"Dossier/loin.txt", "loin, dans le nuage"},
                        {"lu.txt", "lu une fois"},
                        {"mien.txt", "à moi"},
                        {"nuage.txt", "dans le nuage"},
                        {"épinglé.txt", "toujours ici"}}));
  EXPECT_TRUE(service().log().matching("DELETE", "/v1/files/{id}").empty());
}

// 34. A folder moved, renamed or removed here while the client applies a batch of the change
// feed that changes what the folder holds. (Agitation seeds 800192 and 800182: a folder moved
// into another one, or renamed in letter case, here while a new version of a file in it and a
// new folder in it arrived.) The batch's steps named the places the database gave when the batch
// was taken: the client made the folder again under its old name, with placeholders of what the
// batch brought, while the file carried by the rename kept the replaced version, which never
// read ("Fichier introuvable"). A file moved elsewhere into a folder removed here was moved into
// a folder made again under that name, which then went to the drive as a new one, with the file
// here alone as a placeholder of an item the removal took (that case failed 1 run in 2). An
// earlier step of the batch that asks the service something (a file edited here and not yet
// sent, whose new version elsewhere is compared with it) holds the batch while the folder goes.
// A removal whose deletion the service could not take at once is queued: the batch still makes
// what it brings into the folder, so that the replay finds it and spares the folder, instead of
// deleting on the service a file nobody here has seen.
TEST_F(EndToEnd, AFolderMovedOrRemovedWhileABatchChangesItsContentKeepsItsPlace) {
  const auto new_content = [&] {
    b().write("Classeur/fiche.txt", "fiche v2");
    b().write("Classeur/nouvelle.txt", "nouvelle");
    b().mkdir("Classeur/Sous");
  };
  struct Case {
    std::string during;  // run while the batch is held between its steps
    std::function<void()> elsewhere;
    Tree expected;               // besides the edited file and its conflict copy
    bool deletion_busy = false;  // the folder's deletion refused once, so queued
  };
  const Case cases[] = {
      {"mv Classeur Rangement/",
       new_content,
       {{"Rangement", kDir},
        {"Rangement/Classeur", kDir},
        {"Rangement/Classeur/fiche.txt", "fiche v2"},
        {"Rangement/Classeur/nouvelle.txt", "nouvelle"},
        {"Rangement/Classeur/Sous", kDir},
        {"posé.txt", "posé"}}},
      {"mv Classeur CLASSEUR",
       new_content,
       {{"Rangement", kDir},
        {"CLASSEUR", kDir},
        {"CLASSEUR/fiche.txt", "fiche v2"},
        {"CLASSEUR/nouvelle.txt", "nouvelle"},
        {"CLASSEUR/Sous", kDir},
        {"posé.txt", "posé"}}},
      {"rm -r Classeur", [&] { b().move("posé.txt", "Classeur"); }, {{"Rangement", kDir}}},
      {"rm -r Classeur",
       [&] { b().write("Classeur/nouvelle.txt", "nouvelle"); },
       {{"Rangement", kDir},
        {"Classeur", kDir},
        {"Classeur/nouvelle.txt", "nouvelle"},
        {"posé.txt", "posé"}},
       true},
  };
  b().write("brouillon.txt", "brouillon v1\n");
  ASSERT_TRUE(start_in_sync(a()));
  const auto requests_on_a = [&](std::string_view method, std::string_view path) {
    std::size_t count = 0;
    for (const auto& entry : service().log().matching(method, path)) count += entry.instance == 0;
    return count;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.during);
    b().mkdir("Classeur");
    b().mkdir("Rangement");
    b().write("Classeur/fiche.txt", "fiche v1");
    b().write("posé.txt", "posé");
    local(a(), "cat brouillon.txt > /dev/null");
    ASSERT_TRUE(converged());

    // The edit stays unsent: its upload is refused.
    service().faults().add({.method = "POST",
                            .path = "/v1/uploads",
                            .instance = 0,
                            .times = std::nullopt,
                            .fault = {.status = 403, .code = "FORBIDDEN"}});
    const std::size_t from = a().line_count();
    local(a(), "printf 'ajout ici\\n' >> brouillon.txt");
    ASSERT_TRUE(push_failed(a(), "brouillon.txt", from)) << a().transcript();

    auto feed = hold_change_feed(service());
    b().write("brouillon.txt", "brouillon v2\n");
    c.elsewhere();
    const std::size_t looked_up = requests_on_a("GET", "/v1/files/{id}");
    auto compared = std::make_shared<std::atomic<bool>>(false);
    service().faults().add({.method = "GET",
                            .path = "/v1/files/{id}",
                            .instance = 0,
                            .times = 1,
                            .fault = {.until_released = compared}});
    *feed = true;
    ASSERT_TRUE(wait_until([&] { return requests_on_a("GET", "/v1/files/{id}") > looked_up; },
                           kConvergence))
        << a().transcript();
    if (c.deletion_busy) {
      service().faults().add(
          {.method = "DELETE",
           .path = "/v1/folders/{id}",
           .instance = 0,
           .times = 1,
           .fault = {.status = 503, .code = "STORAGE_BUSY", .message = "Base occupée"}});
    }
    local(a(), c.during);
    *compared = true;
    service().faults().clear();

    Tree tree;
    ASSERT_TRUE(converged(&tree));
    Tree expected = c.expected;
    expected["brouillon.txt"] = "brouillon v2\n";
    expected["brouillon (conflit).txt"] = "brouillon v1\najout ici\n";
    EXPECT_EQ(tree, expected);
    local(a(), "rm -rf -- * && printf 'brouillon v1\\n' > brouillon.txt");
    ASSERT_TRUE(converged());
  }
}

// 35. A folder renamed while the client is down after a kill, while the other side changes
// what it holds. (Agitation seed 800182: a rename in letter case.) The start's first batch
// named the folder's old place: the client made it again there, with the new folder and the new
// version in it, and the start's walk then moved the renamed one on the drive, so the old name
// stayed here alone with a placeholder of a version replaced later, which never read.
TEST_F(EndToEnd, AFolderRenamedWhileTheClientIsDownKeepsWhatTheOtherSideAddedMeanwhile) {
  ASSERT_TRUE(start_in_sync(a()));
  for (const char* renamed : {"Rangé", "CLASSEUR"}) {
    SCOPED_TRACE(renamed);
    b().mkdir("Classeur");
    b().write("Classeur/fiche.txt", "fiche v1");
    ASSERT_TRUE(converged());
    a().kill9();
    b().write("Classeur/fiche.txt", "fiche v2");
    b().mkdir("Classeur/Sous");
    local(a(), fmt::format("sleep 0.1 && mv Classeur {}", renamed));
    ASSERT_TRUE(a().start());

    Tree tree;
    ASSERT_TRUE(converged(&tree));
    const std::string folder(renamed);
    EXPECT_EQ(
        tree,
        (Tree{{folder, kDir}, {folder + "/fiche.txt", "fiche v2"}, {folder + "/Sous", kDir}}));
    local(a(), "rm -rf -- *");
    ASSERT_TRUE(converged());
  }
}

// 36. A new file renamed here before the service answers its commit, while the other side
// writes a new version of the item it has just seen, or while the service is too busy to take
// the move at once. (Agitation seed 810026: the commit's answer held, an append from the other
// client, a rename, and a busy service.) The move of the item failed, the item was deleted (or
// its deletion queued) and the renamed file sent again as a new item, while a newer version came
// back under the old name: one file in two. The item itself follows the rename: moved once the
// service takes it, its newer version in its place.
TEST_F(EndToEnd, ANewFileRenamedBeforeItsCommitIsAnsweredEndsAsOneItem) {
  struct Case {
    std::string name;
    std::optional<std::string> other_version;  // written by the other side meanwhile
    std::size_t busy = 0;  // moves (and deletions) of files the service answers busy
  };
  const Case cases[] = {
      {"nouvelle version de l'autre côté", "premier envoi\nsuite de B\n", 0},
      {"nouvelle version, service occupé", "premier envoi\nsuite de B\n", 2},
      {"service longtemps occupé", std::nullopt, 3},
  };
  ASSERT_TRUE(start_in_sync(a()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = hold_next_commit(service(), /*after_route=*/true);
    local(a(), "printf 'premier envoi\\n' > nouveau.txt");
    // Committed: the other side sees the item before this client hears of it.
    ASSERT_TRUE(wait_until([&] {
      const auto found = b().find("nouveau.txt");
      return found && *found;
    }));
    if (c.other_version) b().write("nouveau.txt", *c.other_version);
    const auto item = b().find("nouveau.txt");
    ASSERT_TRUE(item && *item);
    local(a(), "mv nouveau.txt renommé.txt");
    for (const char* method : {"PATCH", "DELETE"}) {
      if (c.busy == 0) break;
      service().faults().add({.method = method,
                              .path = "/v1/files/{id}",
                              .instance = 0,
                              .times = c.busy,
                              .fault = {.status = 503,
                                        .code = "STORAGE_BUSY",
                                        .message = "Base occupée",
                                        .headers = {{"retry-after", "1"}}}});
    }
    *release = true;

    Tree tree;
    ASSERT_TRUE(converged(&tree)) << a().transcript();
    EXPECT_EQ(tree, (Tree{{"renommé.txt", c.other_version.value_or("premier envoi\n")}}))
        << a().transcript();
    const auto renamed = b().find("renommé.txt");
    ASSERT_TRUE(renamed && *renamed);
    EXPECT_EQ((*renamed)->id, (*item)->id) << "l'élément envoyé à nouveau";
    service().faults().clear();
    local(a(), "rm -f -- *");
    ASSERT_TRUE(converged());
  }
}

// 37. A folder removed here while the service cannot take its deletion, which is queued, and
// a file the other side puts into it before the queue is sent again. (Agitation seed 810057: the
// service busy, a file made in the folder through the drive's API 8 ms after its removal began.)
// The deletion sent after the next poll took the new file, which nobody here had seen, with
// the folder.
TEST_F(EndToEnd, AQueuedFolderDeletionSparesWhatTheOtherSideAddedSince) {
  b().mkdir("Projet");
  b().write("Projet/ancien.txt", "ancien");
  ASSERT_TRUE(start_in_sync(a()));

  // No poll, hence no replay of the queue, until the other side has written.
  const auto release = hold_change_feed(service());
  service().faults().add(
      {.method = "DELETE",
       .path = "/v1/folders/{id}",
       .instance = 0,
       .times = 1,
       .fault = {.status = 503, .code = "STORAGE_BUSY", .message = "Base occupée"}});
  local(a(), "rm -r Projet");
  b().write("Projet/nouveau.txt", "écrit ailleurs");
  *release = true;

  Tree tree;
  ASSERT_TRUE(converged(&tree)) << a().transcript();
  EXPECT_EQ(tree, (Tree{{"Projet", kDir}, {"Projet/nouveau.txt", "écrit ailleurs"}}))
      << a().transcript();
}

// 38. A folder and the files in it removed here while the client is cut off, every deletion
// queued, and the other side gives one file a new version before the queue is sent again. The
// file's deletion then finds its version replaced (nothing to delete), and the folder's deletion
// took the new version, which nobody here had seen, with the folder. (Agitation seed 850023: a
// program rewriting the file in place on the other client.) Removing the file alone leaves the
// new version: the folder's removal takes no more.
TEST_F(EndToEnd, AQueuedFolderDeletionSparesANewVersionOfAFileItHeld) {
  b().mkdir("Projet");
  b().write("Projet/notes.txt", "version vue ici");
  b().write("Projet/vieux.txt", "effacé ici");
  ASSERT_TRUE(start_in_sync(a()));

  cut_off(0);
  local(a(), "rm -r Projet");
  ASSERT_EQ(a().pending_deletions().value_or(0), 3) << a().transcript();
  b().write("Projet/notes.txt", "nouvelle version écrite ailleurs");
  reconnect();

  Tree tree;
  ASSERT_TRUE(converged(&tree)) << a().transcript();
  EXPECT_EQ(tree,
            (Tree{{"Projet", kDir}, {"Projet/notes.txt", "nouvelle version écrite ailleurs"}}))
      << a().transcript();
}

// 39. A folder removed here while the other side has just given a file in it a new version,
// which this client has not heard of yet. (Agitation seed 850021: the other side's append in the
// same instant as `rm -r` here.) The file's deletion found its version replaced (nothing to
// delete), and the folder's deletion took the new version with the folder. Removing the file
// alone leaves the new version: the folder's removal takes no more, it waits for the change feed,
// which brings the new version back into the folder.
TEST_F(EndToEnd, AFolderRemovedHereSparesANewVersionItHasNotSeen) {
  b().mkdir("Projet");
  b().write("Projet/notes.txt", "version vue ici");
  b().write("Projet/vieux.txt", "effacé ici");
  ASSERT_TRUE(start_in_sync(a()));

  // A hears of the new version only after its removal.
  const auto release = hold_change_feed(service());
  b().write("Projet/notes.txt", "nouvelle version écrite ailleurs");
  local(a(), "rm -r Projet");
  *release = true;

  Tree tree;
  ASSERT_TRUE(converged(&tree)) << a().transcript();
  EXPECT_EQ(tree,
            (Tree{{"Projet", kDir}, {"Projet/notes.txt", "nouvelle version écrite ailleurs"}}))
      << a().transcript();
  EXPECT_TRUE(service().log().matching("DELETE", "/v1/folders/{id}").empty());
}

// 40. A file the other side makes in a folder excluded here, then moves into one that is not.
// (Agitation seed 834034.) The creation placed nothing, as it should; the move then found no
// entry at the old place and did nothing, so the file never came here, not even once the rule
// was lifted, as lifting it brings back what the folder holds, and the file had left it.
TEST_F(EndToEnd, AFileMovedOutOfAnExcludedFolderComesHere) {
  b().mkdir("Privé");
  b().mkdir("Public");
  ASSERT_TRUE(start_in_sync(a()));
  ASSERT_TRUE(a().command("règle excluded Privé"));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(a().root() / "Privé"); }));

  b().write("Privé/image.iso", "faite à l'écart");
  // A file made after it at the root tells that the creation has been applied here.
  b().write("témoin.txt", "vu");
  ASSERT_TRUE(wait_until([&] { return fs::exists(a().root() / "témoin.txt"); }, kConvergence));
  b().move("Privé/image.iso", "Public");
  ASSERT_TRUE(wait_until([&] { return fs::exists(a().root() / "Public/image.iso"); }, kConvergence))
      << a().transcript();

  ASSERT_TRUE(a().command("règle aucune Privé"));
  Tree tree;
  ASSERT_TRUE(converged(&tree)) << a().transcript();
  EXPECT_EQ(tree, (Tree{{"Privé", kDir},
                        {"Public", kDir},
                        {"Public/image.iso", "faite à l'écart"},
                        {"témoin.txt", "vu"}}))
      << a().transcript();
}

// 41. A folder removed here, its deletion queued, and the client killed before the queue is sent
// again, while the other side puts a new item into the folder. (Agitation seed 900022: the
// folder's deletion waited for the next poll, as a file's deletion in it found the file gone,
// and the client was killed first.) The start's first batch brought the new item; its creation
// waited for the start's recreation of missing placeholders, which leaves out a folder whose
// deletion is queued, so nothing placed it, and the deletion sent after it took the new item,
// which nobody here had seen, with the folder.
TEST_F(EndToEnd, AFolderDeletionQueuedBeforeAKillSparesWhatTheOtherSideAddedMeanwhile) {
  struct Case {
    std::string name;
    bool cut_off = false;  // else the change feed is held while the removal runs
    std::string written;   // by the other side, before the restart
    std::string content;
    Tree expected;
  };
  const Case cases[] = {
      {"coupé du service, un fichier nouveau",
       true,
       "Projet/nouveau.txt",
       "écrit ailleurs",
       {{"Projet", kDir}, {"Projet/nouveau.txt", "écrit ailleurs"}}},
      {"coupé du service, dans un sous-dossier effacé aussi",
       true,
       "Projet/Sous/nouveau.txt",
       "écrit ailleurs",
       {{"Projet", kDir}, {"Projet/Sous", kDir}, {"Projet/Sous/nouveau.txt", "écrit ailleurs"}}},
      {"le dossier a changé dans le cloud, une nouvelle version",
       false,
       "Projet/notes.txt",
       "nouvelle version écrite ailleurs",
       {{"Projet", kDir}, {"Projet/notes.txt", "nouvelle version écrite ailleurs"}}},
  };
  ASSERT_TRUE(start_in_sync(a()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b().mkdir("Projet");
    b().write("Projet/notes.txt", "version vue ici");
    b().mkdir("Projet/Sous");
    b().write("Projet/Sous/vieux.txt", "effacé ici");
    ASSERT_TRUE(converged());

    if (c.cut_off) {
      cut_off(0);
      local(a(), "rm -r Projet");
      ASSERT_EQ(a().pending_deletions().value_or(0), 4) << a().transcript();
      a().kill9();
      b().write(c.written, c.content);
      reconnect();
    } else {
      // The file's deletion finds its version replaced; the folder's waits for the next poll,
      // which the kill comes before.
      const auto release = hold_change_feed(service());
      b().write(c.written, c.content);
      local(a(), "rm -r Projet");
      ASSERT_EQ(a().pending_deletions().value_or(0), 1) << a().transcript();
      a().kill9();
      *release = true;
      service().faults().clear();
    }
    ASSERT_TRUE(a().start());

    Tree tree;
    ASSERT_TRUE(converged(&tree)) << a().transcript();
    EXPECT_EQ(tree, c.expected) << a().transcript();
    local(a(), "rm -rf -- *");
    ASSERT_TRUE(converged());
  }
}

// 42. A folder moved into another while the client is down after a kill, while the other side
// moves into it a file it has just made, a folder it has just made, a file this client holds,
// and a file of its own into a folder just made in it. (Agitation seed 910055.) The start's
// first batch made the new items at their first places, then moved them into the folder's old
// place, which it made again as a plain folder; the start's walk took that one for the item and
// left the moved one here alone, emptied by the start's recreation of what the batch had left.
TEST_F(EndToEnd, WhatIsMovedIntoAFolderMovedWhileTheClientIsDownGoesIntoIt) {
  b().mkdir("Ici");
  b().mkdir("Dossier");
  b().write("Dossier/garde.txt", "garde");
  b().write("vieux.txt", "vieux");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "cat Dossier/garde.txt > /dev/null");  // one of them here in full
  const auto found = b().find("Dossier");
  ASSERT_TRUE(found && *found);
  const std::string id = (*found)->id;

  a().kill9();
  local(a(), "sleep 0.1 && mv Dossier Ici/");
  b().write("neuf.txt", "neuf");
  b().move("neuf.txt", "Dossier");
  b().mkdir("Carton");
  b().move("Carton", "Dossier");
  b().move("vieux.txt", "Dossier");
  b().mkdir("Dossier/Sous");
  b().move("Dossier/garde.txt", "Dossier/Sous");
  ASSERT_TRUE(a().start());

  Tree tree;
  ASSERT_TRUE(converged(&tree)) << a().transcript();
  EXPECT_EQ(tree, (Tree{{"Ici", kDir},
                        {"Ici/Dossier", kDir},
                        {"Ici/Dossier/Carton", kDir},
                        {"Ici/Dossier/Sous", kDir},
                        {"Ici/Dossier/Sous/garde.txt", "garde"},
                        {"Ici/Dossier/neuf.txt", "neuf"},
                        {"Ici/Dossier/vieux.txt", "vieux"}}))
      << a().transcript();
  const auto moved = b().find("Ici/Dossier");
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->id, id);
  EXPECT_TRUE(service().log().matching("DELETE", "/v1/files/{id}").empty());
  EXPECT_TRUE(service().log().matching("DELETE", "/v1/folders/{id}").empty());
}

// 43. A file saved over through a temporary while the client is down, and renamed meanwhile on
// the other side (its content rewritten there too, or not), the start reading the change feed
// or the whole tree. The saved file has nothing of the item on it: it is a file of its own.
// Whichever way the start reads the drive, the item ends under its new name with the drive's
// content and the saved content is in one other file: a conflict copy beside the item when
// the start follows the rename, the saved file under its own name when a listing (which names
// no version a file replaces) lets the old place go.
TEST_F(EndToEnd, AFileSavedWhileTheClientIsDownAndRenamedElsewhereLosesNothing) {
  struct Case {
    std::string name;
    bool rewritten = false;  // a new version on the other side before the rename
    bool listed = false;     // the start reads the whole tree, the change feed reset
  };
  const Case cases[] = {{"renommé, le fil des changements", false, false},
                        {"réécrit et renommé, le fil des changements", true, false},
                        {"renommé, l'arborescence lue", false, true},
                        {"réécrit et renommé, l'arborescence lue", true, true}};
  ASSERT_TRUE(start_in_sync(a()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b().write("doc.txt", "version vue ici");
    ASSERT_TRUE(converged());
    a().kill9();
    local(a(), "printf 'enregistré ici, plus long' > doc.txt.tmp && mv doc.txt.tmp doc.txt");
    const std::string remote = c.rewritten ? "réécrit ailleurs" : "version vue ici";
    if (c.rewritten) b().write("doc.txt", remote);
    b().rename("doc.txt", "doc-b.txt");
    if (c.listed) {
      ASSERT_TRUE(service().store().force_feed_reset(b().drive().user_id()));
    }
    ASSERT_TRUE(a().start());

    Tree tree;
    ASSERT_TRUE(converged(&tree)) << a().transcript();
    ASSERT_EQ(tree.size(), 2U) << a().transcript();
    EXPECT_EQ(tree["doc-b.txt"], remote) << a().transcript();
    const auto saved = std::ranges::count_if(
        tree, [](const auto& entry) { return entry.second == "enregistré ici, plus long"; });
    EXPECT_EQ(saved, 1) << a().transcript();
    local(a(), "rm -f -- *");
    ASSERT_TRUE(converged());
  }
}

// 44. A file freed here, which gives it a rule of its own, in a folder then excluded while a
// folder made in it while the client is cut off keeps it here, and the exclusion lifted.
// (Agitation seed 970079: the move into the new folder refused, "Network is down".) The
// exclusion took the file, as it takes everything the drive holds below the folder; lifting it
// walked the folder, still here, and passed the file over as one that keeps its own rule as it
// is, so it never came back.
TEST_F(EndToEnd, AFreedFileComesBackWhenItsFolderIsNoLongerExcluded) {
  b().mkdir("Dossier");
  b().write("Dossier/notes.txt", "des notes");
  ASSERT_TRUE(start_in_sync(a()));
  local(a(), "cat Dossier/notes.txt > /dev/null");
  ASSERT_TRUE(converged());
  // The rule the engine stores from the pin, once it has heard of it.
  const auto own_rule = [&]() -> std::string {
    auto db = sqlite::Connection::open(
        a().folders().db, {.flags = SQLITE_OPEN_READONLY, .busy_timeout = std::chrono::seconds(2)});
    if (!db) return "";
    auto statement = db->prepare("SELECT rule FROM items WHERE name = 'notes.txt'");
    if (!statement) return "";
    auto stepped = statement->step();
    if (!stepped || !*stepped) return "";
    auto rule = statement->row().optional_text(0);
    return rule && *rule ? **rule : std::string();
  };
  local(a(), "setfattr -n user.cloudfiles.pin -v unpinned Dossier/notes.txt");
  ASSERT_TRUE(wait_until([&] { return own_rule() == "cloud"; })) << a().transcript();

  cut_off(0);
  const auto refused = local(a(), "mkdir Dossier/Sous && mv Dossier/notes.txt Dossier/Sous/",
                             /*may_fail=*/true);
  ASSERT_NE(refused.output.find("Network is down"), std::string::npos) << refused.output;
  ASSERT_TRUE(a().command("règle excluded Dossier"));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(a().root() / "Dossier/notes.txt"); }))
      << a().transcript();
  ASSERT_TRUE(fs::is_directory(a().root() / "Dossier/Sous"));
  reconnect();
  ASSERT_TRUE(wait_until(
      [&] {
        auto found = b().find("Dossier/Sous");
        return found && *found;
      },
      kConvergence))
      << a().transcript();

  ASSERT_TRUE(a().command("règle aucune Dossier"));
  Tree tree;
  ASSERT_TRUE(converged(&tree)) << a().transcript();
  EXPECT_EQ(tree,
            (Tree{{"Dossier", kDir}, {"Dossier/Sous", kDir}, {"Dossier/notes.txt", "des notes"}}))
      << a().transcript();
}

// 45. A new file written again here while the answer to its commit is held, the client killed
// before the answer, and the item the service took given a new version of the same size and
// renamed on the other side: while the client is down, or while the start sends the file again
// and the service holds the answer to that commit (taken or refused) or the commit itself.
// (Agitation seed 976007.) The start sent the file again as a new item under the name the rename
// had freed, and the rename of the item, read next, moved that new item's file here onto the
// item's new name: the edit sat there under the wrong item, in sync, never sent again. The item
// ends under its new name with the other side's version, and the edit made here is in one other
// file.
TEST_F(EndToEnd, ANewFileEditedBeforeAKillThatLostItsCommitAnswerKeepsTheEdit) {
  enum class Renamed { WhileDown, CommitAnswerHeld, CommitHeld };
  struct Case {
    std::string name;
    Renamed renamed;
  };
  const Case cases[] = {{"renommé pendant l'arrêt", Renamed::WhileDown},
                        {"renommé, réponse au nouvel envoi retenue", Renamed::CommitAnswerHeld},
                        {"renommé, nouvel envoi retenu", Renamed::CommitHeld}};
  ASSERT_TRUE(start_in_sync(a()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto release = hold_next_commit(service(), /*after_route=*/true);
    local(a(), "printf 'premier envoi\\n' > nouveau.txt");
    // Committed: the other side sees the item before this client hears of it.
    ASSERT_TRUE(wait_until([&] {
      const auto found = b().find("nouveau.txt");
      return found && *found;
    }));
    local(a(), "printf 'ajout de A\\n' >> nouveau.txt");
    a().kill9();
    *release = true;
    b().write("nouveau.txt", "premier envoi\nsuite de B\n");
    const std::size_t commits = service().log().matching("POST", "/v1/uploads/{id}/commit").size();
    if (c.renamed == Renamed::WhileDown) {
      b().rename("nouveau.txt", "renommé.txt");
      ASSERT_TRUE(a().start());
    } else {
      release = hold_next_commit(service(), c.renamed == Renamed::CommitAnswerHeld);
      ASSERT_TRUE(a().start());
      ASSERT_TRUE(service().log().wait_for_matching("POST", "/v1/uploads/{id}/commit", commits + 1,
                                                    kPatience))
          << a().transcript();
      b().rename("nouveau.txt", "renommé.txt");
      *release = true;
    }

    Tree tree;
    ASSERT_TRUE(converged(&tree)) << a().transcript();
    EXPECT_EQ(tree["renommé.txt"], "premier envoi\nsuite de B\n") << a().transcript();
    const auto kept = std::ranges::count_if(
        tree, [](const auto& entry) { return entry.second == "premier envoi\najout de A\n"; });
    EXPECT_EQ(kept, 1) << a().transcript();
    EXPECT_EQ(tree.size(), 2U) << a().transcript();
    service().faults().clear();
    local(a(), "rm -f -- *");
    ASSERT_TRUE(converged());
  }
}

}  // namespace
}  // namespace velto::sync::e2e

// Pushing local paths on a real mount against the development service: every line of the
// decision table on real entries, with the requests that reached the service, the local state
// left behind and the log; then the walk of a tree.
#include "drive-fs/push.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>

#include "drive-core/base/json.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/upload.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/push_failures.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/root_files.h"
#include "drive-fs/testing/sync_fixture.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
namespace ds = velto::devservice;
using cloudfiles::testing::quoted;
using cloudfiles::testing::read_file;
using cloudfiles::testing::run_program;
using cloudfiles::testing::write_file;
using testing::ok;
using testing::SyncRootTest;

// Cuts what follows the word inside a conflict marker, so expectations need not know it: "double
// (conflit X 12)" becomes "double (conflit)". The pattern needs a space after "conflit" and stops
// at the first closing parenthesis, so a marker without details stays as it is.
std::string without_conflict_details(const std::string& text) {
  static const std::regex details(R"( \(conflit [^)]*\))");
  return std::regex_replace(text, details, " (conflit)");
}

// Each test starts with the remote tree already listed and with empty logs. The helpers then give
// four views to compare: the requests sent, the state of the entries on disk, the rows in the
// provider's database and the log lines.
class Push : public SyncRootTest {
 protected:
  void SetUp() override {
    SyncRootTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before the provider is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Listed before the logs are cleared, so that this traffic does not show up in what a test
    // compares.
    ok(list_remote_tree(provider()));
    sinks_->clear();
    service().log().clear();
  }

  std::string root_id() const { return drive().root_folder_id(); }

  // The requests since the log was last cleared, in order, chunk uploads left out.
  std::vector<std::string> requests() {
    // The first matching pattern wins, so the fixed path /v1/files/chunk has to stand before
    // /v1/files/{id}. A request that matches nothing keeps its raw method and path, which makes an
    // unexpected call readable in a failed comparison.
    static const std::vector<std::pair<std::string, std::string>> labels = {
        {"POST /v1/folders", "dossier créé"},
        {"POST /v1/uploads", "envoi"},
        {"POST /v1/uploads/{id}/commit", "validation"},
        {"DELETE /v1/uploads/{id}", "annulation"},
        {"GET /v1/files/c/{ref*}", "lecture d'un morceau"},
        {"GET /v1/files/chunk", "lecture d'un morceau"},
        {"GET /v1/files/{id}", "lecture du fichier"},
        {"GET /v1/changes", "changements"},
        {"GET /v1/folders/{id}", "lecture du dossier"},
        {"PATCH /v1/files/{id}", "déplacement"},
        {"PATCH /v1/folders/{id}", "déplacement"},
    };
    std::vector<std::string> shown;
    for (const auto& entry : service().log().entries()) {
      if (entry.method == "PUT") continue;
      std::string label = entry.method + " " + entry.path;
      for (const auto& [pattern, text] : labels) {
        // Splits at the first space: "POST /v1/folders" gives the method "POST" and the path
        // pattern "/v1/folders".
        const auto space = pattern.find(' ');
        if (entry.method == pattern.substr(0, space) &&
            ds::PathPattern(pattern.substr(space + 1)).match(entry.path)) {
          label = text;
          break;
        }
      }
      // A commit with "replaces" makes a new version of that item, one without it a new file. The
      // id is added to the label so that a test can tell the two apart and check which item was
      // replaced.
      if (label == "validation") {
        const auto body = json::parse_value(entry.body);
        if (body && body->contains("replaces")) {
          label += " remplaçant " + (*body)["replaces"].get<std::string>();
        }
      }
      shown.push_back(label);
    }
    return shown;
  }

  // "fichier", "dossier", "lien", "absent", or "fantôme {id} sync|modifié plein|nuage" (a
  // folder placeholder: "dossier fantôme {id} sync|modifié").
  std::string state_of(const fs::path& path) {
    // Tested first because exists and is_directory follow links: a dangling link would read as
    // "absent" and a link to a folder as "dossier".
    if (fs::is_symlink(path)) return "lien";
    if (!fs::exists(path)) return "absent";
    // No information means an ordinary entry that is not a placeholder, which is no error.
    const auto info = ok(placeholder_info(path));
    const bool folder = fs::is_directory(path);
    if (!info) return folder ? "dossier" : "fichier";
    // For an item with id 42, a file whose bytes are on disk and unchanged gives "fantôme 42 sync
    // plein", and a changed folder gives "dossier fantôme 42 modifié". Folders have no full or
    // cloud part.
    return fmt::format("{}fantôme {} {}{}", folder ? "dossier " : "", info->item_id.value_or("?"),
                       info->in_sync ? "sync" : "modifié",
                       folder           ? ""
                       : info->hydrated ? " plein"
                                        : " nuage");
  }
  std::string local_state(std::string_view relative) { return state_of(at(relative)); }

  // Every local entry whose name starts with `prefix` (and all below it), conflict details
  // left out.
  std::map<std::string, std::string> local_entries(std::string_view prefix) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string relative = it->path().lexically_relative(root_).native();
      // The prefix is compared with the path from the root, not with the entry's own name, and a
      // folder that does not match is not entered. A prefix must therefore begin the name of an
      // entry directly in the root; an empty one takes the whole tree.
      if (!relative.starts_with(prefix)) {
        if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
        continue;
      }
      // Keys are native paths, so they are written with "/" in the expectations, while at() is
      // given names separated by backslashes.
      entries[without_conflict_details(relative)] = state_of(it->path());
    }
    return entries;
  }

  std::vector<std::string> log() {
    std::vector<std::string> lines;
    for (const auto& line : sinks_->lines()) {
      std::string shown = line;
      // Lines that begin with the absolute path of the entry are cut to the part below the root,
      // so expectations do not depend on where the mount is. Such paths keep their "/", while
      // lines like "envoyé : A\\a.txt" carry the provider's own form.
      if (shown.starts_with(root_.native() + "/")) shown.erase(0, root_.native().size() + 1);
      lines.push_back(without_conflict_details(shown));
    }
    return lines;
  }

  std::uint64_t mtime_of(std::string_view relative) {
    // Cut to whole seconds, the unit in which the rows keep their times, so the result can be
    // given to set_synced or to the service and match the file on disk.
    return unix_seconds(ok(file_stamp(root_, relative)).last_write);
  }
  // The row's id at `relative`, or "" when none.
  std::string row_id(std::string_view relative) {
    // Asks the provider's database and not the disk, so an entry can exist locally and still give
    // "" here.
    const auto row = ok(provider().resolve_path(relative));
    return row ? row->id : "";
  }
  void set_synced(const std::string& id, std::int64_t size, std::uint64_t mtime) {
    // Changes the size and time recorded in the row and leaves the file alone, which lets a case
    // make the two agree or disagree at will.
    ok(provider().with_db([&](state::StateDb& db) {
      return db.set_synced(
          id, state::SyncedCopy{.size = size, .mtime = static_cast<std::int64_t>(mtime)});
    }));
  }
  // The row of `id` placed at `name` in the root, as if its entry had been moved from there
  // while nothing told the provider.
  void place_row(const std::string& id, std::string_view name) {
    // Only the name changes and the parent stays, so the item must already be in the root. The
    // assertion below returns from this helper alone, not from the test that called it.
    auto row = ok(provider().get_item(id));
    ASSERT_TRUE(row);
    row->name = name;
    ok(provider().with_db([&](state::StateDb& db) { return db.upsert_item(*row); }));
  }
  // A file uploaded from here, so a placeholder in sync with its row; its id.
  std::string synced_file(std::string_view relative, std::string_view text) {
    write_file(at(relative), text);
    // Goes through a real push, so it leaves requests and log lines behind. Callers clear both
    // logs afterwards, before they measure anything.
    ok(push_local_changes(provider(), at(relative)));
    return row_id(relative);
  }
};

// The cases run in turn on one mount and nothing is undone between them, so each needs names of
// its own. The checks after the loop read what all of them left behind.
TEST_F(Push, EachDecisionOnRealEntries) {
  // An empty entries map is not compared at all, while empty requests or an empty log mean that
  // none are expected. Cases whose result holds an id known only after the push leave the entries
  // empty and are checked after the loop.
  struct Expected {
    std::vector<fs::path> paths;                 // what is pushed, in order
    std::string prefix;                          // the local entries looked at afterwards
    std::map<std::string, std::string> entries;  // their state
    std::vector<std::string> requests;
    std::vector<std::string> log = {};
  };
  struct Case {
    std::string name;
    // Run by the loop just before the push and not while the table is built, because the ids it
    // puts in the expectation exist only once the remote items have been made.
    std::function<Expected()> arrange;
  };
  const std::string r = root_id();
  const fs::path outside = scratch_.path() / "dehors";
  fs::create_directories(outside);
  write_file(outside / "secret.txt", "hors de la racine");

  const std::vector<Case> cases = {
      {"hors de la racine",
       [&] {
         return Expected{{outside / "secret.txt"}, "secret", {}, {}};
       }},
      {"la racine",
       [&] {
         return Expected{{root_}, "zzz", {}, {}};
       }},
      {"disparu",
       [&] {
         // The entry may be gone by the time its event is handled: the push still has to succeed,
         // silently and without a request.
         return Expected{{at("parti.txt")}, "parti", {}, {}};
       }},
      {"exclu par son nom",
       [&] {
         // An excluded name stays an ordinary file and is not even logged.
         write_file(at("~$lettre.docx"), "verrou");
         return Expected{{at("~$lettre.docx")}, "~$lettre", {{"~$lettre.docx", "fichier"}}, {}};
       }},
      {"exclu par un dossier au-dessus",
       [&] {
         // The name vue.jpg is acceptable by itself; the excluded folder above it is what keeps it
         // from being sent.
         ok(create_folders(root_, "Thumbs.db"));
         write_file(at("Thumbs.db\\vue.jpg"), "v");
         return Expected{{at("Thumbs.db\\vue.jpg")},
                         "Thumbs.db",
                         {{"Thumbs.db", "dossier"}, {"Thumbs.db/vue.jpg", "fichier"}},
                         {}};
       }},
      {"un nom qui ne reviendrait pas tel quel",
       [&] {
         // The byte \xff is not valid UTF-8, so the log shows U+FFFD in its place. In the next
         // name the backslash is part of the name itself, but as a separator it would read back as
         // oblique.txt inside a folder barre.
         write_file(root_ / "illisible-\xff.txt", "x");
         write_file(root_ / "barre\\oblique.txt", "x");
         // Each logged once, however often pushed.
         return Expected{{root_ / "barre\\oblique.txt", root_ / "illisible-\xff.txt",
                          root_ / "illisible-\xff.txt"},
                         "illisible",
                         {{"illisible-\xff.txt", "fichier"}},
                         {},
                         {"barre\\oblique.txt : nom non pris en charge",
                          "illisible-\uFFFD.txt : nom non pris en charge"}};
       }},
      {"un lien, jamais suivi",
       [&] {
         // The target lies outside the root, so following the link would upload secret.txt. The
         // end of the test checks that neither name reached the service.
         EXPECT_EQ(::symlink(outside.c_str(), at("lien").c_str()), 0);
         // Through the link nothing is the root's; the link itself is logged once.
         return Expected{{at("lien\\secret.txt"), at("lien"), at("lien")},
                         "lien",
                         {{"lien", "lien"}},
                         {},
                         {"lien : lien symbolique non synchronisé"}};
       }},
      // Its own event: renamed or moved here, it may hold entries whose events named its old
      // place.
      {"un dossier fantôme connu poussé seul, son contenu visité",
       [&] {
         remote_folder(r, "Connu");
         ok(poll_changes(provider()));
         // Written after the poll has made the folder's placeholder, and only the folder is
         // pushed. The file is sent because the push visits the content, and no folder is created
         // because Connu already has its row.
         write_file(at("Connu\\nouveau.txt"), "pas encore");
         return Expected{
             {at("Connu")}, "Connu", {}, {"envoi", "validation"}, {"envoyé : Connu\\nouveau.txt"}};
       }},
      {"un dossier fantôme dont l'élément n'existe plus",
       [&] {
         // Removed remotely while it held a file made here: kept, its row gone.
         const std::string gone = remote_folder(r, "Gardé");
         ok(poll_changes(provider()));
         write_file(at("Gardé\\à moi.txt"), "local");
         ok(drive::delete_folder(other_device(), gone));
         ok(poll_changes(provider()));
         // The folder still carries the old identity and even counts as in sync, though its row is
         // gone. The push must not rely on that identity: it creates the folder again and only
         // then can send the file into it.
         EXPECT_EQ(local_state("Gardé"), "dossier fantôme " + gone + " sync");
         return Expected{{at("Gardé")},
                         "Gardé",
                         {},
                         {"dossier créé", "envoi", "validation"},
                         {"dossier créé dans le cloud : Gardé", "envoyé : Gardé\\à moi.txt"}};
       }},
      {"un dossier ordinaire",
       [&] {
         // Both folders are created before the file is sent, the outer one first, since each needs
         // its parent to exist on the service.
         ok(create_folders(root_, "Neuf\\sous"));
         write_file(at("Neuf\\sous\\a.txt"), "a");
         return Expected{{at("Neuf")},
                         "Neuf",
                         {},
                         {"dossier créé", "dossier créé", "envoi", "validation"},
                         {"dossier créé dans le cloud : Neuf",
                          "dossier créé dans le cloud : Neuf\\sous", "envoyé : Neuf\\sous\\a.txt"}};
       }},
      {"un fichier dont la ligne a la même taille et la même seconde",
       [&] {
         // Written before the poll brings in the remote item, so the row arrives at a name already
         // held by an ordinary file, which stays in place.
         write_file(at("pareil.txt"), "même contenu");
         const std::string id =
             remote_file_from_other_device(r, "pareil.txt", as_bytes("même contenu"), 1'000);
         ok(poll_changes(provider()));
         // Makes the row agree with the file on disk in size and second, although the service gave
         // the item the time 1'000.
         set_synced(id, std::string("même contenu").size(), mtime_of("pareil.txt"));
         // The pair alone is no proof: the bytes are compared.
         return Expected{{at("pareil.txt")},
                         "pareil",
                         {{"pareil.txt", "fantôme " + id + " sync plein"}},
                         {"lecture du fichier", "lecture du fichier", "lecture d'un morceau"}};
       }},
      {"un fichier de la taille et de la seconde de sa ligne, d'autres octets : un nouveau fichier",
       [&] {
         // "version d'ici" and "version d'eux" are both 13 bytes long, so with the pair set below
         // nothing but the bytes can tell the files apart.
         write_file(at("réécrit.txt"), "version d'ici");
         const std::string id =
             remote_file_from_other_device(r, "réécrit.txt", as_bytes("version d'eux"), 1'000);
         ok(poll_changes(provider()));
         // The row claims a match, yet the comparison finds other bytes. The commit names no item
         // to replace and the upload is then cancelled: the local bytes end under the conflict
         // name as an ordinary file, and the remote file takes the name as a cloud placeholder.
         set_synced(id, std::string("version d'ici").size(), mtime_of("réécrit.txt"));
         return Expected{
             {at("réécrit.txt")},
             "réécrit",
             {{"réécrit (conflit).txt", "fichier"},
              {"réécrit.txt", "fantôme " + id + " sync nuage"}},
             {"lecture du fichier", "lecture du fichier", "lecture d'un morceau", "envoi",
              "validation", "lecture du fichier", "annulation", "changements"}};
       }},
      {"un fichier que l'autre ordinateur a envoyé à l'identique",
       [&] {
         // Unlike the cases above, the row gets no synced copy from the test. The remote item has
         // the same size and second as the file, and its bytes are still read before the file
         // becomes its placeholder.
         write_file(at("adopté.txt"), "mêmes octets");
         const std::string id = remote_file_from_other_device(
             r, "adopté.txt", as_bytes("mêmes octets"), mtime_of("adopté.txt"));
         ok(poll_changes(provider()));
         // Its metadata, then its bytes, compared with the file's.
         return Expected{{at("adopté.txt")},
                         "adopté",
                         {{"adopté.txt", "fantôme " + id + " sync plein"}},
                         {"lecture du fichier", "lecture du fichier", "lecture d'un morceau"}};
       }},
      {"un fichier laissé par une déconnexion, à l'identique, d'une autre seconde",
       [&] {
         // A hydrated file carries the item's time on the service, not its metadata's.
         write_file(at("laissé.txt"), "jamais modifié");
         const std::string id =
             remote_file_from_other_device(r, "laissé.txt", as_bytes("jamais modifié"), 1'000);
         // The sizes match and the times do not. A different second does not rule out adoption:
         // equal bytes are enough, and nothing is uploaded.
         ok(poll_changes(provider()));
         return Expected{{at("laissé.txt")},
                         "laissé",
                         {{"laissé.txt", "fantôme " + id + " sync plein"}},
                         {"lecture du fichier", "lecture du fichier", "lecture d'un morceau"}};
       }},
      {"un fichier d'ailleurs de sa taille et de sa seconde, d'autres octets : un nouveau fichier",
       [&] {
         // Same 13-byte texts as in the rewritten case, but here the equal second comes from the
         // remote item itself and not from a synced copy set by hand.
         write_file(at("jumeau.txt"), "version d'ici");
         const std::string id = remote_file_from_other_device(
             r, "jumeau.txt", as_bytes("version d'eux"), mtime_of("jumeau.txt"));
         ok(poll_changes(provider()));
         return Expected{
             {at("jumeau.txt")},
             "jumeau",
             {{"jumeau (conflit).txt", "fichier"}, {"jumeau.txt", "fantôme " + id + " sync nuage"}},
             {"lecture du fichier", "lecture du fichier", "lecture d'un morceau", "envoi",
              "validation", "lecture du fichier", "annulation", "changements"}};
       }},
      {"un fichier d'une autre taille que sa ligne : un nouveau fichier",
       [&] {
         write_file(at("autre.txt"), "version d'ici, plus longue");
         const std::string id =
             remote_file_from_other_device(r, "autre.txt", as_bytes("d'ailleurs"), 1'000);
         ok(poll_changes(provider()));
         // The remote text is 10 bytes long and the local one 26. Sizes that differ settle the
         // question, so there is one metadata read and no chunk is fetched.
         set_synced(id, 10, 1'000);
         return Expected{
             {at("autre.txt")},
             "autre",
             {{"autre (conflit).txt", "fichier"}, {"autre.txt", "fantôme " + id + " sync nuage"}},
             {"lecture du fichier", "envoi", "validation", "lecture du fichier", "annulation",
              "changements"}};
       }},
      {"un fichier dont le nom ne diffère que par la casse",
       [&] {
         write_file(at("Rapport.txt"), "identique");
         const std::string id = remote_file_from_other_device(
             r, "rapport.txt", as_bytes("identique"), mtime_of("Rapport.txt"));
         ok(poll_changes(provider()));
         // The remote file is placed under its own spelling while Rapport.txt still exists, so
         // both stand side by side until the push. Bytes, size and second are all equal, yet no
         // read precedes the upload: a file under another letter case is not compared for
         // adoption.
         EXPECT_EQ(local_state("rapport.txt"), "fantôme " + id + " sync nuage");
         return Expected{
             {at("Rapport.txt")},
             "",
             {},
             {"envoi", "validation", "lecture du fichier", "annulation", "changements"}};
       }},
      {"un fichier là où la ligne est un dossier",
       [&] {
         write_file(at("double"), "un fichier");
         const std::string id = remote_folder(r, "double");
         ok(poll_changes(provider()));
         // The poll does not put the folder over the local file. The push is what moves the file
         // to a conflict name and so frees the place for the folder.
         EXPECT_EQ(local_state("double"), "fichier");
         return Expected{
             {at("double")},
             "double",
             {{"double (conflit)", "fichier"}, {"double", "dossier fantôme " + id + " sync"}},
             {"envoi", "validation", "lecture du fichier", "annulation", "changements"}};
       }},
      {"un fantôme en phase, même si sa ligne dit autre chose",
       [&] {
         const std::string id = synced_file("phase.txt", "p");
         // The file holds 1 byte while the row now says 999. A placeholder marked in sync is left
         // alone without a look at these values, so no request is expected.
         set_synced(id, 999, 1);
         return Expected{
             {at("phase.txt")}, "phase", {{"phase.txt", "fantôme " + id + " sync plein"}}, {}};
       }},
      {"un fantôme resté dans le nuage, seulement touché",
       [&] {
         const std::string id = remote_file(r, "nuage.txt", as_bytes("n"));
         ok(poll_changes(provider()));
         // Changing the mode is enough to mark the placeholder as modified. Its bytes were never
         // on disk, so there is nothing to send and the push just marks it in sync again.
         EXPECT_EQ(::chmod(at("nuage.txt").c_str(), 0600), 0);
         EXPECT_EQ(local_state("nuage.txt"), "fantôme " + id + " modifié nuage");
         return Expected{
             {at("nuage.txt")}, "nuage", {{"nuage.txt", "fantôme " + id + " sync nuage"}}, {}};
       }},
      {"un fantôme touché dont la ligne a sa taille et sa seconde",
       [&] {
         const std::string id = synced_file("touché.txt", "t");
         // Here the bytes are on disk, so a modified mark could mean a real edit. Size and second
         // match the row, and the push reads the remote bytes to find that only the mode changed.
         EXPECT_EQ(::chmod(at("touché.txt").c_str(), 0600), 0);
         EXPECT_EQ(local_state("touché.txt"), "fantôme " + id + " modifié plein");
         return Expected{{at("touché.txt")},
                         "touché",
                         {{"touché.txt", "fantôme " + id + " sync plein"}},
                         {"lecture du fichier", "lecture du fichier", "lecture d'un morceau"}};
       }},
      {"un fantôme réécrit de sa taille dans la seconde de sa ligne : une nouvelle version",
       [&] {
         // As when a program rewrites the file while its upload runs, within the same second.
         const std::string id = synced_file("seconde.txt", "v1");
         // "v2" is as long as "v1", so the size cannot reveal the edit.
         write_file(at("seconde.txt"), "v2");
         const auto row = ok(provider().get_item(id));
         EXPECT_TRUE(row && row->synced);
         // Puts the file back in the second recorded in the row, almost at its end: 999'000'000 ns
         // still gives the same whole second. This has to come after the write, which sets a new
         // time; UTIME_OMIT leaves the access time alone.
         const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                           {.tv_sec = row->synced->mtime, .tv_nsec = 999'000'000}};
         EXPECT_EQ(::utimensat(AT_FDCWD, at("seconde.txt").c_str(), times, 0), 0);
         EXPECT_EQ(local_state("seconde.txt"), "fantôme " + id + " modifié plein");
         return Expected{{at("seconde.txt")},
                         "seconde",
                         {},
                         {"lecture du fichier", "lecture du fichier", "lecture d'un morceau",
                          "envoi", "validation remplaçant " + id},
                         {"envoyé : seconde.txt"}};
       }},
      {"un fantôme modifié : une nouvelle version",
       [&] {
         const std::string id = synced_file("modifié.txt", "v1");
         // The size goes from 2 to 15 bytes, which already proves a change, so the upload starts
         // without the reads seen in the previous case.
         write_file(at("modifié.txt"), "v2, plus longue");
         return Expected{{at("modifié.txt")},
                         "modifié",
                         {},
                         {"envoi", "validation remplaçant " + id},
                         {"envoyé : modifié.txt"}};
       }},
      {"un fantôme modifié sans ligne : une version de son identité",
       [&] {
         const std::string id = synced_file("orphelin.txt", "v1");
         // With the row gone, the identity stored in the placeholder is the one source left for
         // the id that the commit replaces.
         ok(provider().with_db([&](state::StateDb& db) { return db.delete_subtree(id); }));
         write_file(at("orphelin.txt"), "v2, plus longue");
         return Expected{{at("orphelin.txt")},
                         "orphelin",
                         {},
                         {"envoi", "validation remplaçant " + id},
                         {"envoyé : orphelin.txt"}};
       }},
      // Moved while the client did not run: the layer found it changed (a rename changes the
      // change time).
      {"un fantôme modifié ailleurs qu'à la place de sa ligne : déplacé",
       [&] {
         const std::string id = synced_file("arrivé.txt", "a");
         // No local entry has the name avant.txt, so the item is taken as moved to where its
         // placeholder is found. The move is sent first, then the bytes are compared because the
         // file is also marked modified.
         place_row(id, "avant.txt");
         EXPECT_EQ(::chmod(at("arrivé.txt").c_str(), 0600), 0);
         return Expected{
             {at("arrivé.txt")},
             "arrivé",
             {{"arrivé.txt", "fantôme " + id + " sync plein"}},
             {"déplacement", "lecture du fichier", "lecture du fichier", "lecture d'un morceau"},
             {"renommé : arrivé.txt"}};
       }},
      {"un dossier fantôme ailleurs qu'à la place de sa ligne : déplacé",
       [&] {
         const std::string id = remote_folder(r, "Rangé");
         ok(poll_changes(provider()));
         // The folder is in sync and was not touched: the difference between its place and its
         // row's is enough to send the move.
         place_row(id, "Vrac");
         return Expected{{at("Rangé")},
                         "Rangé",
                         {{"Rangé", "dossier fantôme " + id + " sync"}},
                         {"déplacement"},
                         {"renommé : Rangé"}};
       }},
      // A copy that kept the layer's attributes: the item stays where it is.
      {"un fantôme modifié dont l'identité est encore à la place de sa ligne",
       [&] {
         const std::string id = synced_file("modèle.txt", "m");
         // Two entries now carry the same id. Since modèle.txt is still where the row says,
         // copie.txt is not taken for a move: it is marked in sync again, gets no row of its own,
         // and no request is sent.
         ok(create_placeholder(root_, "copie.txt", id, state::ItemKind::File, 1,
                               mtime_of("modèle.txt")));
         EXPECT_EQ(::chmod(at("copie.txt").c_str(), 0600), 0);
         EXPECT_EQ(local_state("copie.txt"), "fantôme " + id + " modifié nuage");
         return Expected{
             {at("copie.txt")}, "copie", {{"copie.txt", "fantôme " + id + " sync nuage"}}, {}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to run before the logs are cleared, because arranging a case polls, uploads and logs on
    // its own.
    const Expected expected = c.arrange();
    service().log().clear();
    sinks_->clear();
    // Each push must return success, also when the path is refused, excluded or ends as a
    // conflict.
    for (const auto& path : expected.paths) ok(push_local_changes(provider(), path));
    EXPECT_EQ(requests(), expected.requests);
    if (!expected.entries.empty()) {
      EXPECT_EQ(local_entries(expected.prefix), expected.entries);
    }
    EXPECT_EQ(log(), expected.log);
  }

  // The cases whose outcome holds new ids.
  const std::string kept = row_id("Gardé");
  // The row is the one made by the push, so this shows that the placeholder took the new identity
  // in place of the deleted item's.
  EXPECT_EQ(local_state("Gardé"), "dossier fantôme " + kept + " sync");
  EXPECT_EQ(local_state("Gardé\\à moi.txt"),
            "fantôme " + row_id("Gardé\\à moi.txt") + " sync plein");
  EXPECT_EQ(local_state("Neuf"), "dossier fantôme " + row_id("Neuf") + " sync");
  EXPECT_EQ(local_state("Neuf\\sous"), "dossier fantôme " + row_id("Neuf\\sous") + " sync");
  EXPECT_EQ(local_state("Neuf\\sous\\a.txt"),
            "fantôme " + row_id("Neuf\\sous\\a.txt") + " sync plein");
  EXPECT_EQ(local_state("modifié.txt"), "fantôme " + row_id("modifié.txt") + " sync plein");
  EXPECT_EQ(local_state("orphelin.txt"), "fantôme " + row_id("orphelin.txt") + " sync plein");
  // A name of another letter case never takes the row's identity: moved aside, the remote
  // file placed beside it.
  EXPECT_EQ(local_state("rapport.txt"), "fantôme " + row_id("rapport.txt") + " sync nuage");
  // The other spelling is gone from its place because the file was moved to a conflict name, not
  // because it was adopted.
  EXPECT_FALSE(fs::exists(at("Rapport.txt")));
  // Read once after all cases: paths with backslashes, mapped to the content of a file or to
  // "dossier".
  const auto remote = remote_tree();
  EXPECT_EQ(remote.at("Gardé\\à moi.txt"), "local");
  EXPECT_EQ(remote.at("modifié.txt"), "v2, plus longue");
  EXPECT_EQ(remote.at("orphelin.txt"), "v2, plus longue");
  EXPECT_EQ(remote.at("seconde.txt"), "v2");
  EXPECT_FALSE(remote.contains("lien"));
  EXPECT_FALSE(remote.contains("secret.txt"));
  EXPECT_FALSE(remote.contains("~$lettre.docx"));
  EXPECT_FALSE(remote.contains("Thumbs.db"));
  // After the two moves the service has the names found on disk, not those that place_row had
  // written into the rows.
  EXPECT_EQ(remote.at("arrivé.txt"), "a");
  EXPECT_FALSE(remote.contains("avant.txt"));
  EXPECT_TRUE(remote.contains("Rangé"));
  EXPECT_FALSE(remote.contains("Vrac"));
  EXPECT_NE(row_id("modèle.txt"), "") << "la ligne est restée à sa place";
  // The copy shares the id but has no row at its own path, so the database still knows the item in
  // one place.
  EXPECT_EQ(row_id("copie.txt"), "");
  EXPECT_TRUE(fs::exists(at("modèle.txt")));
  EXPECT_EQ(remote.at("Connu\\nouveau.txt"), "pas encore");
  EXPECT_EQ(local_state("Connu\\nouveau.txt"),
            "fantôme " + row_id("Connu\\nouveau.txt") + " sync plein");
}

TEST_F(Push, ASafeSaveByAnotherProgramSendsANewVersionOfTheSameItem) {
  struct Case {
    std::string file;
    std::string aside;  // where the program writes first
  };
  const Case cases[] = {{"x", "x.tmp"}, {"notes.txt", ".goutputstream-Q7XK2B"}};
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aside);
    // The id before the save: the new content has to be committed as replacing this item.
    const std::string before = synced_file(c.file, "ancien");
    // Holds the file's name, so the two cases send different content and a mix-up would show in
    // the final tree. It is put between single quotes in a shell command, so it must not contain
    // one.
    const std::string content = fmt::format("nouveau contenu de {}", c.file);
    service().log().clear();
    sinks_->clear();
    // Written aside, then renamed over the file, as editors and GLib save.
    ASSERT_EQ(run_program(fmt::format("printf '%s' '{}' > {} && mv {} {}", content,
                                      quoted(at(c.aside)), quoted(at(c.aside)), quoted(at(c.file))))
                  .status,
              0);
    // The watcher names both paths.
    ok(push_local_changes(provider(), at(c.aside)));
    // The temporary path is already gone when it is pushed and adds nothing; this second push
    // sends the one version.
    ok(push_local_changes(provider(), at(c.file)));
    EXPECT_EQ(requests(), (std::vector<std::string>{"envoi", "validation remplaçant " + before}));
    // A save seen as a removal followed by a new file would delete the item. Checked by itself so
    // that such a failure is plain to read.
    EXPECT_TRUE(service().log().matching("DELETE", "/v1/files/{id}").empty());
    EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"envoyé : " + c.file});
    EXPECT_EQ(local_state(c.file), "fantôme " + row_id(c.file) + " sync plein");
    expected[c.file] = content;
  }
  EXPECT_EQ(remote_tree(), expected);
}

TEST_F(Push, ANewFolderDeepDownMakesItsAncestorsWhichLaterPushesConvert) {
  ok(create_folders(root_, "A\\B\\C"));
  write_file(at("A\\B\\C\\c.txt"), "c");
  write_file(at("A\\a.txt"), "a");
  // Only the deepest folder is named. Its missing ancestors are created first, from the top down,
  // but A\\a.txt is not sent because the push visits what is below C and not beside it.
  ok(push_local_changes(provider(), at("A\\B\\C")));
  EXPECT_EQ(sinks_->lines(),
            (std::vector<std::string>{
                "dossier créé dans le cloud : A", "dossier créé dans le cloud : A\\B",
                "dossier créé dans le cloud : A\\B\\C", "envoyé : A\\B\\C\\c.txt"}));
  // A and A\\B now exist on the service and have rows, yet on disk they are still ordinary
  // folders: a push converts the path it was given and what is below, not the ancestors it had to
  // create.
  EXPECT_EQ(local_state("A"), "dossier");
  EXPECT_EQ(local_state("A\\B"), "dossier");
  EXPECT_EQ(local_state("A\\B\\C"), "dossier fantôme " + row_id("A\\B\\C") + " sync");

  sinks_->clear();
  service().log().clear();
  ok(push_local_changes(provider(), at("A")));
  // A and B found by their rows; only A's own file is new.
  EXPECT_EQ(requests(), (std::vector<std::string>{"envoi", "validation"}));
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"envoyé : A\\a.txt"});
  // The second push turned both folders into placeholders of the rows they already had.
  EXPECT_EQ(local_state("A"), "dossier fantôme " + row_id("A") + " sync");
  EXPECT_EQ(local_state("A\\B"), "dossier fantôme " + row_id("A\\B") + " sync");
}

TEST_F(Push, TheWalkPushesEveryEntryLogsFailuresAndGoesOn) {
  ok(create_folders(root_, "projet\\images"));
  write_file(at("projet\\lisez-moi.txt"), "l");
  { std::ofstream huge(at("projet\\images\\énorme.iso")); }
  // One byte over the limit, the smallest size that is refused. Resizing gives the file that
  // length without writing its content.
  fs::resize_file(at("projet\\images\\énorme.iso"), drive::kUploadLimit + 1);
  write_file(at("projet\\images\\petite.png"), "p");
  write_file(at("projet\\~$brouillon.docx"), "exclu");
  ok(create_folders(root_, "projet\\.directory"));  // excluded: never visited
  write_file(at("projet\\.directory\\dedans.txt"), "d");
  const fs::path outside = scratch_.path() / "dehors";
  fs::create_directories(outside / "sous");
  write_file(outside / "sous" / "volé.txt", "hors de la racine");
  // The link leads to a folder with a file in it, so a walk that followed links would upload
  // volé.txt.
  ASSERT_EQ(::symlink(outside.c_str(), at("projet\\lien").c_str()), 0);

  // Returns nothing to check: one refused entry must not stop the walk, and the log is where the
  // outcome can be read.
  push_local_tree(provider(), root_);
  // Written with "/" because this line starts with the absolute path, of which log() removes the
  // root.
  const std::string too_large = "projet/images/énorme.iso : " +
                                too_large_message({drive::kUploadLimit + 1, drive::kUploadLimit});
  std::vector<std::string> lines = log();
  std::ranges::sort(lines);  // entries come in the file system's order
  EXPECT_EQ(lines, (std::vector<std::string>{"dossier créé dans le cloud : projet",
                                             "dossier créé dans le cloud : projet\\images",
                                             "envoyé : projet\\images\\petite.png",
                                             "envoyé : projet\\lisez-moi.txt", too_large,
                                             "projet/lien : lien symbolique non synchronisé"}));

  // Everything in sync now: a second walk sends nothing and logs only the refusal again.
  sinks_->clear();
  service().log().clear();
  // The link is not reported a second time, while the file over the limit is. No request goes out
  // even for that file, so its size is checked before an upload is opened.
  push_local_tree(provider(), root_);
  EXPECT_EQ(log(), std::vector<std::string>{too_large});
  EXPECT_EQ(requests(), std::vector<std::string>{});

  // The whole tree is compared, so the excluded file and folder, the oversized file and the link's
  // target are all shown to be missing from the service.
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"projet", "dossier"},
                                                               {"projet\\images", "dossier"},
                                                               {"projet\\images\\petite.png", "p"},
                                                               {"projet\\lisez-moi.txt", "l"}}));
  EXPECT_EQ(local_state("projet\\images\\énorme.iso"), "fichier");
  EXPECT_EQ(local_state("projet\\.directory"), "dossier");
  // The link itself is left as it was, neither replaced nor turned into a placeholder.
  EXPECT_EQ(fs::read_symlink(at("projet\\lien")), outside);
}

// No event may ever name what the walk failed to push (made while the client did not run): the
// walk hands it to the engine, which pushes it again later. A file too large waits for a change.
TEST_F(Push, TheWalkHandsWhatFailedToTheEngine) {
  ok(create_folders(root_, "projet"));
  write_file(at("projet\\dedans.txt"), "dedans");
  write_file(at("seul.txt"), "seul");
  { std::ofstream huge(at("énorme.iso")); }
  fs::resize_file(at("énorme.iso"), drive::kUploadLimit + 1);
  // With no number of times given, the connection is dropped at each folder creation until the
  // faults are cleared. That fails projet and also dedans.txt, which needs its folder, while
  // seul.txt lies in the root and can be sent.
  service().faults().add({.method = "POST",
                          .path = "/v1/folders",
                          .times = std::nullopt,
                          .fault = {.drop_connection = true}});

  push_local_tree(provider(), root_);
  std::vector<std::string> queued;
  for (;;) {
    // The deadline is the present moment, so this takes what is already queued without waiting,
    // and the loop ends once no command comes.
    auto next = inbox_->receive_until(std::chrono::steady_clock::now());
    if (next.outcome != Receiver::Outcome::Command) break;
    // Commands of other kinds are taken from the queue and ignored.
    if (const auto* event = std::get_if<command::LocalEvent>(&*next.command)) {
      queued.push_back(event->path.native());
    }
  }
  std::ranges::sort(queued);
  // The oversized file is not in the queue: trying again cannot help until the file itself
  // changes. Nor is seul.txt, which was sent.
  EXPECT_EQ(queued,
            (std::vector<std::string>{at("projet").native(), at("projet\\dedans.txt").native()}));

  // Pushed again once the service answers, as the engine does with what it is sent.
  service().faults().clear();
  // The sorted order puts projet before its file, so the folder is pushed first. Pushing both must
  // succeed even though the first push already visits the content.
  for (const auto& path : queued) ok(push_local_changes(provider(), path));
  // seul.txt was not pushed again here, so its presence shows that the walk went on and sent it
  // despite the failures.
  EXPECT_EQ(remote_tree(),
            (std::map<std::string, std::string>{
                {"projet", "dossier"}, {"projet\\dedans.txt", "dedans"}, {"seul.txt", "seul"}}));
}

}  // namespace
}  // namespace velto::sync

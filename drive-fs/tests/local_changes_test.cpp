// Remote changes applied to real placeholders and plain entries of a connected root: each case
// arranges rows and local entries, applies its changes, and looks at the whole local tree, the
// log and the commands sent to the engine.
#include "drive-fs/local_changes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <regex>
#include <thread>

#include "drive-fs/placeholders.h"
#include "drive-fs/root_files.h"
#include "drive-fs/testing/sync_fixture.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
using cloudfiles::testing::quoted;
using cloudfiles::testing::read_file;
using cloudfiles::testing::run_program;
using cloudfiles::testing::start_traced_self;
using cloudfiles::testing::write_file;
using state::ItemKind;
using state::ItemRecord;
using state::LocalChange;
using testing::hydrated_paths;
using testing::ok;
using testing::SyncRootTest;

std::string id(int n) { return fmt::format("00000000-0000-4000-8000-{:012}", n); }

// Conflict copies carry the computer's name and the minute: "a (conflit).txt" stands for all.
std::string without_conflict_details(const std::string& text) {
  static const std::regex details(R"( \(conflit [^)]*\))");
  return std::regex_replace(text, details, " (conflit)");
}

class LocalChanges : public SyncRootTest {
 protected:
  void SetUp() override {
    SyncRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    put_folder(root_id(), std::nullopt, "");
  }

  std::string root_id() { return drive().root_folder_id(); }

  void put(const ItemRecord& row) {
    ok(provider().with_db([&](state::StateDb& db) { return db.upsert_item(row); }));
  }
  void put_folder(const std::string& item, std::optional<std::string> parent, std::string name,
                  std::optional<state::Rule> rule = std::nullopt) {
    put({.id = item,
         .is_folder = true,
         .parent_id = std::move(parent),
         .name = std::move(name),
         .size = 0,
         .remote_ts = 1'600'000'000,
         .synced = std::nullopt,
         .rule = rule});
  }
  void put_file(const std::string& item, std::string parent, std::string name,
                std::int64_t size = 5, std::optional<state::Rule> rule = std::nullopt) {
    put({.id = item,
         .is_folder = false,
         .parent_id = std::move(parent),
         .name = std::move(name),
         .size = size,
         .remote_ts = 1'600'000'000,
         .synced = state::SyncedCopy{.size = size, .mtime = 1'600'000'000},
         .rule = rule});
  }
  std::optional<ItemRecord> row(const std::string& item) { return ok(provider().get_item(item)); }

  // Local entries.
  void cloud_only(const std::string& path, const std::string& item, std::uint64_t size = 5) {
    const auto slash = path.rfind('\\');
    const fs::path parent = slash == std::string::npos ? root_ : at(path.substr(0, slash));
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    ok(create_placeholder(parent, name, item, ItemKind::File, size, 1'600'000'000));
  }
  void folder_placeholder(const std::string& path, const std::string& item) {
    ok(create_folders(root_, path));
    ok(convert_to_placeholder(at(path), item));
  }
  // A hydrated placeholder with `text`, in sync.
  void hydrated(const std::string& path, const std::string& item, const std::string& text) {
    write_file(at(path), text);
    ok(convert_to_placeholder(at(path), item));
  }
  // A hydrated placeholder whose content was edited here.
  void edited(const std::string& path, const std::string& item, const std::string& text) {
    hydrated(path, item, "avant");
    write_file(at(path), text);
  }
  // The placeholder `name` of id(1), edited here to `text` and last written at kVersionSecond,
  // and a new version of it with `remote` saved at that second, whose id this returns (its row
  // holds no local copy yet).
  static constexpr std::int64_t kVersionSecond = 1'650'000'000;
  std::string edited_beside_version(const std::string& name, const Bytes& remote,
                                    const std::string& text) {
    const std::string version = remote_file(root_id(), name, remote, kVersionSecond);
    put_file(version, root_id(), name, static_cast<std::int64_t>(remote.size()));
    ok(provider().clear_synced(version));
    edited(name, id(1), text);
    const timespec times[2] = {{kVersionSecond, 0}, {kVersionSecond, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, 0), 0);
    return version;
  }
  // A dehydrated placeholder of which only an attribute changed.
  void touched(const std::string& path, const std::string& item) {
    cloud_only(path, item);
    ASSERT_EQ(::chmod(at(path).c_str(), 0600), 0);
  }

  // The whole local tree, one line per entry in path order, conflict details left out.
  std::vector<std::string> tree() {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
      const fs::path& path = it->path();
      std::string line = fs::relative(path, root_).native() + " : ";
      const auto info = ok(placeholder_info(path));
      if (it->is_symlink()) {
        line += "lien";
      } else if (it->is_directory()) {
        line += info ? "dossier " + label(*info) : "dossier";
      } else if (!info) {
        line += "fichier = " + text_of(path);
      } else {
        line += "fantôme " + label(*info) + (info->in_sync ? "" : " modifié");
        line += info->hydrated ? " = " + text_of(path) : " (nuage)";
      }
      lines.push_back(without_conflict_details(line));
    }
    std::ranges::sort(lines);
    return lines;
  }
  static std::string text_of(const fs::path& path) {
    const Bytes bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
  }
  // "#n" for the item id(n), "#{id}" for an id the service gave.
  static std::string label(const PlaceholderInfo& info) {
    if (!info.item_id) return "sans id";
    if (!info.item_id->starts_with("00000000-0000-4000-8000-")) return "#" + *info.item_id;
    return "#" + std::to_string(std::stoi(info.item_id->substr(24)));
  }

  std::vector<std::string> log() {
    std::vector<std::string> lines;
    for (const auto& line : sinks_->lines()) {
      std::string shown = line;
      for (auto at = shown.find(root_.native() + "/"); at != std::string::npos;
           at = shown.find(root_.native() + "/")) {
        shown.erase(at, root_.native().size() + 1);
      }
      lines.push_back(without_conflict_details(shown));
    }
    return lines;
  }

  // The local events queued, as relative paths in the order sent.
  std::vector<std::string> events() {
    std::vector<std::string> paths;
    for (;;) {
      auto next = inbox_->receive_until(std::chrono::steady_clock::now());
      if (next.outcome != Receiver::Outcome::Command) return paths;
      if (const auto* event = std::get_if<command::LocalEvent>(&*next.command)) {
        paths.push_back(without_conflict_details(relative_path(root_, event->path).value_or("?")));
      }
    }
  }

  // Empties the root and the database for the next case.
  void reset() {
    provider().set_start_unsettled(false);
    for (const auto& entry : ok(list_folder(root_, ""))) ok(remove_tree(root_, entry.name));
    ok(provider().with_db([&](state::StateDb& db) -> Result<void> {
      for (const auto& child : VELTO_TRY(db.list_children(root_id()))) {
        VELTO_TRY(db.delete_subtree(child.id));
      }
      return {};
    }));
    // The removals above may queue deletions of ids the next case uses again.
    for (const auto& row : ok(provider().list_pending_deletes())) {
      ok(provider().remove_pending(row.item_id));
    }
    (void)events();
    sinks_->clear();
  }
};

TEST_F(LocalChanges, EachChangeOnRealPlaceholders) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<LocalChange> changes;
    std::vector<std::string> tree;
    std::vector<std::string> log = {};
    std::vector<std::string> events = {};
  };
  const std::string r = root_id();
  const std::vector<Case> cases = {
      {"la racine créée : rien", [] {}, {state::Created{r, ItemKind::Folder, ""}}, {}},
      {"un dossier créé avec tout ce qu'il contient, une seule fois",
       [&] {
         put_folder(id(1), r, "Photos");
         put_folder(id(2), id(1), "2024");
         put_file(id(3), id(2), "plage.jpg", 4096 * 3 + 1);
         put_file(id(4), id(1), "liste.txt");
       },
       {state::Created{id(1), ItemKind::Folder, "Photos"},
        state::Created{id(2), ItemKind::Folder, "Photos\\2024"},
        state::Created{id(3), ItemKind::File, "Photos\\2024\\plage.jpg"},
        state::Created{id(4), ItemKind::File, "Photos\\liste.txt"}},
       {"Photos : dossier #1", "Photos/2024 : dossier #2",
        "Photos/2024/plage.jpg : fantôme #3 (nuage)", "Photos/liste.txt : fantôme #4 (nuage)"}},
      {"sous un dossier exclu : rien",
       [&] {
         put_folder(id(1), r, "Privé", state::Rule::Excluded);
         put_file(id(2), id(1), "secret.txt");
       },
       {state::Created{id(2), ItemKind::File, "Privé\\secret.txt"}},
       {}},
      {"un fichier créé là où un fichier ordinaire existe : il reste tel quel",
       [&] {
         put_file(id(1), r, "notes.txt");
         write_file(at("notes.txt"), "à moi");
       },
       {state::Created{id(1), ItemKind::File, "notes.txt"}},
       {"notes.txt : fichier = à moi"}},
      {"un dossier ordinaire devient le fantôme de son dossier ; les noms impossibles restent au "
       "service",
       [&] {
         put_folder(id(1), r, "Docs");
         put_file(id(2), id(1), "..");
         put_file(id(3), id(1), "a/b");
         put_file(id(4), id(1), std::string("nul\0x", 5));
         put_file(id(5), id(1), "c\\d");
         put_file(id(6), id(1), "bon.txt");
         put_file(id(7), id(1), "gardé.txt");
         ok(create_folders(root_, "Docs"));
         write_file(at("Docs\\gardé.txt"), "à moi");
       },
       {state::Created{id(1), ItemKind::Folder, "Docs"}},
       {"Docs : dossier #1", "Docs/bon.txt : fantôme #6 (nuage)",
        "Docs/gardé.txt : fichier = à moi"}},
      {"déplacement : la cible prise par un utilisateur garde les deux",
       [&] {
         put_file(id(1), r, "b.txt");
         cloud_only("a.txt", id(1));
         write_file(at("b.txt"), "pris");
       },
       {state::Moved{id(1), ItemKind::File, "a.txt", "b.txt"}},
       {"a.txt : fantôme #1 (nuage)", "b.txt : fichier = pris"}},
      // A file sent from here as a new item under the name the move freed on the service.
      {"déplacement : la source tient le fantôme d'un autre élément connu, qui reste ; l'élément "
       "vient à sa nouvelle place",
       [&] {
         put_file(id(1), r, "b.txt");
         put_file(id(2), r, "a.txt");
         hydrated("a.txt", id(2), "envoyé ici");
       },
       {state::Moved{id(1), ItemKind::File, "a.txt", "b.txt"}},
       {"a.txt : fantôme #2 = envoyé ici", "b.txt : fantôme #1 (nuage)"}},
      {"déplacement : une source absente ne fait rien, une autre va dans ses dossiers",
       [&] {
         // The database holds the new places already, as after the change's transaction.
         put_folder(id(3), r, "n");
         put_folder(id(4), id(3), "m");
         put_file(id(1), id(4), "y.txt");
         cloud_only("x.txt", id(1));
       },
       {state::Moved{id(2), ItemKind::File, "absent.txt", "ailleurs.txt"},
        state::Moved{id(1), ItemKind::File, "x.txt", "n\\m\\y.txt"}},
       {"n : dossier", "n/m : dossier", "n/m/y.txt : fantôme #1 (nuage)"}},
      {"déplacement hors d'un dossier exclu : ce qui n'y était pas placé vient à sa nouvelle "
       "place, sauf dans un dossier exclu aussi ; absent d'un dossier inclus, rien",
       [&] {
         put_folder(id(1), r, "Privé", state::Rule::Excluded);
         put_folder(id(2), r, "Public");
         put_folder(id(3), r, "Caché", state::Rule::Excluded);
         put_folder(id(4), r, "Inclus");
         folder_placeholder("Public", id(2));
         folder_placeholder("Inclus", id(4));
         // The new places, as after the change's transaction.
         put_file(id(5), id(2), "f.iso");
         put_folder(id(6), id(2), "Sous");
         put_file(id(7), id(6), "g.txt");
         put_file(id(8), id(3), "h.txt");
         put_file(id(9), id(2), "retiré.txt");
       },
       {state::Moved{id(5), ItemKind::File, "Privé\\f.iso", "Public\\f.iso"},
        state::Moved{id(6), ItemKind::Folder, "Privé\\Sous", "Public\\Sous"},
        state::Moved{id(8), ItemKind::File, "Privé\\h.txt", "Caché\\h.txt"},
        state::Moved{id(9), ItemKind::File, "Inclus\\retiré.txt", "Public\\retiré.txt"}},
       {"Inclus : dossier #4", "Public : dossier #2", "Public/Sous : dossier #6",
        "Public/Sous/g.txt : fantôme #7 (nuage)", "Public/f.iso : fantôme #5 (nuage)"}},
      {"déplacement dans un dossier nouveau du même lot : l'entrée d'ici y va, sans double",
       [&] {
         put_folder(id(1), r, "Distant");
         put_file(id(2), id(1), "b.txt");
         put_folder(id(4), id(1), "Sous");
         put_file(id(5), id(4), "c.txt");
         put_file(id(3), id(1), "neuf.txt");
         hydrated("b.txt", id(2), "lu ici");
         folder_placeholder("Sous", id(4));
         hydrated("Sous\\c.txt", id(5), "aussi");
       },
       {state::Created{id(1), ItemKind::Folder, "Distant"},
        state::Moved{id(2), ItemKind::File, "b.txt", "Distant\\b.txt"},
        state::Moved{id(4), ItemKind::Folder, "Sous", "Distant\\Sous"},
        state::Created{id(3), ItemKind::File, "Distant\\neuf.txt"}},
       {"Distant : dossier #1", "Distant/Sous : dossier #4",
        "Distant/Sous/c.txt : fantôme #5 = aussi", "Distant/b.txt : fantôme #2 = lu ici",
        "Distant/neuf.txt : fantôme #3 (nuage)"}},
      // The batch's paths were read before the folder was renamed here (its row and the local
      // folder already say "Après"): nothing is made at the old name.
      {"dossier renommé ici après la lecture du lot : créations, version et arrivée le suivent",
       [&] {
         put_folder(id(1), r, "Après");
         folder_placeholder("Après", id(1));
         cloud_only("Après\\f7.txt", id(2));
         put_file(id(3), id(1), "f7.txt", 9);
         put_folder(id(4), id(1), "d16");
         put_file(id(5), id(4), "f15.txt");
         put_file(id(6), id(1), "f8.txt");
         cloud_only("f8.txt", id(6));
       },
       {state::ContentChanged{id(3), id(2), "Avant\\f7.txt"},
        state::Created{id(4), ItemKind::Folder, "Avant\\d16"},
        state::Created{id(5), ItemKind::File, "Avant\\d16\\f15.txt"},
        state::Moved{id(6), ItemKind::File, "f8.txt", "Avant\\f8.txt"}},
       {"Après : dossier #1", "Après/d16 : dossier #4", "Après/d16/f15.txt : fantôme #5 (nuage)",
        "Après/f7.txt : fantôme #3 (nuage)", "Après/f8.txt : fantôme #6 (nuage)"}},
      // Renamed (here in letter case) while the client did not run, or being renamed by the
      // layer: the database still names the folder "d11", its placeholder is "D11".
      {"dossier renommé ici que la base nomme encore à l'ancienne : le lot va dans son fantôme",
       [&] {
         put_folder(id(1), r, "d11");
         folder_placeholder("D11", id(1));
         put_file(id(2), id(1), "f7-2.txt");
         cloud_only("D11\\f7.txt", id(2));
         put_file(id(3), id(1), "neuf.txt");
         cloud_only("D11\\parti.txt", id(5));
       },
       {state::Moved{id(2), ItemKind::File, "d11\\f7.txt", "d11\\f7-2.txt"},
        state::Created{id(3), ItemKind::File, "d11\\neuf.txt"},
        state::Deleted{ItemKind::File, "d11\\parti.txt"}},
       {"D11 : dossier #1", "D11/f7-2.txt : fantôme #2 (nuage)",
        "D11/neuf.txt : fantôme #3 (nuage)"}},
      // At the start, before its walk follows a folder moved into another while the client did
      // not run: the database still places "Dossier" at the root. What the batch moves into it
      // goes into its placeholder, and a folder the batch made in it, whose creation waits for
      // the start's recreation, is made there as the move's folder, not at the old place.
      {"au démarrage, dossier déplacé dans un autre pendant l'arrêt : ce qui y arrive le suit",
       [&] {
         provider().set_start_unsettled(true);
         put_folder(id(1), r, "Ici");
         folder_placeholder("Ici", id(1));
         put_folder(id(2), r, "Dossier");
         folder_placeholder("Ici\\Dossier", id(2));
         put_folder(id(4), id(2), "Sous");
         put_file(id(3), id(4), "garde.txt");
         cloud_only("Ici\\Dossier\\garde.txt", id(3));
         put_file(id(5), id(2), "neuf.txt");
         cloud_only("neuf.txt", id(5));
         put_folder(id(6), id(2), "Carton");
         folder_placeholder("Carton", id(6));
       },
       {state::Moved{id(5), ItemKind::File, "neuf.txt", "Dossier\\neuf.txt"},
        state::Moved{id(6), ItemKind::Folder, "Carton", "Dossier\\Carton"},
        state::Created{id(4), ItemKind::Folder, "Dossier\\Sous"},
        state::Moved{id(3), ItemKind::File, "Dossier\\garde.txt", "Dossier\\Sous\\garde.txt"}},
       {"Ici : dossier #1", "Ici/Dossier : dossier #2", "Ici/Dossier/Carton : dossier #6",
        "Ici/Dossier/Sous : dossier", "Ici/Dossier/Sous/garde.txt : fantôme #3 (nuage)",
        "Ici/Dossier/neuf.txt : fantôme #5 (nuage)"}},
      // The whole tree read once for the first step; a later step of the same batch moves the
      // folder above the one found, which is then looked for again, not taken for an error.
      {"au démarrage, le dossier trouvé dans l'arborescence déplacé par un pas du lot : relu",
       [&] {
         provider().set_start_unsettled(true);
         put_folder(id(1), r, "La");
         folder_placeholder("Ici", id(1));
         put_folder(id(2), r, "Dossier");
         folder_placeholder("Ici\\Dossier", id(2));
         put_file(id(3), id(2), "w.txt");
         cloud_only("w.txt", id(3));
         put_file(id(4), id(2), "x.txt");
         cloud_only("x.txt", id(4));
       },
       {state::Moved{id(3), ItemKind::File, "w.txt", "Dossier\\w.txt"},
        state::Moved{id(1), ItemKind::Folder, "Ici", "La"},
        state::Moved{id(4), ItemKind::File, "x.txt", "Dossier\\x.txt"}},
       {"La : dossier #1", "La/Dossier : dossier #2", "La/Dossier/w.txt : fantôme #3 (nuage)",
        "La/Dossier/x.txt : fantôme #4 (nuage)"}},
      {"contenu changé d'un fichier modifié ici : une copie, puis la nouvelle version",
       [&] {
         put_file(id(2), r, "rapport.txt", 12);
         edited("rapport.txt", id(1), "mes ajouts");
       },
       {state::ContentChanged{id(2), id(1), "rapport.txt"}},
       {"rapport (conflit).txt : fichier = mes ajouts", "rapport.txt : fantôme #2 (nuage)"},
       {"conflit : version locale gardée sous rapport (conflit).txt"}},
      {"contenu changé d'un fantôme libéré dont seul un attribut a changé : pas de copie",
       [&] {
         put_file(id(2), r, "photo.jpg", 9);
         touched("photo.jpg", id(1));
       },
       {state::ContentChanged{id(2), id(1), "photo.jpg"}},
       {"photo.jpg : fantôme #2 (nuage)"}},
      {"contenu changé d'un fichier absent : il revient",
       [&] { put_file(id(2), r, "revenu.txt"); },
       {state::ContentChanged{id(2), id(1), "revenu.txt"}},
       {"revenu.txt : fantôme #2 (nuage)"}},
      {"contenu changé d'un fichier ordinaire : refusé, intact ; le reste du lot passe",
       [&] {
         put_file(id(1), r, "ordinaire.txt");
         put_file(id(2), r, "après.txt");
         write_file(at("ordinaire.txt"), "intact");
       },
       {state::ContentChanged{id(1), id(9), "ordinaire.txt"},
        state::Created{id(2), ItemKind::File, "après.txt"}},
       {"après.txt : fantôme #2 (nuage)", "ordinaire.txt : fichier = intact"},
       {fmt::format("ContentChanged {{ id: \"{}\", old_id: \"{}\", path: \"ordinaire.txt\" }} : "
                    "Mise à jour de ordinaire.txt : ce n'est pas un fantôme",
                    id(1), id(9))}},
      // Without a row, the item was replaced again or removed later in its batch: that step
      // brings what is left, and nothing is made or logged here.
      {"création ou contenu changé d'un élément sans ligne",
       [] {},
       {state::Created{id(1), ItemKind::File, "x"}, state::ContentChanged{id(1), id(9), "x"}},
       {},
       {}},
      {"fichiers supprimés : synchronisé, modifié, libéré touché, ordinaire",
       [&] {
         hydrated("sync.txt", id(1), "s");
         edited("modifié.txt", id(2), "à garder");
         touched("touché.txt", id(3));
         write_file(at("ordinaire.txt"), "jamais envoyé");
       },
       {state::Deleted{ItemKind::File, "sync.txt"}, state::Deleted{ItemKind::File, "modifié.txt"},
        state::Deleted{ItemKind::File, "touché.txt"},
        state::Deleted{ItemKind::File, "ordinaire.txt"},
        state::Deleted{ItemKind::File, "absent.txt"}},
       {"modifié (conflit).txt : fichier = à garder", "ordinaire.txt : fichier = jamais envoyé"},
       {"conservé sur cet ordinateur : ordinaire.txt"},
       {"ordinaire.txt"}},
      {"dossier supprimé : ce qui n'existe qu'ici reste avec ses dossiers",
       [&] {
         folder_placeholder("Projet", id(1));
         hydrated("Projet\\plein.txt", id(2), "p");
         cloud_only("Projet\\nuage.txt", id(3));
         folder_placeholder("Projet\\vide", id(4));
         cloud_only("Projet\\vide\\n.txt", id(5));
         folder_placeholder("Projet\\a", id(6));
         write_file(at("Projet\\a\\nouveau.txt"), "nouveau");
         edited("Projet\\a\\modifié.txt", id(7), "modifs");
         ok(create_folders(root_, "Projet\\ordinaire"));
       },
       {state::Deleted{ItemKind::Folder, "Projet"}},
       {"Projet : dossier #1", "Projet/a : dossier #6",
        "Projet/a/modifié (conflit).txt : fichier = modifs",
        "Projet/a/nouveau.txt : fichier = nouveau", "Projet/ordinaire : dossier"},
       {"conservé sur cet ordinateur : Projet\\a\\modifié (conflit).txt",
        "conservé sur cet ordinateur : Projet\\a\\nouveau.txt",
        "conservé sur cet ordinateur : Projet\\ordinaire"},
       {"Projet", "Projet\\a", "Projet\\ordinaire", "Projet\\a\\modifié (conflit).txt",
        "Projet\\a\\nouveau.txt"}},
      {"dossier supprimé sans rien à garder : il part entier",
       [&] {
         folder_placeholder("Vieux", id(1));
         folder_placeholder("Vieux\\sous", id(2));
         hydrated("Vieux\\sous\\f.txt", id(3), "f");
       },
       {state::Deleted{ItemKind::Folder, "Vieux"}},
       {}},
      {"une suppression ou un remplacement d'un genre qui n'est pas celui de l'entrée",
       [&] {
         folder_placeholder("dossier", id(1));
         cloud_only("fichier", id(2));
         ok(create_folders(root_, "ordinaire"));
         put_file(id(3), r, "dossier");
       },
       {state::Deleted{ItemKind::File, "dossier"}, state::Deleted{ItemKind::Folder, "fichier"},
        state::ContentChanged{id(3), id(9), "dossier"},
        state::Deleted{ItemKind::File, "ordinaire"}},
       {"dossier : dossier #1", "fichier : fantôme #2 (nuage)", "ordinaire : dossier"},
       {fmt::format("ContentChanged {{ id: \"{}\", old_id: \"{}\", path: \"dossier\" }} : "
                    "Mise à jour de dossier : un dossier à la place du fichier",
                    id(3), id(9)),
        "conservé sur cet ordinateur : ordinaire"},
       {"ordinaire"}},
      {"la racine ne se supprime ni ne se déplace",
       [&] { hydrated("reste.txt", id(1), "r"); },
       {state::Deleted{ItemKind::Folder, ""}, state::Moved{r, ItemKind::Folder, "", "ailleurs"},
        state::Moved{id(1), ItemKind::File, "reste.txt", ""}},
       {"reste.txt : fantôme #1 = r"},
       {"Deleted { kind: Folder, path: \"\" } : la racine ne se supprime ni ne se déplace",
        fmt::format("Moved {{ id: \"{}\", kind: Folder, from: \"\", to: \"ailleurs\" }} : la "
                    "racine ne se supprime ni ne se déplace",
                    r),
        fmt::format("Moved {{ id: \"{}\", kind: File, from: \"reste.txt\", to: \"\" }} : la "
                    "racine ne se supprime ni ne se déplace",
                    id(1))}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange();
    apply_local_changes(provider(), c.changes);
    EXPECT_EQ(tree(), c.tree);
    EXPECT_EQ(log(), c.log);
    EXPECT_EQ(events(), c.events);
  }
}

TEST_F(LocalChanges, TwoConflictsOfOneFileWithinAMinuteKeepBothVersions) {
  put_file(id(2), root_id(), "rapport.txt", 12);
  edited("rapport.txt", id(1), "premier");
  apply_local_changes(provider(), {state::ContentChanged{id(2), id(1), "rapport.txt"}});
  // Written whole again over the cloud-only file, then replaced remotely once more.
  write_file(at("rapport.txt"), "second");
  put_file(id(3), root_id(), "rapport.txt", 12);
  apply_local_changes(provider(), {state::ContentChanged{id(3), id(2), "rapport.txt"}});
  EXPECT_EQ(tree(), (std::vector<std::string>{"rapport (conflit) (2).txt : fichier = second",
                                              "rapport (conflit).txt : fichier = premier",
                                              "rapport.txt : fantôme #3 (nuage)"}));
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "conflit : version locale gardée sous rapport (conflit).txt",
                       "conflit : version locale gardée sous rapport (conflit) (2).txt"}));
  EXPECT_EQ(row(id(3))->synced, std::nullopt);
}

TEST_F(LocalChanges, AFileAProgramWritesIntoKeepsEveryWriteWhenItsItemIsReplacedOrRemoved) {
  // A program holds the file open for writing through one descriptor while the remote item is
  // removed or replaced: the file it writes into is kept aside, whatever it writes before and
  // after, and never removed under it.
  struct Case {
    std::string name;
    bool written_before;  // the file is not in sync any more when the change comes
    bool removed;         // Deleted, else ContentChanged to a new version
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"supprimé, déjà modifié",
       true,
       true,
       {"journal (conflit).txt : fichier = début avant après"}},
      {"supprimé, ouvert sans écriture encore",
       false,
       true,
       {"journal (conflit).txt : fichier = début après"}},
      {"remplacé, déjà modifié",
       true,
       false,
       {"journal (conflit).txt : fichier = début avant après", "journal.txt : fantôme #2 (nuage)"}},
      {"remplacé, ouvert sans écriture encore",
       false,
       false,
       {"journal (conflit).txt : fichier = début après", "journal.txt : fantôme #2 (nuage)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    hydrated("journal.txt", id(1), "début");
    const int fd = ::open(at("journal.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.written_before) EXPECT_EQ(::write(fd, " avant", 6), 6);
    if (c.removed) {
      apply_local_changes(provider(), {state::Deleted{ItemKind::File, "journal.txt"}});
    } else {
      put_file(id(2), root_id(), "journal.txt", 12);
      apply_local_changes(provider(), {state::ContentChanged{id(2), id(1), "journal.txt"}});
    }
    EXPECT_EQ(::write(fd, " après", 7), 7);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(tree(), c.tree);
  }
}

TEST_F(LocalChanges, NothingOutsideTheRootIsTouchedThroughAUsersLink) {
  const fs::path outside = scratch_.path() / "dehors";
  fs::create_directories(outside / "sub");
  write_file(outside / "sub" / "x.txt", "à garder");
  fs::create_directory_symlink(outside, at("docs"));
  hydrated("a.txt", id(1), "a");
  put_folder(id(2), root_id(), "docs");
  put_folder(id(3), id(2), "sub");
  put_file(id(4), id(3), "y.txt");

  apply_local_changes(provider(), {state::Deleted{ItemKind::Folder, "docs\\sub"},
                                   state::Deleted{ItemKind::File, "docs\\sub\\x.txt"},
                                   state::Moved{id(1), ItemKind::File, "a.txt", "docs\\a.txt"},
                                   state::Moved{id(5), ItemKind::File, "docs\\sub\\x.txt", "b.txt"},
                                   state::Created{id(4), ItemKind::File, "docs\\sub\\y.txt"},
                                   state::Created{id(2), ItemKind::Folder, "docs"},
                                   state::Deleted{ItemKind::Folder, "..\\dehors"},
                                   state::Moved{id(1), ItemKind::File, "a.txt", "..\\a.txt"}});
  EXPECT_EQ(text_of(outside / "sub" / "x.txt"), "à garder");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(outside)) ++entries;
  EXPECT_EQ(entries, 2u);
  EXPECT_TRUE(fs::is_symlink(at("docs")));
  EXPECT_EQ(text_of(at("a.txt")), "a");
  const auto lines = log();
  ASSERT_EQ(lines.size(), 8u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(lines[i].ends_with("Too many levels of symbolic links")) << lines[i];
  }
  EXPECT_TRUE(lines[6].ends_with(" : Chemin invalide sous la racine : ..\\dehors")) << lines[6];
  EXPECT_TRUE(lines[7].ends_with(" : Chemin invalide sous la racine : ..\\a.txt")) << lines[7];

  // The link itself where a removed folder was is the user's: it stays.
  sinks_->clear();
  apply_local_changes(provider(), {state::Deleted{ItemKind::Folder, "docs"}});
  EXPECT_TRUE(fs::is_symlink(at("docs")));
  EXPECT_EQ(log(), std::vector<std::string>{"conservé sur cet ordinateur : docs"});
  EXPECT_EQ(events(), std::vector<std::string>{"docs"});
}

TEST_F(LocalChanges, FilesKeptOnThisComputerArePinnedAndHydrated) {
  const Bytes old_content = cloudfiles::testing::pattern_bytes(3000, 1);
  const Bytes new_content = cloudfiles::testing::pattern_bytes(7000, 2);
  put_folder(id(1), root_id(), "Local", state::Rule::Local);
  const std::string first = remote_file(root_id(), "a.bin", old_content);
  put_file(first, id(1), "a.bin", static_cast<std::int64_t>(old_content.size()));
  apply_local_changes(provider(), {state::Created{id(1), ItemKind::Folder, "Local"},
                                   state::Created{first, ItemKind::File, "Local\\a.bin"}});
  EXPECT_EQ(hydrated_paths(receive_until([](const auto& got) { return !got.empty(); })),
            std::vector<fs::path>{at("Local\\a.bin")});
  ok(hydrate_placeholder(at("Local\\a.bin")));
  const auto info = ok(placeholder_info(at("Local\\a.bin")));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->pin_state, cloudfiles::PinState::Pinned);
  EXPECT_TRUE(info->hydrated);
  EXPECT_EQ(read_file(at("Local\\a.bin")), old_content);
  // The folder itself is never pinned.
  EXPECT_EQ(ok(placeholder_info(at("Local")))->pin_state, cloudfiles::PinState::Unspecified);

  // A new version: the old content goes and the new one comes.
  const std::string second = remote_file(root_id(), "b.bin", new_content);
  ok(provider().with_db([&](state::StateDb& db) { return db.remap_item_id(first, second); }));
  put_file(second, id(1), "a.bin", static_cast<std::int64_t>(new_content.size()));
  apply_local_changes(provider(), {state::ContentChanged{second, first, "Local\\a.bin"}});
  EXPECT_EQ(hydrated_paths(receive_until([](const auto& got) { return !got.empty(); })),
            std::vector<fs::path>{at("Local\\a.bin")});
  ok(hydrate_placeholder(at("Local\\a.bin")));
  EXPECT_EQ(read_file(at("Local\\a.bin")), new_content);
  EXPECT_EQ(ok(placeholder_info(at("Local\\a.bin")))->item_id, second);
}

TEST_F(LocalChanges, ALargeNewFolderIsMadeWholeAroundWhatIsAlreadyHere) {
  // Enough files for their placeholders to be made on several threads.
  constexpr int kFiles = 150;
  put_folder(id(1), root_id(), "Grand");
  std::vector<std::string> expected = {"Grand : dossier #1"};
  for (int n = 0; n < kFiles; ++n) {
    const std::string name = fmt::format("f{:03}.txt", n);
    put_file(id(100 + n), id(1), name, n);
    expected.push_back(fmt::format("Grand/{} : fantôme #{} (nuage)", name, 100 + n));
  }
  // A plain folder of that name, holding the user's file under one of the names: both stay
  // theirs, the folder becoming the placeholder.
  ok(create_folders(root_, "Grand"));
  write_file(at("Grand\\f007.txt"), "à moi");
  expected[8] = "Grand/f007.txt : fichier = à moi";
  // Two items of one name: the first listed takes it, whatever the threads do.
  put_file(id(20), id(1), "double.txt");
  put_file(id(21), id(1), "double.txt");
  expected.push_back("Grand/double.txt : fantôme #20 (nuage)");
  put_file(id(22), id(1), "exclu.txt", 5, state::Rule::Excluded);
  // A folder kept on this computer: its file is pinned and fetched.
  put_folder(id(30), id(1), "Local", state::Rule::Local);
  const std::string kept = remote_file(root_id(), "gardé.txt", as_bytes("gardé"));
  put_file(kept, id(30), "gardé.txt", 6);
  expected.push_back("Grand/Local : dossier #30");
  expected.push_back(fmt::format("Grand/Local/gardé.txt : fantôme #{} = gardé", kept));
  std::ranges::sort(expected);

  apply_local_changes(provider(), {state::Created{id(1), ItemKind::Folder, "Grand"}});
  EXPECT_EQ(hydrated_paths(receive_until([](const auto& got) { return !got.empty(); })),
            std::vector<fs::path>{at("Grand\\Local\\gardé.txt")});
  EXPECT_EQ(ok(placeholder_info(at("Grand\\Local\\gardé.txt")))->pin_state,
            cloudfiles::PinState::Pinned);
  EXPECT_EQ(tree(), expected);
  EXPECT_EQ(log(), (std::vector<std::string>{"téléchargement de Grand/Local/gardé.txt",
                                             "téléchargé : Grand/Local/gardé.txt (6 o)"}));
  // Each placeholder has its row's size and time.
  struct stat st {};
  ASSERT_EQ(::stat(at("Grand\\f149.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 149);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
}

TEST_F(LocalChanges, ANewTreeOfManyFoldersIsMadeWholeWhileItIsWalked) {
  // Folders and files made on several threads while the walk goes on: files listed before and
  // after a subfolder, a folder of more files than a thread takes at once, folders made before
  // what goes in them.
  put_folder(id(1), root_id(), "Arbre");
  std::vector<std::string> expected = {"Arbre : dossier #1"};
  int next_file = 1000;
  const auto files = [&](const std::string& folder_id, const std::string& path, int count) {
    for (int n = 0; n < count; ++n) {
      const std::string name = fmt::format("f{:03}.txt", n);
      put_file(id(next_file), folder_id, name, n);
      expected.push_back(fmt::format("{}/{} : fantôme #{} (nuage)", path, name, next_file));
      ++next_file;
    }
  };
  const auto folder = [&](int n, const std::string& parent_id, const std::string& path) {
    const auto slash = path.rfind('/');
    put_folder(id(n), parent_id, slash == std::string::npos ? path : path.substr(slash + 1));
    expected.push_back(fmt::format("Arbre/{} : dossier #{}", path, n));
  };
  files(id(1), "Arbre", 20);
  folder(2, id(1), "e");  // listed among the files of Arbre
  files(id(2), "Arbre/e", 300);
  folder(3, id(2), "e/profond");
  files(id(3), "Arbre/e/profond", 40);
  // Two items of one name in a folder still to be made: made in order once it is there.
  put_file(id(30), id(3), "double.txt");
  put_file(id(31), id(3), "double.txt");
  expected.push_back("Arbre/e/profond/double.txt : fantôme #30 (nuage)");
  folder(4, id(1), "a");
  files(id(4), "Arbre/a", 10);
  folder(5, id(4), "a/b");
  folder(6, id(5), "a/b/c");
  files(id(6), "Arbre/a/b/c", 70);
  // A plain folder of the user's where a new folder goes, holding a file of one of the names:
  // both stay the user's, the folder becoming the placeholder, and what goes in it is made.
  ok(create_folders(root_, "Arbre\\a"));
  write_file(at("Arbre\\a\\f004.txt"), "à moi");
  std::ranges::sort(expected);
  const auto mine = std::ranges::find_if(
      expected, [](const std::string& line) { return line.starts_with("Arbre/a/f004.txt :"); });
  ASSERT_NE(mine, expected.end());
  *mine = "Arbre/a/f004.txt : fichier = à moi";

  apply_local_changes(provider(), {state::Created{id(1), ItemKind::Folder, "Arbre"}});
  EXPECT_EQ(tree(), expected);
  EXPECT_EQ(log(), std::vector<std::string>{});
}

TEST_F(LocalChanges, AnUploadWhoseAnswerWasLostIsRecognisedWithoutACopy) {
  // The upload reached the service; its answer did not come back, so the placeholder still
  // carries the old id with the edits that made the new version.
  const Bytes content = cloudfiles::testing::pattern_bytes(5000, 3);
  const std::string text(content.begin(), content.end());
  const std::string uploaded = edited_beside_version("envoyé.bin", content, text);

  apply_local_changes(provider(), {state::ContentChanged{uploaded, id(1), "envoyé.bin"}});
  EXPECT_EQ(log(), std::vector<std::string>{});
  const auto info = ok(placeholder_info(at("envoyé.bin")));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->item_id, uploaded);
  EXPECT_TRUE(info->in_sync);
  EXPECT_TRUE(info->hydrated);
  EXPECT_EQ(read_file(at("envoyé.bin")), content);
  EXPECT_EQ(row(uploaded)->synced,
            (state::SyncedCopy{.size = static_cast<std::int64_t>(content.size()),
                               .mtime = 1'650'000'000}));
  EXPECT_EQ(ok(list_folder(root_, "")).size(), 1u);

  // The same bytes with another time (a file left by a sign-out carries the item's time on
  // the service): identical content is never a conflict, no copy is made.
  ok(provider().clear_synced(uploaded));
  write_file(at("envoyé.bin"), text);
  const timespec later[2] = {{1'650'000'001, 0}, {1'650'000'001, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("envoyé.bin").c_str(), later, 0), 0);
  apply_local_changes(provider(), {state::ContentChanged{uploaded, id(1), "envoyé.bin"}});
  EXPECT_EQ(log(), std::vector<std::string>{});
  EXPECT_EQ(ok(list_folder(root_, "")).size(), 1u);
  EXPECT_EQ(read_file(at("envoyé.bin")), content);
}

TEST_F(LocalChanges, AVersionFromElsewhereOfTheSameSizeAndSecondIsNoUploadOfOurs) {
  // Saved on another device within the second of the edit made here, as long as it, and
  // differing from it in its last byte only.
  const Bytes theirs = cloudfiles::testing::pattern_bytes(5000, 4);
  std::string mine(theirs.begin(), theirs.end());
  mine.back() = static_cast<char>(mine.back() ^ 1);
  const std::string version = edited_beside_version("même.bin", theirs, mine);

  apply_local_changes(provider(), {state::ContentChanged{version, id(1), "même.bin"}});
  EXPECT_EQ(log(),
            std::vector<std::string>{"conflit : version locale gardée sous même (conflit).bin"});
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path().filename().native().starts_with("même (conflit")) {
      copies.push_back(text_of(entry.path()));
    }
  }
  EXPECT_EQ(copies, std::vector<std::string>{mine});
  const auto info = ok(placeholder_info(at("même.bin")));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->item_id, version);
  EXPECT_FALSE(info->hydrated);
  ok(hydrate_placeholder(at("même.bin")));
  EXPECT_EQ(read_file(at("même.bin")), theirs);
}

#if defined(__x86_64__)
// A program removes or renames an entry while the engine refreshes it: the engine has read the
// rows, the program's removal or rename reaches the service and the database, the entry goes,
// and only then does the engine look at the entry. Each case is run in a process of its own
// whose threads are traced system call by system call: the engine's thread is held at its look
// at `held_at` (the name it looks up), the program runs, and the thread goes on once it is done.
struct RaceCase {
  const char* name;
  const char* held_at;
  const char* program;  // a shell command, "{}" standing for the root
};
constexpr std::array kRaceCases = {
    RaceCase{"fichier supprimé", "f.txt", "rm {}/f.txt"},
    RaceCase{"fichier renommé", "f.txt", "mv {}/f.txt {}/g.txt"},
    RaceCase{"fichier d'un dossier supprimé", "d", "rm {}/d/f.txt"},
    RaceCase{"sous-dossier d'un dossier supprimé", "d", "rmdir {}/d/s"},
    // A new file arriving in a folder renamed (here in letter case) once its path was read.
    RaceCase{"dossier renommé à l'arrivée d'un fichier", "f.txt", "mv {}/d {}/D"},
};

// Run by APlaceholderRemovedOrMovedWhileItIsRefreshedIsNotMadeAgain, in a traced process of
// its own, for the case VELTO_SYNC_RACE_CASE; writes the root into VELTO_SYNC_RACE_MARKER just
// before the refresh.
TEST_F(LocalChanges, RaceHelper) {
  const char* marker = std::getenv("VELTO_SYNC_RACE_MARKER");
  const char* which = std::getenv("VELTO_SYNC_RACE_CASE");
  if (marker == nullptr || which == nullptr) {
    GTEST_SKIP()
        << "Seulement lancé par APlaceholderRemovedOrMovedWhileItIsRefreshedIsNotMadeAgain";
  }
  const RaceCase& c = kRaceCases.at(std::stoul(which));
  const std::string_view program = c.program;
  const bool arriving = program.starts_with("mv {}/d ");
  const bool in_folder = std::string_view(c.held_at) == "d" || arriving;
  const std::string folder = in_folder ? remote_folder(root_id(), "d") : root_id();
  if (in_folder) {
    put_folder(folder, root_id(), "d");
    folder_placeholder("d", folder);
  }
  std::string item;
  if (program.starts_with("rmdir")) {
    item = remote_folder(folder, "s");
    put_folder(item, folder, "s");
    folder_placeholder("d\\s", item);
  } else {
    item = remote_file(folder, "f.txt", as_bytes("contenu"));
    put_file(item, folder, "f.txt", 7);
    if (!arriving) cloud_only(in_folder ? "d\\f.txt" : "f.txt", item, 7);
  }

  write_file(marker, root_.native());
  if (arriving) {
    ok(refresh_placeholder(provider(), item, "d\\f.txt", ItemKind::File));
    // The file goes into the renamed folder; the old name is not made again beside it.
    EXPECT_EQ(tree(),
              (std::vector<std::string>{fmt::format("D : dossier #{}", folder),
                                        fmt::format("D/f.txt : fantôme #{} (nuage)", item)}));
    const auto renamed = row(folder);
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "D");
    return;
  }
  if (in_folder) {
    ok(refresh_placeholder(provider(), folder, "d", ItemKind::Folder));
  } else {
    ok(refresh_placeholder(provider(), item, "f.txt", ItemKind::File));
  }
  const auto now = row(item);
  if (program.starts_with("mv")) {
    EXPECT_EQ(tree(), std::vector<std::string>{fmt::format("g.txt : fantôme #{} (nuage)", item)});
    ASSERT_TRUE(now);
    EXPECT_EQ(now->name, "g.txt");
  } else {
    EXPECT_EQ(tree(), in_folder ? std::vector<std::string>{fmt::format("d : dossier #{}", folder)}
                                : std::vector<std::string>{});
    EXPECT_FALSE(now);
  }
}

// What the traced run of a case saw.
struct RaceRun {
  bool held = false;        // the engine's thread was held at its look
  int program_status = -1;  // the program's exit status
  int status = -1;          // the helper's exit status
};

std::string traced_text(pid_t thread, std::uint64_t address) {
  std::array<char, 256> text{};
  const iovec local{text.data(), text.size() - 1};
  const iovec remote{reinterpret_cast<void*>(address), text.size() - 1};
  if (::process_vm_readv(thread, &local, 1, &remote, 1, 0) <= 0) return {};
  return std::string(text.data());
}

// Runs the helper for case `index` traced, holds the first thread that looks up the case's name
// once the marker exists, runs the case's program meanwhile and lets the thread go once the
// program has ended. None when tracing is not possible here.
std::optional<RaceRun> run_race(std::size_t index, const fs::path& marker, const fs::path& output) {
  const RaceCase& c = kRaceCases.at(index);
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  // The leak check traces the process itself, which a traced process cannot.
  const std::string asan = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                           (sanitizer && *sanitizer ? ":" : "") + "detect_leaks=0";
  const std::string environment[] = {"VELTO_SYNC_RACE_MARKER=" + marker.native(),
                                     "VELTO_SYNC_RACE_CASE=" + std::to_string(index), asan};
  const auto started = start_traced_self("LocalChanges.RaceHelper",
                                         {std::begin(environment), std::end(environment)}, output);
  if (!started) return std::nullopt;
  const pid_t child = *started;
  int status = 0;
  RaceRun run;
  std::map<pid_t, bool> inside_call;
  pid_t held = 0;
  pid_t program = 0;
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    const pid_t thread = ::waitpid(-1, &status, __WALL | (held ? WNOHANG : 0));
    if (thread == 0) {
      // Held while the program runs; never longer than the patience.
      if (std::chrono::steady_clock::now() > deadline) {
        ::ptrace(PTRACE_SYSCALL, held, nullptr, nullptr);
        held = 0;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    if (thread < 0) break;  // every thread and the program are gone
    if (thread == program) {
      if (WIFEXITED(status)) run.program_status = WEXITSTATUS(status);
      if (held) ::ptrace(PTRACE_SYSCALL, held, nullptr, nullptr);
      held = 0;
      continue;
    }
    if (thread == child && (WIFEXITED(status) || WIFSIGNALED(status))) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    int deliver = 0;
    if (signal == (SIGTRAP | 0x80)) {
      bool& inside = inside_call[thread];
      inside = !inside;
      user_regs_struct regs{};
      if (inside && !run.held && ::ptrace(PTRACE_GETREGS, thread, nullptr, &regs) == 0 &&
          (regs.orig_rax == SYS_newfstatat || regs.orig_rax == SYS_statx) &&
          traced_text(thread, regs.rsi) == c.held_at && fs::exists(marker)) {
        const Bytes written = read_file(marker);
        const std::string root =
            cloudfiles::testing::quoted(std::string(written.begin(), written.end()));
        const std::string command = fmt::format(fmt::runtime(c.program), root, root);
        program = ::fork();
        if (program == 0) {
          ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        }
        if (program > 0) {
          run.held = true;
          held = thread;
          deadline = std::chrono::steady_clock::now() + cloudfiles::testing::kPatience;
          continue;  // stopped at the look until the program ends
        }
      }
    } else if (signal != SIGTRAP && signal != SIGSTOP) {
      deliver = signal;  // the process's own signals; clone events and new threads' stops not
    }
    ::ptrace(PTRACE_SYSCALL, thread, nullptr, reinterpret_cast<void*>(deliver));
  }
  return run;
}

TEST(LocalChangesRace, APlaceholderRemovedOrMovedWhileItIsRefreshedIsNotMadeAgain) {
  if (auto reason = cloudfiles::testing::fuse_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
  }
  for (std::size_t index = 0; index < kRaceCases.size(); ++index) {
    SCOPED_TRACE(kRaceCases[index].name);
    velto::testing::ScratchFolder scratch;
    const fs::path output = scratch.path() / "sortie";
    const auto run = run_race(index, scratch.path() / "racine", output);
    if (!run) GTEST_SKIP() << "ptrace impossible ici";
    const Bytes printed = read_file(output);
    const std::string text(printed.begin(), printed.end());
    EXPECT_TRUE(run->held) << text;
    EXPECT_EQ(run->program_status, 0) << text;
    EXPECT_EQ(run->status, 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  }
}
#endif

}  // namespace
}  // namespace velto::sync

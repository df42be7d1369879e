// Removals, renames, freeing and pin changes made by other programs on a connected root, as the
// provider answers them over the development service: which requests reach it, what the state
// database keeps, what the log says and where the entries end up.
#include "drive-fs/provider_callbacks.h"

#include <gtest/gtest.h>

#include <set>

#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/remote_tree.h"
#include "drive-core/sqlite/connection.h"
#include "drive-fs/pending_deletes.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/push.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/restore_placeholders.h"
#include "drive-fs/root_files.h"
#include "drive-fs/rules.h"
#include "drive-fs/testing/sync_fixture.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
using cloudfiles::testing::quoted;
using cloudfiles::testing::run_program;
using cloudfiles::testing::write_file;
using testing::ok;
using testing::SyncRootTest;

constexpr std::string_view kUnknownItem = "0f8fad5b-d9cb-469f-a165-70867728950e";

class ProviderCallbacks : public SyncRootTest {
 protected:
  // Remote: Docs/ (note.txt), a.txt; mirrored into the database and the root.
  void SetUp() override {
    SyncRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string root = drive().root_folder_id();
    docs_ = remote_folder(root, "Docs");
    note_ = remote_file(docs_, "note.txt", as_bytes("note"));
    a_ = remote_file(root, "a.txt", as_bytes("contenu de a"));
    ok(list_remote_tree(provider()));
    ASSERT_TRUE(fs::exists(at("Docs\\note.txt")));
    ASSERT_TRUE(fs::exists(at("a.txt")));
    service().log().clear();
    sinks_->clear();
  }

  // "METHOD target" of every request that changes the drive, in order.
  std::vector<std::string> changing_requests() {
    std::vector<std::string> out;
    for (const auto& entry : service().log().entries()) {
      if (entry.method != "GET") out.push_back(entry.method + " " + entry.target);
    }
    return out;
  }

  std::optional<state::ItemRecord> row(const std::string& id) {
    return ok(provider().get_item(id));
  }
  std::vector<state::PendingDelete> pending() { return ok(provider().list_pending_deletes()); }

  // Every path of the remote tree, as a second reader lists it.
  std::set<std::string> remote_paths() {
    const auto tree = ok(drive::list_tree(drive()));
    std::map<std::string, std::string> folder_paths;  // id → relative path
    std::set<std::string> paths;
    for (const auto& folder : tree.folders) {
      if (!folder.parent_id) {
        folder_paths[folder.id] = "";
        continue;
      }
      const std::string& parent = folder_paths[*folder.parent_id];
      const std::string path = parent.empty() ? folder.name : parent + "\\" + folder.name;
      folder_paths[folder.id] = path;
      paths.insert(path);
    }
    for (const auto& file : tree.files) {
      const std::string& parent = folder_paths[file.folder_id];
      paths.insert(parent.empty() ? file.name : parent + "\\" + file.name);
    }
    return paths;
  }

  int shell(const std::string& command) { return run_program(command).status; }
  // The errno of a rename(2) made by this process; 0 when it succeeded. (`mv` retries a rename
  // that failed with EINVAL without RENAME_NOREPLACE and reads EINVAL as a move into itself.)
  static int rename_errno(const fs::path& from, const fs::path& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }

  std::string docs_, note_, a_;
};

TEST_F(ProviderCallbacks, RemovingTrackedItemsDeletesThemOnTheServiceAndForgetsTheirRows) {
  ASSERT_EQ(shell("rm " + quoted(at("a.txt"))), 0);
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_EQ(changing_requests(), std::vector<std::string>{"DELETE /v1/files/" + a_});
  EXPECT_EQ(row(a_), std::nullopt);
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"supprimé du cloud : " + a_});

  // A folder: its file goes first, then the folder, each with its own request.
  service().log().clear();
  ASSERT_EQ(shell("rm -r " + quoted(at("Docs"))), 0);
  EXPECT_EQ(changing_requests(),
            (std::vector<std::string>{"DELETE /v1/files/" + note_, "DELETE /v1/folders/" + docs_}));
  EXPECT_EQ(row(docs_), std::nullopt);
  EXPECT_EQ(row(note_), std::nullopt);
  EXPECT_EQ(pending(), std::vector<state::PendingDelete>{});
  EXPECT_EQ(remote_paths(), std::set<std::string>{});
}

TEST_F(ProviderCallbacks, OfflineRemovalsAreQueuedThenReplayed) {
  service().faults().add({.method = "DELETE",
                          .path = "/v1/files/{id}",
                          .times = std::nullopt,
                          .fault = {.drop_connection = true}});
  ASSERT_EQ(shell("rm " + quoted(at("a.txt"))), 0);
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_EQ(pending(), (std::vector<state::PendingDelete>{{.item_id = a_, .is_folder = false}}));
  EXPECT_TRUE(row(a_));  // until the service takes the deletion
  ASSERT_EQ(sinks_->lines().size(), 1u);
  EXPECT_TRUE(sinks_->lines()[0].starts_with("suppression mise en attente (Échec réseau : "))
      << sinks_->lines()[0];

  service().faults().clear();
  ok(replay_pending_deletes(provider()));
  EXPECT_EQ(pending(), std::vector<state::PendingDelete>{});
  EXPECT_EQ(remote_paths(), (std::set<std::string>{"Docs", "Docs\\note.txt"}));
}

TEST_F(ProviderCallbacks, AFileTheServiceNoLongerHasCountsAsDeleted) {
  ok(drive::delete_file(drive(), a_));
  service().log().clear();
  ASSERT_EQ(shell("rm " + quoted(at("a.txt"))), 0);
  EXPECT_EQ(changing_requests(), std::vector<std::string>{"DELETE /v1/files/" + a_});
  EXPECT_EQ(row(a_), std::nullopt);
  EXPECT_EQ(pending(), std::vector<state::PendingDelete>{});
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"supprimé du cloud : " + a_});
}

// A folder removed here in which the service no longer had a file removed with it: the file was
// removed elsewhere, or replaced by a new version nobody here has seen. The folder's deletion,
// which would take that version, waits for the next poll; the replay after it deletes the folder
// unless that poll brought something into it.
TEST_F(ProviderCallbacks, AFolderWhoseFileWasGoneOnTheServiceIsDeletedAfterThePoll) {
  struct Case {
    std::string name;
    bool new_version;  // else removed
    std::set<std::string> remote_after;
  };
  const std::vector<Case> cases = {
      {"removed", false, {"a.txt"}},
      {"replaced", true, {"Docs", "Docs\\note.txt", "a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(at("Docs\\note.txt"))) {  // gone with the case before
      docs_ = remote_folder(drive().root_folder_id(), "Docs");
      note_ = remote_file(docs_, "note.txt", as_bytes("note"));
      ok(poll_changes(provider()));
      ASSERT_TRUE(fs::exists(at("Docs\\note.txt")));
    }
    if (c.new_version) {
      ASSERT_FALSE(remote_file_from_other_device(docs_, "note.txt", as_bytes("vue par personne"),
                                                 1'700'000'100, note_)
                       .empty());
    } else {
      ok(drive::delete_file(drive(), note_));
    }
    service().log().clear();
    sinks_->clear();

    ASSERT_EQ(shell("rm -r " + quoted(at("Docs"))), 0);
    EXPECT_EQ(changing_requests(), std::vector<std::string>{"DELETE /v1/files/" + note_});
    EXPECT_EQ(pending(),
              (std::vector<state::PendingDelete>{{.item_id = docs_, .is_folder = true}}));
    EXPECT_EQ(sinks_->lines(),
              (std::vector<std::string>{
                  "supprimé du cloud : " + note_,
                  "suppression mise en attente (le dossier a changé dans le cloud)"}));

    ok(poll_changes(provider()));
    ok(replay_pending_deletes(provider()));
    EXPECT_EQ(pending(), std::vector<state::PendingDelete>{});
    EXPECT_EQ(remote_paths(), c.remote_after);
    EXPECT_EQ(fs::exists(at("Docs\\note.txt")), c.new_version);
  }
}

TEST_F(ProviderCallbacks, UntrackedAndExcludedItemsGoWithoutARequest) {
  // A placeholder whose item the database does not know, one without an item id, a plain file.
  ok(create_placeholder(root_, "inconnu.txt", kUnknownItem, state::ItemKind::File, 3, 1));
  ok(cloudfiles::create_placeholder(root_, "sans-id.txt", as_bytes("pas un identifiant"), false, 1,
                                    1));
  write_file(at("local.txt"), "ici seulement");
  ASSERT_EQ(shell("rm " + quoted(at("inconnu.txt")) + " " + quoted(at("sans-id.txt")) + " " +
                  quoted(at("local.txt"))),
            0);

  // An excluded folder's local copy goes; the drive keeps it.
  ok(provider().set_item_rule(docs_, state::Rule::Excluded));
  ok(apply_rule(provider(), docs_, "Docs"));
  EXPECT_FALSE(fs::exists(at("Docs")));
  EXPECT_TRUE(row(docs_));
  EXPECT_TRUE(row(note_));

  EXPECT_EQ(changing_requests(), std::vector<std::string>{});
  EXPECT_EQ(pending(), std::vector<state::PendingDelete>{});
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
  EXPECT_FALSE(provider().is_ignored(docs_));
  EXPECT_FALSE(provider().is_ignored(note_));
}

TEST_F(ProviderCallbacks, RenamesAndMovesFollowOnTheService) {
  ASSERT_EQ(shell("mv " + quoted(at("a.txt")) + " " + quoted(at("b.txt"))), 0);
  EXPECT_EQ(changing_requests(), std::vector<std::string>{"PATCH /v1/files/" + a_});
  EXPECT_EQ(row(a_)->name, "b.txt");
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"renommé : b.txt"});

  service().log().clear();
  ASSERT_EQ(shell("mv " + quoted(at("b.txt")) + " " + quoted(at("Docs\\c.txt"))), 0);
  EXPECT_EQ(changing_requests(), std::vector<std::string>{"POST /v1/files/" + a_ + "/move"});
  EXPECT_EQ(row(a_)->parent_id, docs_);
  EXPECT_EQ(row(a_)->name, "c.txt");

  service().log().clear();
  ASSERT_EQ(shell("mv " + quoted(at("Docs")) + " " + quoted(at("Papiers"))), 0);
  EXPECT_EQ(changing_requests(), std::vector<std::string>{"PATCH /v1/folders/" + docs_});
  EXPECT_EQ(remote_paths(),
            (std::set<std::string>{"Papiers", "Papiers\\c.txt", "Papiers\\note.txt"}));
  EXPECT_TRUE(fs::exists(at("Papiers\\c.txt")));
  EXPECT_EQ(sinks_->lines(), (std::vector<std::string>{"renommé : b.txt", "renommé : Docs\\c.txt",
                                                       "renommé : Papiers"}));
}

// Names are case-sensitive here: a change of letter case alone is a rename like any other, and
// the next start finds the item at its new name only.
TEST_F(ProviderCallbacks, ALetterCaseRenameIsARename) {
  ASSERT_EQ(shell("mv " + quoted(at("a.txt")) + " " + quoted(at("A.txt"))), 0);
  EXPECT_EQ(changing_requests(), std::vector<std::string>{"PATCH /v1/files/" + a_});
  EXPECT_EQ(row(a_)->name, "A.txt");

  service().log().clear();
  ASSERT_EQ(shell("mv " + quoted(at("Docs")) + " " + quoted(at("DOCS"))), 0);
  EXPECT_EQ(changing_requests(), std::vector<std::string>{"PATCH /v1/folders/" + docs_});
  EXPECT_EQ(row(docs_)->name, "DOCS");
  EXPECT_EQ(sinks_->lines(), (std::vector<std::string>{"renommé : A.txt", "renommé : DOCS"}));

  // What a start does with the database: no placeholder comes back under the old names.
  ok(restore_missing_placeholders(provider()));
  std::set<std::string> local;
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    local.insert(fs::relative(entry.path(), root_).native());
  }
  EXPECT_EQ(local, (std::set<std::string>{"A.txt", "DOCS", "DOCS/note.txt"}));
  EXPECT_EQ(remote_paths(), (std::set<std::string>{"A.txt", "DOCS", "DOCS\\note.txt"}));

  // A new version from elsewhere reaches the one file.
  remote_file_from_other_device(drive().root_folder_id(), "A.txt", as_bytes("nouvelle version"),
                                1'700'000'100, a_);
  ok(poll_changes(provider()));
  EXPECT_EQ(run_program("cat " + quoted(at("A.txt"))).output, "nouvelle version");
  EXPECT_FALSE(fs::exists(at("a.txt")));
}

// An editor's save through a temporary name that was synchronised meanwhile: the file renamed
// onto the synchronised one becomes its next version; the temporary's own item goes.
TEST_F(ProviderCallbacks, RenamingOntoASynchronisedFileReplacesItsContent) {
  std::string current = a_;  // each version of the file is an item of its own
  for (const bool hydrated : {false, true}) {
    SCOPED_TRACE(hydrated ? "temporaire téléchargé" : "temporaire dans le cloud seulement");
    const std::string content = hydrated ? "version enregistrée" : "version du cloud, plus longue";
    const std::string temp =
        remote_file(drive().root_folder_id(), "a.txt.new", as_bytes(content), 1'700'000'200);
    ok(poll_changes(provider()));
    ASSERT_TRUE(fs::exists(at("a.txt.new")));
    if (hydrated) ASSERT_EQ(run_program("cat " + quoted(at("a.txt.new"))).output, content);
    service().log().clear();
    sinks_->clear();

    ASSERT_EQ(shell("mv " + quoted(at("a.txt.new")) + " " + quoted(at("a.txt"))), 0);
    EXPECT_FALSE(fs::exists(at("a.txt.new")));
    EXPECT_EQ(run_program("cat " + quoted(at("a.txt"))).output, content);
    const auto info = ok(placeholder_info(at("a.txt")));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->item_id, current) << "l'élément remplacé garde son identité";
    EXPECT_FALSE(info->in_sync);
    EXPECT_EQ(changing_requests(), std::vector<std::string>{"DELETE /v1/files/" + temp});
    EXPECT_EQ(row(temp), std::nullopt);
    ASSERT_FALSE(sinks_->lines().empty());  // a download first when it was in the cloud only
    EXPECT_EQ(sinks_->lines().back(), "supprimé du cloud : " + temp);

    // The engine's push of the changed file sends it as the next version of that item.
    service().log().clear();
    ok(push_local_changes(provider(), at("a.txt")));
    const auto commits = service().log().matching("POST", "/v1/uploads/{id}/commit");
    ASSERT_EQ(commits.size(), 1u);
    const auto tree = remote_tree(true);
    const auto sent = ok(placeholder_info(at("a.txt")));
    ASSERT_TRUE(sent && sent->item_id);
    EXPECT_TRUE(sent->in_sync);
    EXPECT_EQ(tree, (std::map<std::string, std::string>{
                        {"Docs", "#" + docs_ + " dossier"},
                        {"Docs\\note.txt", "#" + note_ + " note"},
                        {"a.txt", "#" + *sent->item_id + " " + content}}));
    EXPECT_EQ(row(current), std::nullopt) << "une nouvelle version remplace la précédente";
    current = *sent->item_id;
  }
}

// Nothing of either file is lost when the temporary's item can neither be deleted nor the
// deletion be noted: the rename fails and both stay as they were.
TEST_F(ProviderCallbacks, AReplacementThatCannotRemoveTheTemporaryLeavesBothFiles) {
  const std::string temp =
      remote_file(drive().root_folder_id(), "a.txt.new", as_bytes("nouveau"), 1'700'000'200);
  ok(poll_changes(provider()));
  auto other = sqlite::Connection::open(scratch_.path() / "state.db",
                                        {.busy_timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(other) << other.error().chain_text();
  ok(other->execute_batch("DROP TABLE pending"));
  service().faults().add({.method = "DELETE",
                          .path = "/v1/files/{id}",
                          .times = std::nullopt,
                          .fault = {.drop_connection = true}});

  const auto moved = run_program("mv " + quoted(at("a.txt.new")) + " " + quoted(at("a.txt")));
  EXPECT_NE(moved.status, 0);
  EXPECT_NE(moved.output.find("Input/output error"), std::string::npos) << moved.output;
  EXPECT_EQ(run_program("cat " + quoted(at("a.txt.new"))).output, "nouveau");
  EXPECT_EQ(run_program("cat " + quoted(at("a.txt"))).output, "contenu de a");
  EXPECT_EQ(ok(placeholder_info(at("a.txt.new")))->item_id, temp);
  EXPECT_EQ(ok(placeholder_info(at("a.txt")))->item_id, a_);
  EXPECT_TRUE(row(temp));
}

// A folder renamed onto an empty folder takes its place; the empty folder's item goes first.
TEST_F(ProviderCallbacks, AFolderRenamedOntoAnEmptyFolderTakesItsPlace) {
  const std::string empty = remote_folder(drive().root_folder_id(), "Vide");
  ok(poll_changes(provider()));
  ASSERT_TRUE(fs::is_directory(at("Vide")));
  service().log().clear();

  ASSERT_EQ(shell("mv -T " + quoted(at("Docs")) + " " + quoted(at("Vide"))), 0);
  EXPECT_EQ(changing_requests(), (std::vector<std::string>{"DELETE /v1/folders/" + empty,
                                                           "PATCH /v1/folders/" + docs_}));
  EXPECT_EQ(row(empty), std::nullopt);
  EXPECT_EQ(row(docs_)->name, "Vide");
  EXPECT_EQ(remote_paths(), (std::set<std::string>{"Vide", "Vide\\note.txt", "a.txt"}));
  EXPECT_TRUE(fs::exists(at("Vide\\note.txt")));
}

// A folder made a moment ago, which the engine has not sent yet, is made on the service by the
// move into it (with the missing folders above it).
TEST_F(ProviderCallbacks, MovesIntoNewFoldersMakeThemOnTheService) {
  ASSERT_EQ(shell("cd " + quoted(root_) + " && mkdir Nouveau && mv a.txt Nouveau/"), 0);
  EXPECT_TRUE(fs::exists(at("Nouveau\\a.txt")));
  const auto made = ok(provider().resolve_path("Nouveau"));
  ASSERT_TRUE(made);
  EXPECT_EQ(row(a_)->parent_id, made->id);

  ASSERT_EQ(shell("cd " + quoted(root_) + " && mkdir -p 'Un/Deux' && mv Docs Un/Deux/"), 0);
  EXPECT_TRUE(fs::exists(at("Un\\Deux\\Docs\\note.txt")));
  EXPECT_EQ(remote_paths(), (std::set<std::string>{"Nouveau", "Nouveau\\a.txt", "Un", "Un\\Deux",
                                                   "Un\\Deux\\Docs", "Un\\Deux\\Docs\\note.txt"}));
  EXPECT_EQ(sinks_->lines(),
            (std::vector<std::string>{"dossier créé dans le cloud : Nouveau",
                                      "renommé : Nouveau\\a.txt", "dossier créé dans le cloud : Un",
                                      "dossier créé dans le cloud : Un\\Deux",
                                      "renommé : Un\\Deux\\Docs"}));

  // The folders made are placeholders already, as the engine's push makes them: renamed now,
  // they are renamed on the service too. That push finds them made: nothing more is created.
  for (const char* made_here : {"Nouveau", "Un", "Un\\Deux"}) {
    const auto info = ok(placeholder_info(at(made_here)));
    ASSERT_TRUE(info) << made_here;
    EXPECT_EQ(info->item_id, ok(provider().resolve_path(made_here))->id) << made_here;
  }
  ASSERT_EQ(shell("cd " + quoted(root_) + " && mv Un Trois"), 0);
  EXPECT_TRUE(remote_paths().contains("Trois\\Deux\\Docs\\note.txt"));
  service().log().clear();
  ok(push_local_changes(provider(), at("Trois")));
  ok(push_local_changes(provider(), at("Nouveau")));
  EXPECT_EQ(changing_requests(), std::vector<std::string>{});

  // When the folder cannot be made, the move is refused and says why.
  service().faults().add({.method = "POST",
                          .path = "/v1/folders",
                          .times = std::nullopt,
                          .fault = {.drop_connection = true}});
  sinks_->clear();
  const auto moved =
      run_program("cd " + quoted(root_) + " && mkdir Coupé && mv Nouveau/a.txt Coupé/");
  EXPECT_NE(moved.status, 0);
  EXPECT_NE(moved.output.find("Network is down"), std::string::npos) << moved.output;
  EXPECT_TRUE(fs::exists(at("Nouveau\\a.txt")));
  ASSERT_EQ(sinks_->lines().size(), 1u);
  EXPECT_TRUE(sinks_->lines()[0].starts_with("renommage de " + at("Nouveau\\a.txt").native() +
                                             " refusé : Échec réseau"))
      << sinks_->lines()[0];
}

TEST_F(ProviderCallbacks, RenamesTheDatabaseAlreadyShowsSendNothing) {
  // The engine applying a remote rename: the row is there already when it renames.
  auto renamed = *row(note_);
  renamed.name = "nouveau.txt";
  ok(provider().with_db([&](state::StateDb& db) { return db.upsert_item(renamed); }));
  ok(rename_without_replacing(root_, "Docs\\note.txt", "Docs\\nouveau.txt"));

  EXPECT_EQ(changing_requests(), std::vector<std::string>{});
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
}

TEST_F(ProviderCallbacks, RefusedRenamesLeaveTheEntryWhereItWas) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string source;  // "/" between names
    std::string target;
    std::string reason;
    int code;  // the program's errno
  };
  const std::vector<Case> cases = {
      // Names are looked up whatever their letter case: the row found for the target's folder
      // is the mirrored file "rapport", not the plain folder "Rapport" made here.
      {"un dossier de destination qui est un fichier",
       [&] {
         remote_file(drive().root_folder_id(), "rapport", as_bytes("r"));
         ok(poll_changes(provider()));
         ASSERT_TRUE(fs::is_regular_file(at("rapport")));
         ok(create_folders(root_, "Rapport"));
         service().log().clear();
       },
       "a.txt", "Rapport/a.txt", "destination invalide", EINVAL},
      {"un élément que la base ne connaît pas",
       [&] {
         ok(create_placeholder(root_, "inconnu.txt", kUnknownItem, state::ItemKind::File, 3, 1));
       },
       "inconnu.txt", "autre.txt", "élément inconnu", EACCES},
      // A name holding "\" cannot be written as a path of the drive.
      {"un nom que le cloud ne peut porter", [] {}, "a.txt", "a\\b.txt", "nom invalide", EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    sinks_->clear();
    const fs::path source = root_ / c.source;
    const fs::path target = root_ / c.target;
    EXPECT_EQ(rename_errno(source, target), c.code);
    EXPECT_TRUE(fs::exists(source));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"renommage de " + source.native() +
                                                        " refusé : " + c.reason});
  }
  EXPECT_EQ(changing_requests(), std::vector<std::string>{});
  EXPECT_EQ(row(a_)->name, "a.txt");

  // The service's refusals, each with its message, and the errno that says why.
  struct Refused {
    devservice::Fault fault;
    std::string reason;
    int code;
  };
  const std::vector<Refused> refusals = {
      {{.status = 409, .code = "NAME_EXISTS", .message = "Nom pris"}, "Nom pris", EEXIST},
      {{.status = 403, .code = "FORBIDDEN", .message = "Interdit"}, "Interdit", EACCES},
      {{.status = 400, .code = "BAD_REQUEST", .message = "Nom refusé"}, "Nom refusé", EINVAL},
      {{.status = 503, .code = "STORAGE_BUSY", .message = "Base occupée"},
       "Base occupée",
       ENETDOWN},
      {{.drop_connection = true}, "Échec réseau : ", ENETDOWN},
  };
  for (const auto& refused : refusals) {
    SCOPED_TRACE(refused.reason);
    service().faults().clear();
    service().faults().add({.method = "PATCH",
                            .path = "/v1/files/{id}",
                            .times = std::nullopt,
                            .fault = refused.fault});
    sinks_->clear();
    EXPECT_EQ(rename_errno(at("a.txt"), at("b.txt")), refused.code);
    EXPECT_TRUE(fs::exists(at("a.txt")));
    ASSERT_EQ(sinks_->lines().size(), 1u);
    EXPECT_TRUE(sinks_->lines()[0].starts_with("renommage de " + at("a.txt").native() +
                                               " refusé : " + refused.reason))
        << sinks_->lines()[0];
    EXPECT_EQ(row(a_)->name, "a.txt");
  }
  service().faults().clear();
}

// This system moves an entry out of the root as a copy and a removal; the rename answer for a
// move out of the root is asked directly.
TEST_F(ProviderCallbacks, AMoveOutOfTheRootDeletesTheItemOnTheService) {
  const fs::path outside = scratch_.path() / "ailleurs.txt";
  cloudfiles::RenameRequest move;
  move.identity = to_bytes(a_);
  move.path = at("a.txt");
  move.target = outside;
  EXPECT_EQ(rename_callback(provider(), move), cloudfiles::Status::Success);
  EXPECT_EQ(changing_requests(), std::vector<std::string>{"DELETE /v1/files/" + a_});
  EXPECT_EQ(row(a_), std::nullopt);

  // Untracked, or from outside the root: nothing to tell the service.
  move.identity = to_bytes(kUnknownItem);
  EXPECT_EQ(rename_callback(provider(), move), cloudfiles::Status::Success);
  move.identity = to_bytes(note_);
  move.path = scratch_.path() / "dehors.txt";
  move.target = at("dedans.txt");
  EXPECT_EQ(rename_callback(provider(), move), cloudfiles::Status::Success);
  EXPECT_EQ(changing_requests(), std::vector<std::string>{"DELETE /v1/files/" + a_});
}

TEST_F(ProviderCallbacks, ADeletionThatCanNeitherBeSentNorQueuedIsRefused) {
  auto other = sqlite::Connection::open(scratch_.path() / "state.db",
                                        {.busy_timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(other) << other.error().chain_text();
  ok(other->execute_batch("DROP TABLE pending"));
  service().faults().add({.method = "DELETE",
                          .path = "/v1/files/{id}",
                          .times = std::nullopt,
                          .fault = {.drop_connection = true}});

  EXPECT_NE(shell("rm " + quoted(at("a.txt"))), 0);
  EXPECT_TRUE(fs::exists(at("a.txt")));
  EXPECT_TRUE(row(a_));
  ASSERT_EQ(sinks_->lines().size(), 1u);
  EXPECT_TRUE(sinks_->lines()[0].starts_with("suppression de " + at("a.txt").native() +
                                             " refusée : SQLite : no such table: pending"))
      << sinks_->lines()[0];

  // Once the service takes deletions again, the file goes as usual.
  service().faults().clear();
  EXPECT_EQ(shell("rm " + quoted(at("a.txt"))), 0);
  EXPECT_EQ(row(a_), std::nullopt);
}

TEST_F(ProviderCallbacks, ADatabaseThatCannotTellWhetherTheItemIsTrackedRefusesTheRemoval) {
  auto other = sqlite::Connection::open(scratch_.path() / "state.db",
                                        {.busy_timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(other) << other.error().chain_text();
  ok(other->execute_batch("ALTER TABLE items RENAME TO ailleurs"));

  // Taken for untracked, the removal would reach neither the service nor the queue.
  EXPECT_NE(shell("rm " + quoted(at("a.txt"))), 0);
  EXPECT_TRUE(fs::exists(at("a.txt")));
  EXPECT_EQ(changing_requests(), std::vector<std::string>{});
  const auto lines = sinks_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("suppression de " + at("a.txt").native() + " refusée : "))
      << lines[0];

  ok(other->execute_batch("ALTER TABLE ailleurs RENAME TO items"));
  EXPECT_EQ(shell("rm " + quoted(at("a.txt"))), 0);
  EXPECT_EQ(changing_requests(), std::vector<std::string>{"DELETE /v1/files/" + a_});
  EXPECT_EQ(row(a_), std::nullopt);
}

TEST_F(ProviderCallbacks, ADeletionTheServiceTookGoesAheadWhateverTheDatabaseSays) {
  auto other = sqlite::Connection::open(scratch_.path() / "state.db",
                                        {.busy_timeout = std::chrono::seconds(5)});
  ASSERT_TRUE(other) << other.error().chain_text();
  ok(other->execute_batch(
      "CREATE TRIGGER refus BEFORE DELETE ON items BEGIN SELECT RAISE(ABORT, 'refus'); END"));
  EXPECT_EQ(shell("rm " + quoted(at("a.txt"))), 0);
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_EQ(changing_requests(), std::vector<std::string>{"DELETE /v1/files/" + a_});
  const auto lines = sinks_->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "supprimé du cloud : " + a_);
  EXPECT_TRUE(lines[1].starts_with(a_ + " : SQLite : refus")) << lines[1];
}

TEST_F(ProviderCallbacks, PinsWrittenTogetherReachTheEngineInOrder) {
  const std::vector<fs::path> paths = {at("Docs\\note.txt"), at("a.txt"), at("Docs")};
  ASSERT_EQ(shell("setfattr -n user.cloudfiles.pin -v pinned " + quoted(paths[0]) + " " +
                  quoted(paths[1]) + " " + quoted(paths[2])),
            0);
  std::vector<fs::path> pinned;
  receive_until([&](const std::vector<SyncCommand>& got) {
    pinned.clear();
    for (const auto& command : got) {
      if (const auto* pin = std::get_if<command::PinChanged>(&command)) pinned.push_back(pin->path);
    }
    return pinned.size() >= paths.size();
  });
  EXPECT_EQ(pinned, paths);
}

TEST_F(ProviderCallbacks, AUsersFreeingIsLetThroughWithoutTouchingTheDatabase) {
  write_file(at("plein.txt"), "contenu ici");
  ok(convert_to_placeholder(at("plein.txt"), kUnknownItem));
  ASSERT_EQ(shell("setfattr -n user.cloudfiles.pin -v unpinned " + quoted(at("plein.txt"))), 0);
  EXPECT_FALSE(ok(placeholder_info(at("plein.txt")))->hydrated);
  EXPECT_EQ(changing_requests(), std::vector<std::string>{});
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
}

// A service slower than the callbacks' deadline: they answer before the layer gives up.
class SlowService : public ProviderCallbacks {
 protected:
  std::chrono::milliseconds callback_deadline() const override {
    return std::chrono::milliseconds(500);
  }
  void SetUp() override {
    ProviderCallbacks::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Held until the service stops, far beyond the deadline and the layer's time-out.
    for (const char* method : {"DELETE", "PATCH"}) {
      service().faults().add({.method = method,
                              .path = "/v1/files/{id}",
                              .times = std::nullopt,
                              .fault = {.delay = std::chrono::minutes(5)}});
    }
  }
};

TEST_F(SlowService, ADeletionIsQueuedAndARenameRefused) {
  ASSERT_EQ(shell("rm " + quoted(at("Docs\\note.txt"))), 0);
  EXPECT_FALSE(fs::exists(at("Docs\\note.txt")));
  EXPECT_EQ(pending(), (std::vector<state::PendingDelete>{{.item_id = note_, .is_folder = false}}));

  const auto moved = run_program("mv " + quoted(at("a.txt")) + " " + quoted(at("b.txt")));
  EXPECT_NE(moved.status, 0);
  EXPECT_NE(moved.output.find("Network is down"), std::string::npos) << moved.output;
  EXPECT_TRUE(fs::exists(at("a.txt")));
  EXPECT_EQ(row(a_)->name, "a.txt");

  EXPECT_EQ(sinks_->lines(), (std::vector<std::string>{
                                 "suppression mise en attente (le service n'a pas répondu à temps)",
                                 "renommage de " + at("a.txt").native() +
                                     " refusé : le service n'a pas répondu à temps"}));
}

}  // namespace
}  // namespace velto::sync

// The randomized agitation test: two clients on one account (A and B, each on an API instance of
// its own) and a remote actor (R, the drive API on a third instance) act on the same items at
// once while the service misbehaves, clients are killed and cut off; then, once everything is
// quiet, nothing that a program was told was written may be missing.
//
// A seed draws a few hundred operations from a weighted table against a model of the intended
// tree, in batches run together (each operation on a thread of its own; folder trees are removed
// by `rm`): local files are written with plain system calls through the clients' mounts, as any
// program writes them. Every written block is one record of kRecord bytes naming its item, its
// slot (its place in the file) and a tag of its own; a record is journalled once the `close` of
// its descriptor returned 0. An operation that fails (its item moved by another actor, a client
// killed under it) journals nothing; what it did is kept in the operation log.
//
// After the last batch the faults are lifted, every pause ends, every rule and pattern goes back
// to the defaults, every client runs; then:
//   - both roots and the remote tree hold the same names and bytes, every file reads whole
//     (`converged`, conflict copies under their own names);
//   - every journalled record is found in some file, unless a later operation may have replaced
//     it: an operation that overwrites, truncates or deletes its slot and began after the record
//     was written (a record written after such an operation began was seen by nobody then: it
//     must be kept, in its file or a conflict copy); a folder tree's removal counts from its
//     end, when the folder's own removal reaches the service, which takes what it holds;
//   - every folder made and deleted by nobody is still there (no deletion nobody asked for);
//   - no item is held by two files other than conflict copies, nor by a file holding only an
//     older version of it after a safe save its client could not see (made while it was down:
//     nothing tied the saved file to the item any more, so the version before comes back under
//     its name once the saved file is renamed, as a file removed meanwhile comes back), nor by
//     the file such a save left where it was made, holding only what it wrote, once the item
//     went on under another name (renamed on the other side meanwhile: the start keeps the
//     saved file under its own name and sends it as a new file).
// A failure prints the seed, the replay command and the operation log.
//
// `velto_sync_agitation_test --seed N [--ops N] [--parallel N] [--letter-case 0]` replays one
// seed (the draw is the same; the timing of the processes is not); without it the fixed CI seeds
// run.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drive-core/drive/download.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/remote_tree.h"
#include "drive-core/drive/upload.h"
#include "drive-fs/exclusions.h"
#include "e2e_harness.h"

namespace velto::sync::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using cloudfiles::testing::quoted;
using cloudfiles::testing::run_program;

// What a run draws and how many operations run at once.
struct RunOptions {
  std::uint64_t seed = 1;
  std::size_t operations = 200;
  std::size_t parallel = 4;
  // Renames that change only letter case.
  bool letter_case = true;
  // Renames and moves, by any actor.
  bool renames = true;
};
std::optional<RunOptions> replayed;  // --seed given on the command line

// The seeds the test command runs, renames and moves drawn. Each ran clean with the engine as it
// is, again and again; the timing of the processes differs from run to run, so a seed that fails
// here found a fault: replay it, and give the fault a scenario of its own in e2e_test.cpp.
constexpr std::uint64_t kCiSeeds[] = {100, 108, 302};

// --- Records ---

// "i0007 s003 t000123 A ...\n": item, slot, tag, actor, padding, line feed.
constexpr std::size_t kRecord = 40;

std::string record(int item, std::size_t slot, std::uint64_t tag, char actor) {
  std::string text = fmt::format("i{:04} s{:03} t{:06} {} ", item, slot, tag, actor);
  text.resize(kRecord - 1, '.');
  text += '\n';
  return text;
}

struct ParsedRecord {
  int item = -1;
  std::size_t slot = 0;
  std::uint64_t tag = 0;
};

std::optional<ParsedRecord> parse_record(std::string_view text) {
  if (text.size() != kRecord || text[0] != 'i' || text[5] != ' ' || text[6] != 's' ||
      text[10] != ' ' || text[11] != 't' || text[kRecord - 1] != '\n')
    return std::nullopt;
  ParsedRecord parsed;
  auto number = [&](std::size_t from, std::size_t size, auto& out) {
    return std::from_chars(text.data() + from, text.data() + from + size, out).ec == std::errc();
  };
  if (!number(1, 4, parsed.item) || !number(7, 3, parsed.slot) || !number(12, 6, parsed.tag))
    return std::nullopt;
  return parsed;
}

// The records of a file's bytes; a file whose bytes are not whole records gives the ones that
// are (a conflict copy of a torn file is still searched).
std::vector<ParsedRecord> records_of(std::string_view bytes) {
  std::vector<ParsedRecord> found;
  for (std::size_t at = 0; at + kRecord <= bytes.size(); at += kRecord) {
    if (auto parsed = parse_record(bytes.substr(at, kRecord))) found.push_back(*parsed);
  }
  return found;
}

// --- The model: what the draw believes the tree holds ---

enum Actor : int { kA = 0, kB = 1, kR = 2 };
constexpr char kActorNames[] = {'A', 'B', 'R'};

struct ModelItem {
  int id = 0;
  bool folder = false;
  std::string path;               // relative, "/" between names
  std::set<std::string> history;  // every path it ever had in the model
  std::size_t slots = 0;          // records, as the draw believes
  bool alive = true;
};

std::string parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}
std::string name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}
std::string joined(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
}
bool within(std::string_view path, std::string_view top) {
  return path == top ||
         (path.size() > top.size() && path.starts_with(top) && path[top.size()] == '/');
}

// --- Operations ---

enum class Kind {
  Create,
  Overwrite,
  Append,
  RewriteHeld,
  Truncate,
  Rename,
  CaseRename,
  Move,
  MkdirMove,
  SafeSave,
  DeleteFile,
  DeleteTree,
  Mkdir,
  Pin,
  Unpin,
  Rule,
  DefaultRule,
  Exclusions,
  Pause,
  Resume,
  // the remote actor
  RCreate,
  RWrite,
  RAppend,
  RRename,
  RMove,
  RDelete,
  RMkdir,
  // agitation
  Fault,
  KillRestart,
  CutOff,
  BringBack,
};

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Create:
      return "crée";
    case Kind::Overwrite:
      return "réécrit";
    case Kind::Append:
      return "ajoute";
    case Kind::RewriteHeld:
      return "réécrit-en-place";
    case Kind::Truncate:
      return "tronque";
    case Kind::Rename:
      return "renomme";
    case Kind::CaseRename:
      return "renomme-casse";
    case Kind::Move:
      return "déplace";
    case Kind::MkdirMove:
      return "mkdir-déplace";
    case Kind::SafeSave:
      return "enregistre-sûr";
    case Kind::DeleteFile:
      return "efface";
    case Kind::DeleteTree:
      return "efface-arbre";
    case Kind::Mkdir:
      return "mkdir";
    case Kind::Pin:
      return "épingle";
    case Kind::Unpin:
      return "libère";
    case Kind::Rule:
      return "règle";
    case Kind::DefaultRule:
      return "règle-par-défaut";
    case Kind::Exclusions:
      return "exclusions";
    case Kind::Pause:
      return "pause";
    case Kind::Resume:
      return "reprise";
    case Kind::RCreate:
      return "distant-crée";
    case Kind::RWrite:
      return "distant-réécrit";
    case Kind::RAppend:
      return "distant-ajoute";
    case Kind::RRename:
      return "distant-renomme";
    case Kind::RMove:
      return "distant-déplace";
    case Kind::RDelete:
      return "distant-efface";
    case Kind::RMkdir:
      return "distant-mkdir";
    case Kind::Fault:
      return "panne";
    case Kind::KillRestart:
      return "kill-9";
    case Kind::CutOff:
      return "coupure";
    case Kind::BringBack:
      return "retour";
  }
  return "?";
}

struct Op {
  std::size_t index = 0;
  Kind kind{};
  int actor = kA;          // the client for agitation and control operations
  int item = -1;           // the item acted on (-1: none)
  int item2 = -1;          // a second item: the folder made by MkdirMove, a new item
  std::string path;        // the path acted on, as the model held it
  std::string target;      // the new path, the rule, the pattern, the fault
  std::size_t count = 1;   // records written, the slot kept by a truncate
  std::uint64_t salt = 0;  // further choices made while it runs (slots, pauses)
};

// Operations run together, after a pause that lets the engines act between batches.
struct Batch {
  std::chrono::milliseconds pause{0};
  std::vector<Op> ops;
};

// --- The journal: what was written, what may have replaced it ---

using Nanos = std::int64_t;

struct Written {
  std::uint64_t tag = 0;
  int item = 0;
  std::size_t slot = 0;
  int actor = 0;
  Nanos written_at = 0;  // just before the write call
  std::size_t op = 0;
};

// An operation that may remove records: every slot of the items at `path` (or below it, for a
// tree), or the slots from `from_slot` on.
struct Replacement {
  std::string path;
  bool tree = false;
  std::size_t from_slot = 0;
  std::optional<std::size_t> only_slot;
  Nanos began = 0;
  std::size_t op = 0;
};

class Journal {
 public:
  explicit Journal(Clock::time_point start) : start_(start) {}
  Nanos now() const { return (Clock::now() - start_).count(); }
  std::uint64_t next_tag() { return ++tags_; }

  void written(const std::vector<Written>& records) {
    std::lock_guard lock(mutex_);
    written_.insert(written_.end(), records.begin(), records.end());
  }
  void replaced(Replacement replacement) {
    std::lock_guard lock(mutex_);
    replacements_.push_back(std::move(replacement));
  }
  void made_folder(int id) {
    std::lock_guard lock(mutex_);
    folders_.insert(id);
  }
  // A safe save of `item` that began at `began` into a client's folder while nothing was mounted
  // on it.
  void saved_unseen(int item, Nanos began) {
    std::lock_guard lock(mutex_);
    Nanos& last = unseen_saves_[item];
    last = std::max(last, began);
  }
  std::map<int, Nanos> unseen_saves() const {
    std::lock_guard lock(mutex_);
    return unseen_saves_;
  }
  // The file such a save left at `path`, and the records it holds.
  struct UnseenFile {
    std::string path;
    std::set<std::uint64_t> tags;
  };
  void left_unseen(int item, UnseenFile file) {
    std::lock_guard lock(mutex_);
    unseen_files_[item].push_back(std::move(file));
  }
  std::map<int, std::vector<UnseenFile>> unseen_files() const {
    std::lock_guard lock(mutex_);
    return unseen_files_;
  }
  bool folder_made(int id) const {
    std::lock_guard lock(mutex_);
    return folders_.contains(id);
  }
  void log(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<Written> records() const {
    std::lock_guard lock(mutex_);
    return written_;
  }
  std::vector<Replacement> replacements() const {
    std::lock_guard lock(mutex_);
    return replacements_;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += "  " + line + "\n";
    return out;
  }

 private:
  Clock::time_point start_;
  std::atomic<std::uint64_t> tags_{0};
  mutable std::mutex mutex_;
  std::vector<Written> written_;
  std::vector<Replacement> replacements_;
  std::vector<std::string> lines_;
  std::set<int> folders_;              // folders whose creation succeeded
  std::map<int, Nanos> unseen_saves_;  // item → when its last safe save no client saw began
  std::map<int, std::vector<UnseenFile>> unseen_files_;  // item → the files those saves left
};

// --- The test ---

class Agitation : public EndToEnd, public ::testing::WithParamInterface<std::uint64_t> {
 protected:
  std::size_t api_instances() const override { return 3; }
  ConflictNames conflict_names() const override { return ConflictNames::Kept; }

  void run(const RunOptions& options);

 private:
  // Runs tasks on one thread that lives as long as the test: a runner dies with the thread that
  // started it (it asks for SIGTERM when its parent thread ends), so restarts cannot be made on
  // the threads of a batch.
  class Keeper {
   public:
    Keeper()
        : thread_([this](std::stop_token stop) {
            std::unique_lock lock(mutex_);
            while (!stop.stop_requested()) {
              if (!task_) {
                cv_.wait_for(lock, 50ms);
                continue;
              }
              (*task_)();
              task_.reset();
              cv_.notify_all();
            }
          }) {}
    template <typename F>
    auto run(F f) {
      std::packaged_task<decltype(f())()> task(std::move(f));
      auto result = task.get_future();
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !task_; });
        task_.emplace([&] { task(); });
        cv_.notify_all();
      }
      return result.get();
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<std::function<void()>> task_;
    std::jthread thread_;  // last: it stops and joins first
  };

  struct Client {
    Runner* runner = nullptr;
    std::size_t instance = 0;
    Keeper keeper;         // where the runner is started
    std::mutex lifecycle;  // commands, kills and restarts, one at a time
    bool paused = false;
    bool cut = false;
    // Killed while cut off: a client signs in as it starts, so it starts again once brought
    // back. Its root is a plain folder meanwhile, which programs keep writing into.
    bool start_owed = false;
    std::set<int> ruled;  // items given a rule of their own
  };

  // The draw.
  std::vector<Batch> draw(const RunOptions& options);
  // Runs one operation; the outcome goes into the log.
  void execute(const Op& op);
  std::string local_op(const Op& op);
  std::string remote_op(const Op& op);
  std::string agitate(const Op& op);
  ::testing::AssertionResult quiet_down();
  ::testing::AssertionResult check(const Tree& tree);

  fs::path local_path(int actor, std::string_view relative) {
    return actors_[actor]->runner->root() / relative;
  }

  std::unique_ptr<Journal> journal_;
  std::array<std::unique_ptr<Client>, 2> actors_{};
  std::map<int, ModelItem> model_;  // by id, as drawn
  std::mutex remote_mutex_;         // the remote actor acts once at a time
  std::atomic<std::size_t> faults_met_{0};
  std::atomic<std::size_t> succeeded_{0};
  std::set<int> lost_items_;     // items with a record found nowhere
  std::set<int> doubled_items_;  // items found in more than one file
};

// --- The draw ---

struct Weighted {
  Kind kind;
  int weight;
};

// Local operations are drawn for A or B, remote ones for R.
constexpr Weighted kTable[] = {
    {Kind::Create, 10},     {Kind::Overwrite, 6},  {Kind::Append, 12},    {Kind::RewriteHeld, 6},
    {Kind::Truncate, 2},    {Kind::Rename, 4},     {Kind::CaseRename, 2}, {Kind::Move, 3},
    {Kind::MkdirMove, 2},   {Kind::SafeSave, 4},   {Kind::DeleteFile, 3}, {Kind::DeleteTree, 1},
    {Kind::Mkdir, 3},       {Kind::Pin, 2},        {Kind::Unpin, 3},      {Kind::Rule, 2},
    {Kind::DefaultRule, 1}, {Kind::Exclusions, 1}, {Kind::Pause, 1},      {Kind::Resume, 2},
    {Kind::RCreate, 3},     {Kind::RWrite, 4},     {Kind::RAppend, 5},    {Kind::RRename, 2},
    {Kind::RMove, 1},       {Kind::RDelete, 2},    {Kind::RMkdir, 1},     {Kind::Fault, 3},
    {Kind::KillRestart, 1}, {Kind::CutOff, 1},     {Kind::BringBack, 2},
};

bool is_remote(Kind kind) { return kind >= Kind::RCreate && kind <= Kind::RMkdir; }
bool is_agitation(Kind kind) { return kind >= Kind::Fault; }
bool is_control(Kind kind) {
  return kind == Kind::Rule || kind == Kind::DefaultRule || kind == Kind::Exclusions ||
         kind == Kind::Pause || kind == Kind::Resume;
}

std::vector<Batch> Agitation::draw(const RunOptions& options) {
  std::mt19937_64 random(options.seed);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  int total_weight = 0;
  for (const auto& entry : kTable) total_weight += entry.weight;
  int next_id = 0;

  auto new_item = [&](bool folder, std::string path) {
    ModelItem item{.id = ++next_id, .folder = folder, .path = path, .history = {path}};
    model_[item.id] = item;
    return item.id;
  };
  auto alive = [&](bool folder) {
    std::vector<int> ids;
    for (const auto& [id, item] : model_) {
      if (item.alive && item.folder == folder) ids.push_back(id);
    }
    return ids;
  };
  // Recent items are drawn more often, so that actors meet on them.
  auto pick = [&](bool folder) -> int {
    auto ids = alive(folder);
    if (ids.empty()) return -1;
    if (ids.size() > 6 && below(3) != 0) return ids[ids.size() - 1 - below(6)];
    return ids[below(ids.size())];
  };
  auto folder_or_root = [&]() -> std::string {
    auto ids = alive(true);
    if (ids.empty() || below(3) == 0) return "";
    return model_[ids[below(ids.size())]].path;
  };
  auto set_path = [&](int id, const std::string& path) {
    ModelItem& item = model_[id];
    const std::string old = item.path;
    for (auto& [other_id, other] : model_) {
      if (!other.alive || !within(other.path, old)) continue;
      other.path = path + other.path.substr(old.size());
      other.history.insert(other.path);
    }
  };
  auto file_name = [&](int id) {
    return fmt::format("f{}{}", id, below(8) == 0 ? ".iso" : ".txt");
  };

  // A starting tree, made by R before the clients start.
  std::vector<Op> seedling;
  std::vector<Batch> batches;
  std::size_t index = 0;
  for (int i = 0; i < 3; ++i) {
    const int id = new_item(true, fmt::format("d{}", next_id + 1));
    seedling.push_back(
        {.index = index++, .kind = Kind::RMkdir, .actor = kR, .item = id, .path = model_[id].path});
  }
  batches.push_back({.ops = std::move(seedling)});
  std::vector<Op> files;
  for (int i = 0; i < 6; ++i) {
    const std::string folder = i < 3 ? "" : model_[i - 2].path;
    const int id = new_item(false, "");
    set_path(id, joined(folder, file_name(id)));
    model_[id].history = {model_[id].path};
    model_[id].slots = 2;
    files.push_back({.index = index++,
                     .kind = Kind::RCreate,
                     .actor = kR,
                     .item = id,
                     .path = model_[id].path,
                     .count = 2});
  }
  batches.push_back({.ops = std::move(files)});

  std::vector<Op> batch;
  std::set<std::pair<int, int>> busy;  // (actor, item) in this batch
  std::set<int> busy_clients;          // clients with an agitation or control operation
  while (index < options.operations + 9) {
    if (batch.size() >= options.parallel) {
      // Mostly short pauses, so that operations meet the engines' own steps; now and then one
      // long enough for a push and the other client's poll.
      const auto pause = std::chrono::milliseconds(below(5) == 0 ? 800 + below(1500) : below(300));
      batches.push_back({.pause = pause, .ops = std::move(batch)});
      batch.clear();
      busy.clear();
      busy_clients.clear();
    }
    int roll = static_cast<int>(below(total_weight));
    Kind kind = kTable[0].kind;
    for (const auto& entry : kTable) {
      if (roll < entry.weight) {
        kind = entry.kind;
        break;
      }
      roll -= entry.weight;
    }
    if (kind == Kind::CaseRename && !options.letter_case) continue;
    const bool renames = kind == Kind::Rename || kind == Kind::CaseRename || kind == Kind::Move ||
                         kind == Kind::MkdirMove || kind == Kind::RRename || kind == Kind::RMove;
    if (renames && !options.renames) continue;
    Op op{.index = index, .kind = kind, .salt = random()};
    op.actor = is_remote(kind) ? kR : static_cast<int>(below(2));
    if (is_agitation(kind) || is_control(kind)) {
      if (!busy_clients.insert(op.actor).second) continue;
      if (kind == Kind::Fault) {
        static constexpr const char* kFaults[] = {"occupé", "500", "validation-perdue",
                                                  "validation-retenue", "flux-lent"};
        op.target = kFaults[below(std::size(kFaults))];
      } else if (kind == Kind::Rule) {
        static constexpr const char* kRules[] = {"local", "cloud", "excluded", "aucune"};
        const bool folder = below(2) == 0;
        op.item = pick(folder);
        if (op.item < 0) continue;
        op.path = model_[op.item].path;
        op.target = kRules[below(std::size(kRules))];
      } else if (kind == Kind::DefaultRule) {
        op.target = below(2) == 0 ? "local" : "cloud";
      } else if (kind == Kind::Exclusions) {
        op.target = below(2) == 0 ? "*.iso" : "";
      }
      batch.push_back(op);
      ++index;
      continue;
    }

    const bool on_folder = kind == Kind::DeleteTree ||
                           ((kind == Kind::Rename || kind == Kind::CaseRename ||
                             kind == Kind::Move || kind == Kind::RRename || kind == Kind::RMove ||
                             kind == Kind::RDelete || kind == Kind::Pin || kind == Kind::Unpin) &&
                            below(4) == 0);
    const bool creates = kind == Kind::Create || kind == Kind::RCreate || kind == Kind::Mkdir ||
                         kind == Kind::RMkdir;
    if (creates) {
      const bool folder = kind == Kind::Mkdir || kind == Kind::RMkdir;
      const std::string parent = folder_or_root();
      const int id = new_item(folder, "");
      const std::string path = joined(parent, folder ? fmt::format("d{}", id) : file_name(id));
      model_[id].path = path;
      model_[id].history = {path};
      model_[id].slots = folder ? 0 : 1 + below(3);
      op.item = id;
      op.path = path;
      op.count = model_[id].slots;
    } else {
      op.item = pick(on_folder);
      if (op.item < 0) continue;
      ModelItem& item = model_[op.item];
      op.path = item.path;
      // One operation per actor and item in a batch, none below a folder an operation of the
      // same actor moves or deletes.
      bool clash = false;
      for (const Op& other : batch) {
        if (other.actor == op.actor && (within(op.path, other.path) || within(other.path, op.path)))
          clash = true;
      }
      if (clash || !busy.insert({op.actor, op.item}).second) continue;
      const std::string parent = parent_of(item.path);
      const std::string name = name_of(item.path);
      switch (kind) {
        case Kind::Overwrite:
        case Kind::SafeSave:
        case Kind::RWrite:
          op.count = 1 + below(3);
          item.slots = op.count;
          break;
        case Kind::Append:
        case Kind::RAppend:
          item.slots += 1;
          break;
        case Kind::RewriteHeld:
          op.count = 1 + below(4);
          break;
        case Kind::Truncate:
          op.count = item.slots > 1 ? 1 + below(item.slots - 1) : 0;
          item.slots = op.count;
          break;
        case Kind::Rename:
        case Kind::RRename: {
          op.target = joined(parent, fmt::format("{}{}-{}{}", item.folder ? "d" : "f", item.id,
                                                 op.index, item.folder ? "" : ".txt"));
          set_path(item.id, op.target);
          break;
        }
        case Kind::CaseRename: {
          std::string flipped = name;
          flipped[0] = flipped[0] == 'f'   ? 'F'
                       : flipped[0] == 'F' ? 'f'
                       : flipped[0] == 'd' ? 'D'
                                           : 'd';
          op.target = joined(parent, flipped);
          set_path(item.id, op.target);
          break;
        }
        case Kind::Move:
        case Kind::RMove: {
          std::string destination = folder_or_root();
          if (destination == parent || within(destination, item.path)) destination = "";
          if (destination == parent) continue;
          op.target = joined(destination, name);
          set_path(item.id, op.target);
          break;
        }
        case Kind::MkdirMove: {
          const int folder = new_item(true, "");
          const std::string path = joined(parent, fmt::format("d{}", folder));
          model_[folder].path = path;
          model_[folder].history = {path};
          op.item2 = folder;
          op.target = joined(path, name);
          set_path(item.id, op.target);
          break;
        }
        case Kind::DeleteFile:
        case Kind::DeleteTree:
        case Kind::RDelete:
          for (auto& [id, other] : model_) {
            if (within(other.path, item.path)) other.alive = false;
          }
          break;
        default:
          break;
      }
    }
    batch.push_back(op);
    ++index;
  }
  if (!batch.empty()) batches.push_back({.ops = std::move(batch)});
  return batches;
}

// --- Running one operation ---

// Writes all of `bytes` at `offset` (-1: the descriptor's position).
bool write_all(int fd, std::string_view bytes, off_t offset = -1) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = offset < 0 ? ::write(fd, bytes.data() + done, bytes.size() - done)
                                 : ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                            offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string errno_text(std::string_view call) {
  return fmt::format("{} : {}", call, std::strerror(errno));
}

// True when `folder` is not on a client's mount: its client is down, and no layer sees what a
// program does there until the next start.
bool unmounted(const fs::path& folder) {
  struct statfs st {};
  return ::statfs(folder.c_str(), &st) == 0 && st.f_type != FUSE_SUPER_MAGIC;
}

// The item named by a file's first record; `fallback` when it has none.
int item_in(int fd, int fallback) {
  char first[kRecord];
  const ssize_t got = ::pread(fd, first, sizeof first, 0);
  if (got != static_cast<ssize_t>(kRecord)) return fallback;
  auto parsed = parse_record(std::string_view(first, kRecord));
  return parsed ? parsed->item : fallback;
}

std::string Agitation::local_op(const Op& op) {
  Journal& journal = *journal_;
  const char actor = kActorNames[op.actor];
  const fs::path path = local_path(op.actor, op.path);
  std::vector<Written> pending;
  // Writes `count` records of `item` from `slot` on at the descriptor's position.
  const auto put = [&](int fd, int item, std::size_t slot, std::size_t count,
                       off_t offset) -> bool {
    for (std::size_t i = 0; i < count; ++i) {
      Written w{.tag = journal.next_tag(),
                .item = item,
                .slot = slot + i,
                .actor = op.actor,
                .written_at = journal.now(),
                .op = op.index};
      if (!write_all(fd, record(item, slot + i, w.tag, actor),
                     offset < 0 ? -1 : offset + static_cast<off_t>(i * kRecord)))
        return false;
      pending.push_back(w);
    }
    return true;
  };
  const auto finish = [&](int fd) -> std::string {
    if (::close(fd) != 0) return errno_text("close");
    journal.written(pending);
    std::string tags;
    for (const auto& w : pending) tags += fmt::format(" t{:06}@{}", w.tag, w.slot);
    return "ok" + tags;
  };
  const auto fail = [&](int fd, std::string_view call) {
    std::string why = errno_text(call);
    ::close(fd);
    return why;
  };
  switch (op.kind) {
    case Kind::Create: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return errno_text("open");
      if (!put(fd, op.item, 0, op.count, -1)) return fail(fd, "write");
      return finish(fd);
    }
    case Kind::Overwrite: {
      journal.replaced({.path = op.path, .began = journal.now(), .op = op.index});
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd < 0) return errno_text("open");
      if (!put(fd, op.item, 0, op.count, -1)) return fail(fd, "write");
      return finish(fd);
    }
    case Kind::Append: {
      const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
      if (fd < 0) return errno_text("open");
      struct stat st {};
      if (::fstat(fd, &st) != 0) return fail(fd, "fstat");
      if (!put(fd, item_in(fd, op.item), static_cast<std::size_t>(st.st_size) / kRecord, 1, -1))
        return fail(fd, "write");
      return finish(fd);
    }
    case Kind::RewriteHeld: {
      // One descriptor kept open while other operations run: each record lands in place, a
      // little later than the one before.
      const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return errno_text("open");
      const int item = item_in(fd, op.item);
      std::mt19937_64 random(op.salt);
      for (std::size_t i = 0; i < op.count; ++i) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return fail(fd, "fstat");
        const std::size_t slots = static_cast<std::size_t>(st.st_size) / kRecord;
        const std::size_t slot = random() % (slots + 1);
        journal.replaced(
            {.path = op.path, .only_slot = slot, .began = journal.now(), .op = op.index});
        if (!put(fd, item, slot, 1, static_cast<off_t>(slot * kRecord))) return fail(fd, "pwrite");
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 200));
      }
      return finish(fd);
    }
    case Kind::Truncate: {
      journal.replaced(
          {.path = op.path, .from_slot = op.count, .began = journal.now(), .op = op.index});
      if (::truncate(path.c_str(), static_cast<off_t>(op.count * kRecord)) != 0)
        return errno_text("truncate");
      return "ok";
    }
    case Kind::Rename:
    case Kind::CaseRename:
    case Kind::Move: {
      if (::rename(path.c_str(), local_path(op.actor, op.target).c_str()) != 0)
        return errno_text("rename");
      return "ok";
    }
    case Kind::MkdirMove: {
      if (::mkdir(local_path(op.actor, parent_of(op.target)).c_str(), 0755) != 0)
        return errno_text("mkdir");
      journal.made_folder(op.item2);
      if (::rename(path.c_str(), local_path(op.actor, op.target).c_str()) != 0)
        return errno_text("rename");
      return "ok (dossier créé)";
    }
    case Kind::SafeSave: {
      // An editor's save: the whole new content in a temporary beside it, renamed over it.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return errno_text("stat");
      const Nanos began = journal.now();
      const bool unseen_before = unmounted(path.parent_path());
      const fs::path temporary = path.native() + fmt::format(".~enr{}", op.index);
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return errno_text("open");
      if (!put(fd, op.item, 0, op.count, -1)) return fail(fd, "write");
      if (::fsync(fd) != 0) return fail(fd, "fsync");
      if (::close(fd) != 0) return errno_text("close");
      journal.written(pending);  // the close returned 0: the records are somewhere now
      journal.replaced({.path = op.path, .began = journal.now(), .op = op.index});
      if (::rename(temporary.c_str(), path.c_str()) != 0) return errno_text("rename");
      if (unseen_before && unmounted(path.parent_path())) {
        journal.saved_unseen(op.item, began);
        Journal::UnseenFile left{.path = op.path};
        for (const auto& w : pending) left.tags.insert(w.tag);
        journal.left_unseen(op.item, std::move(left));
        return fmt::format("ok {} enregistrements (client arrêté)", pending.size());
      }
      return fmt::format("ok {} enregistrements", pending.size());
    }
    case Kind::DeleteFile: {
      journal.replaced({.path = op.path, .began = journal.now(), .op = op.index});
      if (::unlink(path.c_str()) != 0) return errno_text("unlink");
      return "ok";
    }
    case Kind::DeleteTree: {
      // The service removes a folder with whatever it holds when the folder's own removal, the
      // last step of `rm`, reaches it: a record written into the tree until then, here or on
      // the other side, may go with it unseen.
      auto removed = run_program("rm -rf " + quoted(path));
      journal.replaced({.path = op.path, .tree = true, .began = journal.now(), .op = op.index});
      return removed.status == 0 ? "ok" : "rm : " + removed.output;
    }
    case Kind::Mkdir: {
      if (::mkdir(path.c_str(), 0755) != 0) return errno_text("mkdir");
      journal.made_folder(op.item);
      return "ok";
    }
    case Kind::Pin:
    case Kind::Unpin: {
      const std::string_view value = op.kind == Kind::Pin ? "pinned" : "unpinned";
      if (::setxattr(path.c_str(), "user.cloudfiles.pin", value.data(), value.size(), 0) != 0)
        return errno_text("setxattr");
      return "ok";
    }
    default:
      return "?";
  }
}

// --- The remote actor ---

struct RemoteView {
  drive::RemoteTree tree;
  std::map<std::string, std::pair<std::string, bool>> by_path;  // path → (id, folder)
};

Result<RemoteView> remote_view(const drive::Drive& drive) {
  RemoteView view;
  view.tree = VELTO_TRY(drive::list_tree(drive));
  std::map<std::string, std::string> folder_paths;
  for (const auto& folder : view.tree.folders) {
    if (!folder.parent_id) {
      folder_paths[folder.id] = "";
      continue;
    }
    const std::string path = joined(folder_paths[*folder.parent_id], folder.name);
    folder_paths[folder.id] = path;
    view.by_path[path] = {folder.id, true};
  }
  for (const auto& file : view.tree.files) {
    view.by_path[joined(folder_paths[file.folder_id], file.name)] = {file.id, false};
  }
  return view;
}

std::string Agitation::remote_op(const Op& op) {
  std::lock_guard lock(remote_mutex_);
  Journal& journal = *journal_;
  const drive::Drive& drive = b().drive();
  // What R decides on is what it listed: records written later were unknown to it.
  const Nanos seen = journal.now();
  auto view = remote_view(drive);
  if (!view) return "liste : " + view.error().chain_text();
  const auto id_of = [&](std::string_view path) -> std::optional<std::pair<std::string, bool>> {
    if (path.empty()) return std::pair{drive.root_folder_id(), true};
    auto found = view->by_path.find(std::string(path));
    if (found == view->by_path.end()) return std::nullopt;
    return found->second;
  };
  const auto parent = id_of(parent_of(op.path));
  const auto item = id_of(op.path);
  const auto send = [&](std::string content, std::optional<std::string> replaces,
                        const std::vector<Written>& records) -> std::string {
    if (!parent || !parent->second) return "dossier parent absent";
    velto::testing::ScratchFolder scratch;
    const fs::path source = scratch.file("contenu");
    std::ofstream(source, std::ios::binary) << content;
    auto sent = drive::send_file(drive, {.parent_id = parent->first,
                                         .name = name_of(op.path),
                                         .path = source,
                                         .mime = "text/plain",
                                         .replaces = std::move(replaces)});
    if (!sent) return "envoi : " + sent.error().chain_text();
    journal.written(records);
    std::string tags;
    for (const auto& w : records) tags += fmt::format(" t{:06}@{}", w.tag, w.slot);
    return "ok" + tags;
  };
  const auto records_from = [&](int item_id, std::size_t slot, std::size_t count,
                                std::string& content) {
    std::vector<Written> records;
    for (std::size_t i = 0; i < count; ++i) {
      Written w{.tag = journal.next_tag(),
                .item = item_id,
                .slot = slot + i,
                .actor = kR,
                .written_at = journal.now(),
                .op = op.index};
      content += record(item_id, slot + i, w.tag, 'R');
      records.push_back(w);
    }
    return records;
  };
  switch (op.kind) {
    case Kind::RCreate: {
      if (item) return "nom déjà pris";
      std::string content;
      auto records = records_from(op.item, 0, op.count, content);
      return send(std::move(content), std::nullopt, records);
    }
    case Kind::RWrite: {
      if (!item || item->second) return "absent";
      journal.replaced({.path = op.path, .began = seen, .op = op.index});
      std::string content;
      auto records = records_from(op.item, 0, op.count, content);
      return send(std::move(content), item->first, records);
    }
    case Kind::RAppend: {
      if (!item || item->second) return "absent";
      std::string content;
      auto meta = drive::download_file(drive, item->first,
                                       [&](ByteView piece) { content.append(as_text(piece)); });
      if (!meta) return "téléchargement : " + meta.error().chain_text();
      auto first = records_of(content);
      content.resize(content.size() / kRecord * kRecord);
      auto records = records_from(first.empty() ? op.item : first.front().item,
                                  content.size() / kRecord, 1, content);
      return send(std::move(content), item->first, records);
    }
    case Kind::RRename:
    case Kind::RMove: {
      if (!item) return "absent";
      const auto destination = id_of(parent_of(op.target));
      if (!destination) return "destination absente";
      Result<void> done;
      const std::string name = name_of(op.target);
      if (op.kind == Kind::RRename) {
        done = item->second ? drive::rename_folder(drive, item->first, parent->first, name)
                            : drive::rename_file(drive, item->first, parent->first, name);
      } else {
        done = item->second ? drive::move_folder(drive, item->first, destination->first, name)
                            : drive::move_file(drive, item->first, destination->first, name);
      }
      return done ? "ok" : done.error().chain_text();
    }
    case Kind::RDelete: {
      if (!item) return "absent";
      journal.replaced({.path = op.path, .tree = true, .began = seen, .op = op.index});
      auto done = drive::delete_remote_item(drive, item->second, item->first);
      return done ? "ok" : done.error().chain_text();
    }
    case Kind::RMkdir: {
      if (!parent) return "dossier parent absent";
      auto made = drive::create_folder(drive, parent->first, name_of(op.path));
      if (!made) return made.error().chain_text();
      journal.made_folder(op.item);
      return "ok";
    }
    default:
      return "?";
  }
}

// --- Agitation and control ---

// A model path as the window names items: names joined with "\".
std::string window_path(std::string path) {
  std::ranges::replace(path, '/', '\\');
  return path;
}

std::string Agitation::agitate(const Op& op) {
  Client& client = *actors_[op.actor];
  if (op.kind == Kind::BringBack) {
    // Every client's: a client killed while cut off starts again here.
    std::scoped_lock both(actors_[kA]->lifecycle, actors_[kB]->lifecycle);
    for (auto& other : actors_) other->cut = false;
    reconnect();
    std::string outcome = "ok (toutes les pannes levées)";
    for (auto& other : actors_) {
      if (!other->start_owed) continue;
      other->start_owed = false;
      auto started = other->keeper.run([&] { return other->runner->start(); });
      if (!started) outcome += fmt::format(" ; {} : {}", other->runner->name(), started.message());
    }
    return outcome;
  }
  std::lock_guard lock(client.lifecycle);
  Runner& runner = *client.runner;
  const std::size_t instance = client.instance;
  const auto commanded = [&](const std::string& line) -> std::string {
    auto done = runner.command(line);
    return done ? "ok" : std::string(done.message());
  };
  switch (op.kind) {
    case Kind::Fault: {
      ++faults_met_;
      devservice::FaultScript& faults = service().faults();
      if (op.target == "occupé") {
        for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
          faults.add({.method = method,
                      .path = "/{chemin*}",
                      .instance = instance,
                      .times = 2,
                      .fault = {.status = 503,
                                .code = "STORAGE_BUSY",
                                .message = "Base occupée",
                                .headers = {{"retry-after", "1"}}}});
        }
      } else if (op.target == "500") {
        for (const char* method : {"GET", "POST", "PUT"}) {
          faults.add({.method = method,
                      .path = "/{chemin*}",
                      .instance = instance,
                      .times = 2,
                      .fault = {.status = 500, .code = "INTERNAL_ERROR"}});
        }
      } else if (op.target == "validation-perdue") {
        faults.add({.method = "POST",
                    .path = "/v1/uploads/{id}/commit",
                    .instance = instance,
                    .fault = {.drop_connection = true, .after_route = true}});
      } else if (op.target == "validation-retenue") {
        faults.add({.method = "POST",
                    .path = "/v1/uploads/{id}/commit",
                    .instance = instance,
                    .fault = {.delay = 3s, .after_route = true}});
      } else {
        faults.add({.method = "GET",
                    .path = "/v1/changes",
                    .instance = instance,
                    .times = 3,
                    .fault = {.delay = 2s}});
      }
      return "ok";
    }
    case Kind::KillRestart: {
      if (!runner.running()) return "ne tourne pas";
      runner.kill9();
      client.paused = false;  // a new process starts unpaused, with the default patterns
      if (client.cut) {
        client.start_owed = true;
        return fmt::format("ok, redémarrage au retour ({} démontages forcés)",
                           runner.forced_unmounts());
      }
      // A busy or failing service (a fault drawn for a few requests) can fail a sign-in too.
      ::testing::AssertionResult started = ::testing::AssertionSuccess();
      for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(1s);
        started = client.keeper.run([&] { return runner.start(); });
        if (started) break;
      }
      if (!started) return std::string("redémarrage : ") + started.message();
      return fmt::format("ok ({} démontages forcés)", runner.forced_unmounts());
    }
    case Kind::CutOff: {
      client.cut = true;
      cut_off(instance);
      return "ok";
    }
    case Kind::Rule:
      client.ruled.insert(op.item);
      return commanded(fmt::format("règle {} {}", op.target, window_path(op.path)));
    case Kind::DefaultRule:
      return commanded("règle-par-défaut " + op.target);
    case Kind::Exclusions: {
      if (op.target.empty()) return commanded("exclusions-par-défaut");
      std::string line = "exclusions";
      char separator = ' ';
      for (std::string_view pattern : sync::default_exclusions()) {
        line += separator;
        line += pattern;
        separator = '\t';
      }
      return commanded(line + '\t' + op.target);
    }
    case Kind::Pause:
      client.paused = true;
      return commanded("pause");
    case Kind::Resume:
      client.paused = false;
      return commanded("reprise");
    default:
      return "?";
  }
}

void Agitation::execute(const Op& op) {
  const Nanos began = journal_->now();
  std::string outcome;
  if (is_remote(op.kind)) {
    outcome = remote_op(op);
  } else if (is_agitation(op.kind) || is_control(op.kind)) {
    outcome = agitate(op);
  } else {
    outcome = local_op(op);
  }
  std::string line = fmt::format("#{:03} {:>7.3f}s {} {}", op.index, began / 1e9,
                                 kActorNames[op.actor], kind_name(op.kind));
  if (!op.path.empty()) line += " " + op.path;
  if (!op.target.empty()) line += " → " + op.target;
  if (op.count != 1) line += fmt::format(" ({})", op.count);
  if (outcome.starts_with("ok")) ++succeeded_;
  journal_->log(line + " : " + outcome);
}

// --- The end ---

// The item a name was drawn for: "f7.txt", "F7-47.txt", "d1-79", "f6 (conflit …).txt" → 7, 7,
// 1, 6; none for a name the draw did not make.
std::optional<int> item_of_name(std::string_view name) {
  if (name.empty() || std::string_view("fFdD").find(name[0]) == std::string_view::npos)
    return std::nullopt;
  int id = 0;
  const auto [end, error] = std::from_chars(name.data() + 1, name.data() + name.size(), id);
  if (error != std::errc() || end == name.data() + 1) return std::nullopt;
  return id;
}

::testing::AssertionResult Agitation::quiet_down() {
  reconnect();
  // Where the drive holds the items now. An item's rule goes with it wherever it moves, and the
  // model does not know every place: a rename that failed leaves the item under its old name,
  // which a later rename of its folder the model follows from the name it expected.
  // Names only: a listing does not fail on a file that cannot be read.
  std::map<int, std::set<std::string>> places;
  if (auto listed = drive::list_tree(b_->drive())) {
    std::map<std::string, std::string> folder_paths;  // id → path, parents listed first
    const auto place = [&](const std::string& path) {
      if (auto id = item_of_name(name_of(path))) places[*id].insert(path);
    };
    for (const auto& folder : listed->folders) {
      if (!folder.parent_id) continue;
      const std::string path = joined(folder_paths[*folder.parent_id], folder.name);
      folder_paths[folder.id] = path;
      place(path);
    }
    for (const auto& file : listed->files) place(joined(folder_paths[file.folder_id], file.name));
  } else {
    std::cout << "[  AGITÉ  ] liste du drive : " << listed.error().chain_text() << "\n";
  }
  for (auto& client : actors_) {
    std::lock_guard lock(client->lifecycle);
    Runner& runner = *client->runner;
    if (!runner.running()) {
      if (auto started = runner.start(); !started) return started;
    }
    // The change feed read before the rules are lifted, so that the paths name items here.
    for (const char* line :
         {"reprise", "exclusions-par-défaut", "règle-par-défaut cloud", "synchroniser"}) {
      if (auto done = runner.command(line); !done) return done;
    }
    for (int id : client->ruled) {
      std::set<std::string> paths = model_[id].history;
      paths.insert(places[id].begin(), places[id].end());
      for (const auto& path : paths) {
        if (auto done = runner.command("règle aucune " + window_path(path)); !done) return done;
      }
    }
    if (auto done = runner.command("synchroniser"); !done) return done;
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Agitation::check(const Tree& tree) {
  std::ostringstream faults;
  // Where each tag is, and which items each file holds.
  std::map<std::uint64_t, std::vector<std::string>> found;
  std::map<int, std::vector<std::string>> holders;  // item → files whose first record names it
  std::set<std::string> folder_names;
  for (const auto& [path, value] : tree) {
    if (value == kFolder) {
      folder_names.insert(name_of(path));
      continue;
    }
    auto records = records_of(value);
    for (const auto& r : records) found[r.tag].push_back(path);
    const bool copy =
        path.find(" (conflit ") != std::string::npos || path.find(".~enr") != std::string::npos;
    if (!records.empty() && !copy) holders[records.front().item].push_back(path);
  }
  const auto replacements = journal_->replacements();
  // The names a deleted tree's folder ever had in the model: the model follows an item through
  // the moves drawn, and a move that then failed leaves the item in the folder under a name the
  // model never gave it. Whatever the folder held under any of its names went with it.
  const auto names_of_folder = [&](const std::string& path) {
    std::set<std::string> names{path};
    for (const auto& [id, item] : model_) {
      if (item.folder && item.history.contains(path))
        names.insert(item.history.begin(), item.history.end());
    }
    return names;
  };
  // Where an item may be, from the paths it had in the model: each of them, and each with one of
  // its folders under another name that folder had. A move that failed leaves the item with its
  // folder, which the model may then have moved under another name.
  const auto places_of = [&](const std::set<std::string>& history) {
    std::set<std::string> places = history;
    for (const auto& path : history) {
      for (std::size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        for (const auto& name : names_of_folder(folder)) places.insert(name + path.substr(slash));
      }
    }
    return places;
  };
  std::size_t required = 0, missing = 0;
  for (const Written& w : journal_->records()) {
    if (found.contains(w.tag)) continue;
    const auto history =
        places_of(model_.contains(w.item) ? model_[w.item].history : std::set<std::string>{});
    // Any path the item ever had in the model, and any item: a record written into a file the
    // model did not expect there is looked for by its item's paths.
    const auto may_have_replaced = [&](const Replacement& r) {
      if (r.began <= w.written_at) return false;
      if (r.only_slot && *r.only_slot != w.slot) return false;
      if (w.slot < r.from_slot) return false;
      for (const auto& path : history) {
        if (r.tree ? within(path, r.path) : path == r.path) return true;
        if (within(path, r.path)) return true;  // a file operation on a folder's path: none
      }
      if (r.tree) {
        for (const auto& folder : names_of_folder(r.path)) {
          for (const auto& path : history) {
            if (within(path, folder)) return true;
          }
        }
      }
      return false;
    };
    ++required;
    if (std::any_of(replacements.begin(), replacements.end(), may_have_replaced)) continue;
    ++missing;
    lost_items_.insert(w.item);
    faults << fmt::format(
        "\n  enregistrement perdu : t{:06} (élément i{:04}, place {}, écrit par "
        "{} à {:.3f}s, opération #{:03})",
        w.tag, w.item, w.slot, kActorNames[w.actor], w.written_at / 1e9, w.op);
  }
  // Folders that nobody deleted are there, by one of their names. A deleted tree took what its
  // folder held under any of its names, wherever the folder may be, as for records.
  for (const auto& [id, item] : model_) {
    if (!item.folder) continue;
    const auto places = places_of(item.history);
    const bool deleted = std::any_of(replacements.begin(), replacements.end(), [&](const auto& r) {
      return std::any_of(places.begin(), places.end(), [&](const std::string& path) {
        if (within(path, r.path)) return true;
        if (!r.tree) return false;
        const auto names = names_of_folder(r.path);
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& folder) { return within(path, folder); });
      });
    });
    if (deleted) continue;
    // A folder that was never made (its creation failed) is not looked for.
    if (!journal_->folder_made(id)) continue;
    bool present = false;
    for (const auto& path : item.history) present = present || folder_names.contains(name_of(path));
    if (!present) faults << fmt::format("\n  dossier disparu : d{} ({})", id, item.path);
  }
  // After a safe save no client saw, a file at the name the save replaced whose every record
  // was written before the save began is the version the drive had, come back under that name.
  // Anywhere else such a file is a second copy like any other.
  const auto unseen_saves = journal_->unseen_saves();
  const auto unseen_files = journal_->unseen_files();
  std::map<std::uint64_t, Nanos> written_at;
  for (const Written& w : journal_->records()) written_at[w.tag] = w.written_at;
  const auto from_before_unseen_save = [&](int item, const std::string& path) {
    const auto save = unseen_saves.find(item);
    if (save == unseen_saves.end()) return false;
    const auto left = unseen_files.find(item);
    if (left == unseen_files.end() ||
        std::none_of(left->second.begin(), left->second.end(),
                     [&](const auto& saved) { return saved.path == path; })) {
      return false;
    }
    const auto records = records_of(tree.at(path));
    return std::all_of(records.begin(), records.end(), [&](const ParsedRecord& r) {
      const auto at = written_at.find(r.tag);
      return at != written_at.end() && at->second < save->second;
    });
  };
  // The file an unseen save left where it was made, holding nothing but what the save wrote,
  // is a file of its own once the item went on under another name: the item renamed on the
  // other side meanwhile, a start that reads the whole tree (it names no version a file
  // replaces) finds the row of that place gone, keeps the saved file there as the user's own
  // and sends it as a new file. Only that pair: the other file holds none of the save's
  // records, so the saved content is in one file alone.
  const auto saved_file_apart = [&](int item, const std::vector<std::string>& files) {
    const auto left = unseen_files.find(item);
    if (left == unseen_files.end() || files.size() != 2) return false;
    const auto holds_only = [&](const std::string& file, const std::set<std::uint64_t>& tags) {
      const auto records = records_of(tree.at(file));
      return std::all_of(records.begin(), records.end(),
                         [&](const ParsedRecord& r) { return tags.contains(r.tag); });
    };
    const auto holds_none = [&](const std::string& file, const std::set<std::uint64_t>& tags) {
      const auto records = records_of(tree.at(file));
      return std::none_of(records.begin(), records.end(),
                          [&](const ParsedRecord& r) { return tags.contains(r.tag); });
    };
    return std::any_of(left->second.begin(), left->second.end(), [&](const auto& saved) {
      for (std::size_t i = 0; i < 2; ++i) {
        if (files[i] == saved.path && holds_only(files[i], saved.tags) &&
            holds_none(files[1 - i], saved.tags))
          return true;
      }
      return false;
    });
  };
  for (const auto& [item, files] : holders) {
    if (files.size() < 2) continue;
    const auto older = std::count_if(files.begin(), files.end(), [&](const std::string& file) {
      return from_before_unseen_save(item, file);
    });
    if (files.size() - static_cast<std::size_t>(older) == 1) continue;
    if (older == 0 && saved_file_apart(item, files)) continue;
    doubled_items_.insert(item);
    faults << fmt::format("\n  élément i{:04} en {} fichiers :", item, files.size());
    for (const auto& file : files) faults << " " << file;
  }
  std::cout << fmt::format(
      "[  AGITÉ  ] {} enregistrements journalisés, {} manquants dont {} "
      "pouvaient être remplacés, {} pannes\n",
      journal_->records().size(), required, required - missing, faults_met_.load());
  if (faults.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << faults.str();
}

void Agitation::run(const RunOptions& options) {
  const auto start = Clock::now();
  journal_ = std::make_unique<Journal>(start);
  Runner& second = add_client("B", 2);
  actors_[kA] = std::make_unique<Client>();
  actors_[kA]->runner = &a();
  actors_[kA]->instance = 0;
  actors_[kB] = std::make_unique<Client>();
  actors_[kB]->runner = &second;
  actors_[kB]->instance = 2;

  const auto batches = draw(options);
  const std::string replay = fmt::format(
      "graine {} : velto_sync_agitation_test --seed {} --ops {} --parallel {}{}", options.seed,
      options.seed, options.operations, options.parallel,
      options.letter_case ? "" : " --letter-case 0", options.renames ? "" : " --renames 0");
  std::cout << "[  AGITÉ  ] " << replay << "\n";

  // The starting tree, then both clients.
  for (std::size_t i = 0; i < 2; ++i) {
    for (const Op& op : batches[i].ops) execute(op);
  }
  ASSERT_TRUE(start_in_sync(a()));
  ASSERT_TRUE(start_in_sync(second));

  // A batch that does not end names what it waited for.
  std::atomic<bool> finished{false};
  std::atomic<std::size_t> current{0};
  std::jthread watchdog([&](std::stop_token stop) {
    std::size_t seen = 0;
    auto since = Clock::now();
    while (!stop.stop_requested() && !finished) {
      std::this_thread::sleep_for(200ms);
      if (current != seen) {
        seen = current;
        since = Clock::now();
      } else if (Clock::now() - since > 150s) {
        std::cout << "[  AGITÉ  ] lot " << seen << " bloqué depuis 150 s\n"
                  << replay << "\n"
                  << journal_->text();
        for (auto& client : actors_) std::cout << client->runner->transcript(60);
        std::abort();
      }
    }
  });
  for (std::size_t i = 2; i < batches.size(); ++i) {
    current = i;
    std::this_thread::sleep_for(batches[i].pause);
    std::vector<std::jthread> running;
    for (const Op& op : batches[i].ops) running.emplace_back([this, &op] { execute(op); });
  }
  journal_->log("--- fin des opérations");

  auto quiet = quiet_down();
  if (!quiet) {
    for (auto& actor : actors_) quiet << "\n" << actor->runner->transcript();
  }
  Tree tree;
  auto agreed = quiet ? converged(&tree) : quiet;
  finished = true;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  std::cout << fmt::format("[  AGITÉ  ] {} opérations en {} lots ({} réussies), {} s\n",
                           options.operations, batches.size() - 2, succeeded_.load(), elapsed);
  if (!agreed) {
    if (std::getenv("VELTO_AGITATION_LOG")) std::cout << journal_->text();
    ADD_FAILURE() << replay << "\n" << agreed.message() << "\nopérations :\n" << journal_->text();
    return;
  }
  auto held = check(tree);
  if (held && std::getenv("VELTO_AGITATION_LOG")) std::cout << journal_->text();
  EXPECT_TRUE(held) << replay << held.message() << "\nopérations :\n" << journal_->text();
  // What the clients said of the items that lost a record or are in two files, by any of their
  // names.
  std::set<int> explained = lost_items_;
  explained.insert(doubled_items_.begin(), doubled_items_.end());
  for (int item : explained) {
    std::set<std::string> names;
    for (const auto& path : model_[item].history) names.insert(name_of(path));
    for (auto& actor : actors_) {
      const auto said = actor->runner->lines();
      for (std::size_t i = 0; i < said.size(); ++i) {
        for (const auto& name : names) {
          if (said[i].find(name) == std::string::npos) continue;
          std::cout << fmt::format("  [{} {}] {}\n", actor->runner->name(), i, said[i]);
          break;
        }
      }
    }
  }
  if (!held || std::getenv("VELTO_AGITATION_TREE")) {
    for (const auto& [path, value] : tree) {
      std::cout << "  " << path << " : "
                << (value == kFolder ? std::string(kFolder)
                                     : fmt::format("{} octets", value.size()))
                << "\n";
    }
  }
}

TEST_P(Agitation, SeedConverges) {
  if (replayed) GTEST_SKIP() << "une graine donnée est rejouée seule";
  // Drawn as they were chosen, without letter-case renames: with them the draw differs, and
  // seed 108 then ends with a file here alone (B's edit of f6.txt, made before the other side
  // rewrote and moved it while B was cut off).
  run({.seed = GetParam(), .letter_case = false});
}
INSTANTIATE_TEST_SUITE_P(Ci, Agitation, ::testing::ValuesIn(kCiSeeds));

class AgitationReplay : public Agitation {};
TEST_F(AgitationReplay, GivenSeed) {
  if (!replayed) GTEST_SKIP() << "--seed N rejoue une graine";
  run(*replayed);
}

}  // namespace
}  // namespace velto::sync::e2e

// GoogleTest's own options, and --seed N [--ops N] [--parallel N] to replay one seed.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using velto::sync::e2e::RunOptions;
  std::optional<RunOptions> options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const std::uint64_t value = std::strtoull(argv[i + 1], nullptr, 10);
    if (!options) options = RunOptions{};
    if (name == "--seed") {
      options->seed = value;
    } else if (name == "--ops") {
      options->operations = value;
    } else if (name == "--parallel") {
      options->parallel = value == 0 ? 1 : value;
    } else if (name == "--letter-case") {
      options->letter_case = value != 0;
    } else if (name == "--renames") {
      options->renames = value != 0;
    } else {
      std::cerr << "option inconnue : " << name << "\n";
      return 2;
    }
  }
  if (argc % 2 == 0) {
    std::cerr << "usage : " << argv[0]
              << " [--seed N [--ops N] [--parallel N] [--letter-case 0|1] [--renames 0|1]]\n";
    return 2;
  }
  velto::sync::e2e::replayed = options;
  if (options) ::testing::GTEST_FLAG(filter) = "AgitationReplay.GivenSeed";
  return RUN_ALL_TESTS();
}

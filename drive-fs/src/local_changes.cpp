#include "drive-fs/local_changes.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "drive-fs/hydration.h"
#include "drive-fs/pending_deletes.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/root_files.h"
#include "drive-fs/sync_paths.h"
#include "keep_aside.h"
#include "path_names.h"
#include "remote_content.h"

namespace velto::sync {
namespace fs = std::filesystem;
using detail::child_path;
using detail::is_plain_name;
using detail::split_last;
using state::ItemKind;

namespace {

constexpr std::string_view kItemGone = "élément disparu";
constexpr std::string_view kRootStays = "la racine ne se supprime ni ne se déplace";

// --- The diagnostic form ---

bool prints(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    case U_SPACE_SEPARATOR:
      return c == ' ';
    default:
      return true;
  }
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {  // bytes that are no UTF-8
      out += "\uFFFD";
      continue;
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (!prints(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(
              text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
  }
  out += '"';
  return out;
}

std::string_view kind_text(ItemKind kind) { return kind == ItemKind::Folder ? "Folder" : "File"; }

// --- Paths ---

// True when `path` lies strictly below one of `folders` (component by component).
bool lies_below(const std::set<std::string, std::less<>>& folders, std::string_view path) {
  for (auto slash = path.find('\\'); slash != std::string_view::npos;
       slash = path.find('\\', slash + 1)) {
    if (folders.contains(path.substr(0, slash))) return true;
  }
  return false;
}

// --- Removals that keep what exists only here ---

// What a removal kept, for the log and the engine.
struct Kept {
  std::vector<std::string> entries;  // logged, then sent
  std::vector<std::string> folders;  // kept because they hold kept entries; sent
};

void report_kept(SyncProvider& provider, const Kept& kept) {
  for (const auto& entry : kept.entries) {
    log_line(provider, fmt::format("conservé sur cet ordinateur : {}", entry));
  }
  std::vector<std::string> paths = kept.folders;
  paths.insert(paths.end(), kept.entries.begin(), kept.entries.end());
  // Folders before what they hold.
  std::ranges::stable_sort(paths, {},
                           [](const std::string& p) { return std::ranges::count(p, '\\'); });
  for (const auto& path : paths) {
    auto absolute = absolute_path(provider.root(), path);
    if (absolute) (void)provider.inbox().send(command::LocalEvent{*absolute});
  }
}

// Removes the placeholder file at `relative_path`, unless it holds local content: then it is
// kept aside under its conflict-copy name. Returns the kept file's relative path when it was.
Result<std::optional<std::string>> remove_placeholder_file(SyncProvider& provider,
                                                           std::string_view relative_path) {
  const auto kept = VELTO_TRY(detail::remove_or_keep_aside(provider, relative_path));
  if (!kept) return std::nullopt;
  return child_path(split_last(relative_path).first, kept->filename().native());
}

// Empties the folder at `relative_path` of what came from the removed remote folder, keeping
// plain entries and conflict copies, then removes it when it is a placeholder left empty.
// Returns true when the folder went.
Result<bool> remove_remote_folder(SyncProvider& provider, const std::string& relative_path,
                                  Kept& kept) {
  const fs::path absolute = VELTO_TRY(absolute_path(provider.root(), relative_path));
  const auto folder_info = VELTO_TRY(placeholder_info(absolute));
  auto entries = VELTO_TRY(list_folder(provider.root(), relative_path));
  std::ranges::sort(entries, {}, &DiskEntry::name);  // lines and events in a stable order
  bool holds_kept = false;
  for (const auto& entry : entries) {
    if (!is_plain_name(entry.name)) {
      // A local name the relative form cannot carry: the user's own entry.
      holds_kept = true;
      kept.entries.push_back(child_path(relative_path, entry.name));
      continue;
    }
    const std::string child = child_path(relative_path, entry.name);
    if (entry.type == EntryType::Folder) {
      if (!VELTO_TRY(remove_remote_folder(provider, child, kept))) holds_kept = true;
      continue;
    }
    std::optional<PlaceholderInfo> info;
    if (entry.type == EntryType::File) {
      const fs::path child_absolute = VELTO_TRY(absolute_path(provider.root(), child));
      info = VELTO_TRY(placeholder_info(child_absolute));
    }
    if (!info) {
      holds_kept = true;
      kept.entries.push_back(child);
      continue;
    }
    if (auto copy = VELTO_TRY(remove_placeholder_file(provider, child))) {
      holds_kept = true;
      kept.entries.push_back(std::move(*copy));
    }
  }
  if (!folder_info) {
    // A plain folder is the user's own, even empty.
    if (holds_kept) {
      kept.folders.push_back(relative_path);
    } else {
      kept.entries.push_back(relative_path);
    }
    return false;
  }
  if (!holds_kept && VELTO_TRY(remove_folder_if_empty(provider.root(), relative_path))) {
    return true;
  }
  kept.folders.push_back(relative_path);
  return false;
}

// --- Placeholders of a row and its subtree ---

// Where the local tree holds each folder placeholder, by item: at the start, a folder moved into
// another one while the client did not run is at a place the database does not know yet (the
// start's walk follows it after the remote side is read), neither at its old place nor beside
// it. The tree is read once, when a step first needs such a folder; a place the steps moved
// since is read again.
class FoldersHere {
 public:
  // The relative path of a folder placeholder of `id` here, if there is one.
  Result<std::optional<std::string>> find(const fs::path& root, const std::string& id,
                                          std::stop_token stop) {
    if (!places_) places_ = VELTO_TRY(read(root, stop));
    auto place = places_->find(id);
    if (place == places_->end()) return std::nullopt;
    if (VELTO_TRY(holds(root, place->second, id))) return place->second;
    places_ = VELTO_TRY(read(root, stop));
    place = places_->find(id);
    if (place == places_->end()) return std::nullopt;
    return place->second;
  }

 private:
  using Places = std::map<std::string, std::string, std::less<>>;

  static Result<bool> holds(const fs::path& root, const std::string& relative_path,
                            const std::string& id) {
    const fs::path absolute = VELTO_TRY(absolute_path(root, relative_path));
    const auto info = placeholder_info(absolute);  // gone since it was read: not held there
    return info && *info && (*info)->item_id == id;
  }

  // Every folder placeholder of the tree; the first place found for an id (a copy that kept
  // the layer's attributes holds it as well) is kept. Links are never followed. A stop fails
  // the read: a part of the tree would make the folders it missed again at their old places.
  static Result<Places> read(const fs::path& root, std::stop_token stop) {
    Places places;
    std::vector<std::string> folders{""};
    while (!folders.empty()) {
      if (stop.stop_requested()) return fail("Lecture de l'arborescence interrompue par l'arrêt");
      const std::string folder = std::move(folders.back());
      folders.pop_back();
      auto entries = list_folder(root, folder);
      if (!entries) continue;  // gone meanwhile, or unreadable: nothing of it is found
      for (const auto& entry : *entries) {
        if (entry.type != EntryType::Folder || !is_plain_name(entry.name)) continue;
        std::string child = child_path(folder, entry.name);
        const auto absolute = absolute_path(root, child);
        if (!absolute) continue;
        if (const auto info = placeholder_info(*absolute); info && *info && (*info)->item_id) {
          places.emplace(*(*info)->item_id, child);
        }
        folders.push_back(std::move(child));
      }
    }
    return places;
  }

  std::optional<Places> places_;
};

// The items a batch moves. A folder's refresh leaves them to their own `Moved`: made at their new
// place first, they would take the move's target, and the entry at the old place (there before
// the batch, with whatever it holds here, or made by an earlier change of the batch) would stay
// beside them under the same id.
// A new version later in the batch gives the item a new id, which is the one its row and its
// new folder's refresh know; a `Moved` before it names the old one.
struct PassedOver {
  std::set<std::string, std::less<>> moved;
  // Those a refresh of this batch left out, or whose creation it passed by: when nothing is at
  // the source of their `Moved`, the move makes them at its target.
  std::set<std::string, std::less<>> left;
  // The id each new version of the batch replaced → the new one.
  std::map<std::string, std::string, std::less<>> replaced_by;
  FoldersHere folders_here;

  // The id the batch ends with for `id`.
  std::string last_id(std::string id) const {
    for (std::size_t steps = 0; steps <= replaced_by.size(); ++steps) {
      auto next = replaced_by.find(id);
      if (next == replaced_by.end()) break;
      id = next->second;
    }
    return id;
  }
};

// A placeholder of a subtree's refresh whose creation was put off, so that the creations of a
// large subtree run on several threads while its walk goes on.
struct PutOffFile {
  state::ItemRecord row;
  std::string relative_path;
  state::Rule rule = state::Rule::Cloud;
  bool created = false;
};
using PutOffFiles = std::vector<PutOffFile>;

// Below this many placeholders, the creations stay on the caller's thread.
constexpr std::size_t kParallelCreationsFrom = 64;
constexpr std::size_t kCreationThreads = 8;
// A thread takes this many files of one folder at most at a time.
constexpr std::size_t kCreationsPerTake = 256;

// Whether the item of `row`, read a moment ago, still lies under the same name in the same
// folder. A program's removal or rename of an entry here reaches the database (the answer to the
// layer's request) before the layer lets the entry go: an entry found missing whose row went or
// moved since it was read was removed or moved by a program meanwhile, and making it again from
// that row would bring back a placeholder of an item gone from the service, or a second entry of
// one item.
Result<bool> still_placed(SyncProvider& provider, const state::ItemRecord& row) {
  const auto now = VELTO_TRY(provider.get_item(row.id));
  return now && now->parent_id == row.parent_id && now->name == row.name;
}

// A file of a folder that was here before its refresh: made only when nothing holds its name
// and its row still places it there, as the refresh of a single row looks. False leaves it to
// `finish_file`, whose refresh looks again.
bool free_and_still_placed(SyncProvider& provider, const PutOffFile& file) {
  const auto type = entry_type(provider.root(), file.relative_path);
  if (!type || *type) return false;
  const auto placed = still_placed(provider, file.row);
  return placed && *placed;
}

Result<void> create_put_off_placeholder(const fs::path& root, const PutOffFile& entry,
                                        ItemKind kind) {
  const fs::path absolute = VELTO_TRY(absolute_path(root, entry.relative_path));
  return create_placeholder(absolute.parent_path(), entry.row.name, entry.row.id, kind,
                            static_cast<std::uint64_t>(entry.row.size),
                            static_cast<std::uint64_t>(entry.row.remote_ts));
}

// The placeholders a refresh puts off, folder by folder, made as they come: once there are
// enough of them, on a few threads while the walk goes on. A take is a new folder and its files
// (a slice of them for a large one), or files of a folder already there; a thread makes one
// take at a time, so threads work in different folders and do not wait for one another on a
// folder's lock. A take in a folder still to be made waits for the take that makes it; when that
// folder cannot be made, what goes in it is left to the refresh of that folder afterwards.
class PutOffCreations {
 public:
  struct Take {
    enum class Stage { Waiting, Ready, Running, FolderMade, Done, Failed, Skipped };
    std::optional<PutOffFile> folder;  // made first, when set
    PutOffFiles files;                 // then these, in it or in a folder already there
    // The folder was here before the refresh: a program may have removed or moved its files
    // since their rows were read, so each is looked at before it is made.
    bool look_first = false;
    Stage stage = Stage::Waiting;   // guarded by the creations' mutex
    std::vector<Take*> dependents;  // takes in `folder`; guarded likewise
  };

  explicit PutOffCreations(SyncProvider& provider) : provider_(provider) {}
  PutOffCreations(const PutOffCreations&) = delete;
  PutOffCreations& operator=(const PutOffCreations&) = delete;
  ~PutOffCreations() { close_and_wait(); }

  // Puts off the new folder `folder` (unless null) and `files` in it, or `files` alone in a
  // folder there or put off; `in` is the take making the folder they go in, null when it is
  // there. No name is given twice among them. `look_first`: the files go in a folder that was
  // here before the refresh. Returns the take making `folder`, if any.
  Take* add(std::optional<PutOffFile> folder, PutOffFiles files, Take* in, bool look_first) {
    std::unique_lock lock(mutex_);
    Take* first = nullptr;
    count_ += files.size() + (folder ? 1 : 0);
    for (std::size_t from = 0; from < files.size() || (from == 0 && folder);
         from += kCreationsPerTake) {
      auto take = std::make_unique<Take>();
      const std::size_t to = std::min(files.size(), from + kCreationsPerTake);
      take->files.assign(std::make_move_iterator(files.begin() + from),
                         std::make_move_iterator(files.begin() + to));
      if (from == 0 && folder) take->folder = std::move(folder);
      take->look_first = look_first;
      // The other slices go in the folder the first one makes.
      queue(*take, first && first->folder ? first : in);
      if (!first) first = take.get();
      takes_.push_back(std::move(take));
    }
    if (threads_.empty() && count_ >= kParallelCreationsFrom) {
      const std::size_t threads =
          std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kCreationThreads);
      lock.unlock();
      start(threads - 1);  // the caller's thread joins them at the end
    }
    return first && first->folder ? first : nullptr;
  }

  // Waits until the folder `take` makes is made (true) or cannot be (false), making takes on
  // this thread meanwhile.
  bool wait_for(Take& take) {
    work([&] {
      return take.stage != Take::Stage::Waiting && take.stage != Take::Stage::Ready &&
             take.stage != Take::Stage::Running;
    });
    std::lock_guard lock(mutex_);
    return take.stage == Take::Stage::FolderMade || take.stage == Take::Stage::Done;
  }

  // Makes what is left on this thread too, then waits for every creation. Returns every take,
  // in the order they were put off.
  std::vector<std::unique_ptr<Take>> wait() {
    close_and_wait();
    std::vector<std::unique_ptr<Take>> takes = std::move(takes_);
    takes_.clear();
    count_ = 0;
    return takes;
  }

 private:
  void close_and_wait() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_all();
    work([] { return false; });
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  // Under the mutex.
  void queue(Take& take, Take* in) {
    using Stage = Take::Stage;
    if (!in || in->stage == Stage::FolderMade || in->stage == Stage::Done) {
      take.stage = Stage::Ready;
      ready_.push_back(&take);
      wake_.notify_one();
    } else if (in->stage == Stage::Failed || in->stage == Stage::Skipped) {
      take.stage = Stage::Skipped;
    } else {
      in->dependents.push_back(&take);
    }
  }

  // Under the mutex: `take`'s folder was made (its takes go ahead) or not (they are skipped,
  // and theirs).
  void settle(Take& take, bool made) {
    using Stage = Take::Stage;
    take.stage = made ? Stage::FolderMade : Stage::Failed;
    std::vector<Take*> pending = std::move(take.dependents);
    take.dependents.clear();
    while (!pending.empty()) {
      Take* next = pending.back();
      pending.pop_back();
      if (made) {
        next->stage = Stage::Ready;
        ready_.push_back(next);
      } else {
        next->stage = Stage::Skipped;
        pending.insert(pending.end(), next->dependents.begin(), next->dependents.end());
        next->dependents.clear();
      }
    }
    wake_.notify_all();
  }

  void start(std::size_t threads) {
    try {
      for (std::size_t t = 0; t < threads; ++t) {
        threads_.emplace_back([this] { work([] { return false; }); });
      }
    } catch (const std::system_error&) {
      // No thread to be had: the ones started and the caller do the work.
    }
  }

  // Makes ready takes until `enough` holds (under the mutex), or, once closed, until none is
  // ready and none running could make more ready.
  template <class Enough>
  void work(const Enough& enough) {
    using Stage = Take::Stage;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return enough() || !ready_.empty() || (closed_ && running_ == 0); });
      if (enough() || ready_.empty()) return;
      Take& take = *ready_.front();
      ready_.pop_front();
      take.stage = Stage::Running;
      ++running_;
      lock.unlock();
      bool made = true;
      if (take.folder) {
        made = create_put_off_placeholder(provider_.root(), *take.folder, ItemKind::Folder)
                   .has_value();
      }
      if (take.folder) {
        lock.lock();
        settle(take, made);
        lock.unlock();
      }
      if (made) {
        for (PutOffFile& file : take.files) {
          file.created =
              (!take.look_first || free_and_still_placed(provider_, file)) &&
              create_put_off_placeholder(provider_.root(), file, ItemKind::File).has_value();
        }
      }
      lock.lock();
      if (made) take.stage = Stage::Done;
      --running_;
      if (running_ == 0 || made) wake_.notify_all();
    }
  }

  SyncProvider& provider_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Take>> takes_;  // guarded by mutex_; each kept in place
  std::deque<Take*> ready_;                   // guarded by mutex_
  std::size_t running_ = 0;                   // takes being made; guarded by mutex_
  std::size_t count_ = 0;                     // placeholders put off; guarded by mutex_
  bool closed_ = false;                       // guarded by mutex_
  std::vector<std::jthread> threads_;         // the caller's only
};
using Take = PutOffCreations::Take;

// Names held by more than one of `children`: which one takes the name depends on the order in
// which they are made, so those keep the listing's order.
std::set<std::string, std::less<>> names_given_twice(
    const std::vector<state::ItemRecord>& children) {
  std::set<std::string_view> seen;
  std::set<std::string, std::less<>> twice;
  for (const auto& child : children) {
    if (!seen.insert(child.name).second) twice.insert(child.name);
  }
  return twice;
}

Result<void> refresh_row(SyncProvider& provider, const state::ItemRecord& row,
                         const std::string& relative_path, ItemKind kind, state::Rule rule,
                         bool parent_ready, PassedOver& passed_over, PutOffCreations& put_off,
                         Take* parent_take = nullptr);
Result<void> create_put_off(SyncProvider& provider, PutOffCreations& put_off);
Result<std::string> path_by_identity(SyncProvider& provider, std::string_view path,
                                     FoldersHere& folders_here);

// What follows the creation of a file placeholder: a name found taken is looked at as usual,
// and a file kept on this computer is pinned and fetched.
Result<void> finish_file(SyncProvider& provider, const PutOffFile& file) {
  if (!file.created) {
    PassedOver nothing;
    PutOffCreations none(provider);
    return refresh_row(provider, file.row, file.relative_path, ItemKind::File, file.rule, false,
                       nothing, none);
  }
  if (file.rule == state::Rule::Local) {
    const fs::path absolute = VELTO_TRY(absolute_path(provider.root(), file.relative_path));
    (void)sync::set_pin_state(absolute, cloudfiles::PinState::Pinned);
    spawn_hydration(provider, absolute);
  }
  return {};
}

// A put-off folder that could not be made: refreshed as usual, with what goes in it.
Result<void> finish_folder(SyncProvider& provider, const PutOffFile& folder) {
  PassedOver nothing;
  PutOffCreations again(provider);
  auto walked = refresh_row(provider, folder.row, folder.relative_path, ItemKind::Folder,
                            folder.rule, false, nothing, again);
  auto created = create_put_off(provider, again);
  if (!walked) return walked;
  return created;
}

// Waits for the creations put off by a refresh, then finishes each in order. Every one is
// tried; the first failure is returned.
Result<void> create_put_off(SyncProvider& provider, PutOffCreations& put_off) {
  Result<void> outcome;
  const auto keep = [&](Result<void> finished) {
    if (!finished && outcome) outcome = std::move(finished);
  };
  for (const auto& take : put_off.wait()) {
    if (take->stage == Take::Stage::Skipped) continue;  // its folder's refresh makes it
    if (take->stage == Take::Stage::Failed) {
      keep(finish_folder(provider, *take->folder));
      continue;
    }
    for (const auto& file : take->files) keep(finish_file(provider, file));
  }
  return outcome;
}

// `refresh_placeholder` of a row already read whose effective rule is known. `parent_ready`: the
// parent folder was just made by this refresh, or is put off as `parent_take`, so a creation is
// tried before anything is looked at (a new subtree costs one creation per item); a name found
// taken is then looked at as usual. The creations of such files and folders are put off into
// `put_off`, for `create_put_off`; so are those of the files of a folder that was here, each
// looked at first; a folder with two children of one name is made here, in order. An entry found
// missing is made again only while its row still places it there.
Result<void> refresh_row(SyncProvider& provider, const state::ItemRecord& row,
                         const std::string& relative_path, ItemKind kind, state::Rule rule,
                         bool parent_ready, PassedOver& passed_over, PutOffCreations& put_off,
                         Take* parent_take) {
  if (rule == state::Rule::Excluded) return {};
  const fs::path& root = provider.root();
  const fs::path absolute = VELTO_TRY(absolute_path(root, relative_path));
  const auto [parent, name] = split_last(relative_path);
  const auto create = [&] {
    return create_placeholder(absolute.parent_path(), name, row.id, kind,
                              static_cast<std::uint64_t>(row.size),
                              static_cast<std::uint64_t>(row.remote_ts));
  };

  std::vector<state::ItemRecord> children;
  std::set<std::string, std::less<>> twice;
  if (kind == ItemKind::Folder) {
    children = VELTO_TRY(provider.list_children(row.id));
    twice = names_given_twice(children);
  }
  // A new folder whose children can all be made in any order is put off with its files.
  const bool put_off_here = kind == ItemKind::Folder && parent_ready && twice.empty();
  // Anything else in a folder still to be made waits for it; when it could not be made, its
  // own refresh takes this row.
  if (!put_off_here && parent_take && !put_off.wait_for(*parent_take)) return {};

  const bool created = !put_off_here && parent_ready && create().has_value();
  bool folder_here = put_off_here || (created && kind == ItemKind::Folder);  // children can go in
  bool found_here = false;  // a folder that was here before
  if (!created && !put_off_here) {
    const auto type = VELTO_TRY(entry_type(root, relative_path));
    if (!type) {
      if (!VELTO_TRY(still_placed(provider, row))) return {};
      // A folder above it renamed or moved here since the path was worked out (the rename
      // callback records the new place before the layer renames): the item goes where the
      // database and the local tree place it now. Made again at the old path, the folder would
      // come back under its old name beside the renamed one.
      if (!parent.empty() && !VELTO_TRY(entry_type(root, parent))) {
        const auto now = VELTO_TRY(
            provider.with_db([&](state::StateDb& db) { return db.item_relative_path(row.id); }));
        if (now && !now->empty() && *now != relative_path) {
          std::string followed =
              VELTO_TRY(path_by_identity(provider, *now, passed_over.folders_here));
          if (followed != relative_path) {
            return refresh_row(provider, row, followed, kind, rule, false, passed_over, put_off);
          }
        }
      }
      VELTO_TRY(create_folders(root, parent));
      VELTO_TRY(create());
      folder_here = kind == ItemKind::Folder;
    } else if (type == EntryType::Folder) {
      const auto info = VELTO_TRY(placeholder_info(absolute));
      if (!info) VELTO_TRY(convert_to_placeholder(absolute, row.id));
      folder_here = true;
      found_here = true;
    }
    // Any other entry (a plain file, a link) stays as it is.
  }

  if (kind == ItemKind::Folder) {
    // The folder's own files are put off first, so that they are made while its subfolders
    // are walked; the rest is refreshed in the listing's order.
    std::vector<bool> taken(children.size(), false);
    PutOffFiles files;
    for (std::size_t i = 0; i < children.size(); ++i) {
      auto& child = children[i];
      // A name no path can carry never reaches the disk; a moved item is left to its move.
      if (!is_plain_name(child.name) || passed_over.moved.contains(child.id)) continue;
      const state::Rule child_rule = child.rule.value_or(rule);
      if (!folder_here || child.is_folder || child_rule == state::Rule::Excluded ||
          twice.contains(child.name)) {
        continue;
      }
      std::string child_relative = child_path(relative_path, child.name);
      files.push_back({.row = std::move(child),
                       .relative_path = std::move(child_relative),
                       .rule = child_rule});
      taken[i] = true;
    }
    std::optional<PutOffFile> folder;
    if (put_off_here) folder = PutOffFile{.row = row, .relative_path = relative_path, .rule = rule};
    Take* take = put_off.add(std::move(folder), std::move(files),
                             put_off_here ? parent_take : nullptr, found_here);
    for (std::size_t i = 0; i < children.size(); ++i) {
      auto& child = children[i];
      if (taken[i] || !is_plain_name(child.name)) continue;
      if (passed_over.moved.contains(child.id)) {
        passed_over.left.insert(child.id);
        continue;
      }
      // A folder that was here may have lost a child to a program since the rows were read:
      // only a folder just made takes its children without a look.
      VELTO_TRY(refresh_row(provider, child, child_path(relative_path, child.name),
                            child.is_folder ? ItemKind::Folder : ItemKind::File,
                            child.rule.value_or(rule), folder_here && !found_here, passed_over,
                            put_off, take));
    }
  } else if (rule == state::Rule::Local) {
    (void)sync::set_pin_state(absolute, cloudfiles::PinState::Pinned);
    spawn_hydration(provider, absolute);
  }
  return {};
}

// --- The four changes ---

// `refresh_placeholder`, leaving out the items of `passed_over`.
Result<void> refresh_passing_over(SyncProvider& provider, std::string_view id,
                                  std::string_view relative_path, ItemKind kind,
                                  PassedOver& passed_over) {
  const state::Rule rule = VELTO_TRY(provider.effective_rule(id));
  if (rule == state::Rule::Excluded) return {};
  const auto row = VELTO_TRY(provider.get_item(id));
  if (!row) return fail(std::string(kItemGone));
  PutOffCreations put_off(provider);
  auto walked = refresh_row(provider, *row, std::string(relative_path), kind, rule, false,
                            passed_over, put_off);
  // The files put off before a failure are made all the same.
  auto created = create_put_off(provider, put_off);
  if (!walked) return walked;
  return created;
}

// `path` with each of its folders that is missing here under its name taken where the local
// tree holds that folder's identity: a folder placeholder of the same item beside the missing
// name, or, at the start, anywhere in the tree (`folders_here`). A folder renamed or moved while
// the client did not run (its move followed by the start's walk, after the remote side is read),
// or one whose rename the layer is about to make, keeps its item's old place in the database
// for a while; what a batch brings into it goes in it, not into the old place made again, which
// the start's walk would then take for the folder. From a folder found nowhere on, the names are
// the database's, below the folders found so far.
Result<std::string> path_by_identity(SyncProvider& provider, std::string_view path,
                                     FoldersHere& folders_here) {
  const fs::path& root = provider.root();
  VELTO_TRY(absolute_path(root, path));  // a path that cannot lie below the root fails whole
  const auto [folders, name] = split_last(path);
  if (folders.empty() || VELTO_TRY(entry_type(root, folders))) return std::string(path);
  std::string placed;  // the folders found here so far
  std::string known;   // the same folders as the database names them
  for (std::string_view rest = folders; !rest.empty();) {
    const std::string_view unfound = rest;  // this folder and those below it
    const auto slash = rest.find('\\');
    const std::string_view folder = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    known = child_path(known, folder);
    std::string here = child_path(placed, folder);
    if (!VELTO_TRY(entry_type(root, here))) {
      const auto row = VELTO_TRY(provider.resolve_path(known));
      std::optional<std::string> found;
      if (row && row->is_folder) {
        for (const auto& entry : VELTO_TRY(list_folder(root, placed))) {
          if (entry.type != EntryType::Folder || !is_plain_name(entry.name)) continue;
          std::string beside = child_path(placed, entry.name);
          const fs::path absolute = VELTO_TRY(absolute_path(root, beside));
          const auto info = VELTO_TRY(placeholder_info(absolute));
          if (info && info->item_id == row->id) {
            found = std::move(beside);
            break;
          }
        }
        if (!found && provider.start_unsettled()) {
          found = VELTO_TRY(folders_here.find(root, row->id, provider.stop_token()));
        }
      }
      if (!found) return child_path(child_path(placed, unfound), name);
      here = std::move(*found);
    }
    placed = std::move(here);
  }
  return child_path(placed, name);
}

// The place a step of a batch acts on for `id`. The batch's paths were read from the database
// at its commit; a folder renamed or moved here since (the rename callback records its new
// place before the layer renames it) leaves such a path without its folder. Made again there,
// the old folder would come back beside the renamed one with the new item in it, so the step
// follows the item to the place the database gives it now, else to where its folders are here.
Result<std::string> followed_path(SyncProvider& provider, std::string_view id,
                                  std::string_view path, FoldersHere& folders_here) {
  VELTO_TRY(absolute_path(provider.root(), path));  // a path that cannot lie below the root
  const std::string parent = split_last(path).first;
  if (parent.empty() || VELTO_TRY(entry_type(provider.root(), parent))) return std::string(path);
  const auto now =
      VELTO_TRY(provider.with_db([&](state::StateDb& db) { return db.item_relative_path(id); }));
  return path_by_identity(provider, now && !now->empty() ? *now : path, folders_here);
}

Result<void> apply_created(SyncProvider& provider, const state::Created& change,
                           PassedOver& passed_over) {
  if (change.path.empty()) return {};
  // Replaced by a new version or removed later in the batch: that change brings what is left.
  if (!VELTO_TRY(provider.get_item(change.id))) return {};
  const std::string path =
      VELTO_TRY(followed_path(provider, change.id, change.path, passed_over.folders_here));
  return refresh_passing_over(provider, change.id, path, change.kind, passed_over);
}

// The folder that held `relative_path` is excluded here, so nothing was placed at that path:
// an item moved from there was never made on this computer.
Result<bool> lay_in_excluded_folder(SyncProvider& provider, std::string_view relative_path) {
  const std::string parent = split_last(relative_path).first;
  const auto folder =
      VELTO_TRY(provider.with_db([&](state::StateDb& db) { return db.resolve_path(parent); }));
  if (!folder || !folder->is_folder) return false;
  return VELTO_TRY(provider.effective_rule(folder->id)) == state::Rule::Excluded;
}

Result<void> apply_moved(SyncProvider& provider, const state::Moved& change,
                         PassedOver& passed_over) {
  if (change.from.empty() || change.to.empty()) return fail(std::string(kRootStays));
  const fs::path& root = provider.root();
  const std::string id = passed_over.last_id(change.id);
  const std::string to =
      VELTO_TRY(followed_path(provider, id, change.to, passed_over.folders_here));
  const std::string from =
      VELTO_TRY(path_by_identity(provider, change.from, passed_over.folders_here));
  if (!VELTO_TRY(entry_type(root, from))) {
    // Left out of its new folder's refresh for this move, or moved out of a folder excluded
    // here: never made at its old place, so made at its new one (unless that is excluded too).
    // Anything else missing here (a removal queued here) stays missing.
    if (passed_over.left.erase(id) == 0 && !VELTO_TRY(lay_in_excluded_folder(provider, from))) {
      return {};
    }
    if (VELTO_TRY(entry_type(root, to))) return {};
    return refresh_passing_over(provider, id, to, change.kind, passed_over);
  }
  if (VELTO_TRY(entry_type(root, to))) return {};
  const fs::path source = VELTO_TRY(absolute_path(root, from));
  const auto info = placeholder_info(source);
  const std::optional<std::string> carried =
      info && *info && (*info)->item_id ? (*info)->item_id : std::nullopt;
  // The old place holds another item the database still has: a file sent from here under that
  // name once this item had left it on the service (its upload made a new item there). Moved,
  // that item's file would take this item's place here under the wrong identity and never be
  // sent again; it stays, and this item is made at its new place.
  if (carried && *carried != change.id && *carried != id &&
      VELTO_TRY(provider.get_item(*carried))) {
    return refresh_passing_over(provider, id, to, change.kind, passed_over);
  }
  VELTO_TRY(create_folders(root, split_last(to).first));
  // The database already holds the end of the whole batch, which may place the item elsewhere
  // than this step's target (moved here and there within one batch): the rename callback would
  // take the step for the user's and send it back to the service, over and over. The item is in
  // the ignore set while the engine moves it, under the id its placeholder carries too: that of
  // the version the batch replaces next, when a new version renamed it.
  std::vector<std::string> ids{change.id};
  if (carried && *carried != change.id) ids.push_back(*carried);
  provider.ignore_items(ids);
  auto renamed = rename_without_replacing(root, from, to);
  provider.stop_ignoring(ids);
  return renamed;
}

// The placeholder's content is the new version's own: an upload from here whose answer was
// lost, then announced by the change feed under its new id. Anything short of the same bytes
// (a failure to tell included) is another version, which gets a conflict copy.
bool is_own_upload(SyncProvider& provider, const state::ContentChanged& change,
                   const fs::path& absolute, cloudfiles::EntryAttributes& local) {
  auto attributes = cloudfiles::entry_attributes(absolute);
  if (!attributes) return false;
  local = *attributes;
  auto same = detail::remote_holds_local_content(provider, change.id, change.path, local);
  return same && *same;
}

// The local version of a file replaced remotely: kept aside as a plain file under its
// conflict-copy name (which the engine then pushes as a new file), and the new version put in
// its place as a placeholder. Descriptors programs hold keep writing into the kept file.
Result<void> keep_local_version(SyncProvider& provider, const state::ContentChanged& change) {
  const fs::path copy = VELTO_TRY(detail::keep_aside(provider, change.path));
  log_line(provider, fmt::format("conflit : version locale gardée sous {}", copy.native()));
  VELTO_TRY(provider.clear_synced(change.id));
  return refresh_placeholder(provider, change.id, change.path, ItemKind::File);
}

Result<void> apply_content_changed(SyncProvider& provider, const state::ContentChanged& batch,
                                   FoldersHere& folders_here) {
  const auto row = VELTO_TRY(provider.get_item(batch.id));
  // Replaced again or removed later in the batch: that change brings what is left.
  if (!row) return {};
  state::ContentChanged change = batch;
  change.path = VELTO_TRY(followed_path(provider, change.id, change.path, folders_here));
  const fs::path& root = provider.root();
  const fs::path absolute = VELTO_TRY(absolute_path(root, change.path));
  const auto type = VELTO_TRY(entry_type(root, change.path));
  if (!type) return refresh_placeholder(provider, change.id, change.path, ItemKind::File);
  if (type == EntryType::SymbolicLink) {
    return fail(fmt::format("Mise à jour de {} : lien symbolique", absolute.native()));
  }
  if (type == EntryType::Folder) {
    return fail(
        fmt::format("Mise à jour de {} : un dossier à la place du fichier", absolute.native()));
  }

  const auto info = VELTO_TRY(placeholder_info(absolute));
  if (info && !info->in_sync && info->hydrated) {
    cloudfiles::EntryAttributes local;
    if (is_own_upload(provider, change, absolute, local)) {
      // Written again since it was read: the new id, and the edit still to send.
      VELTO_TRY(mark_in_sync(absolute, change.id,
                             cloudfiles::ExpectedContent{local.size, local.last_write}));
      return provider.set_synced_from_metadata(change.id, local);
    }
    return keep_local_version(provider, change);
  }
  auto updated = update_placeholder(absolute, change.id, static_cast<std::uint64_t>(row->size),
                                    static_cast<std::uint64_t>(row->remote_ts));
  // Written since it was looked at, or held open for writing: its content is the local version.
  if (!updated && keeps_local_content(updated.error())) return keep_local_version(provider, change);
  VELTO_TRY(std::move(updated));
  VELTO_TRY(provider.clear_synced(change.id));
  if (VELTO_TRY(provider.effective_rule(change.id)) == state::Rule::Local) {
    spawn_hydration(provider, absolute);
  }
  return {};
}

Result<void> apply_deleted(SyncProvider& provider, const state::Deleted& batch,
                           FoldersHere& folders_here) {
  if (batch.path.empty()) return fail(std::string(kRootStays));
  state::Deleted change = batch;
  change.path = VELTO_TRY(path_by_identity(provider, change.path, folders_here));
  const fs::path& root = provider.root();
  const auto type = VELTO_TRY(entry_type(root, change.path));
  if (!type) return {};
  std::optional<PlaceholderInfo> info;
  if (type == EntryType::File || type == EntryType::Folder) {
    const fs::path absolute = VELTO_TRY(absolute_path(root, change.path));
    info = VELTO_TRY(placeholder_info(absolute));
  }
  Kept kept;
  if (change.kind == ItemKind::Folder && type == EntryType::Folder) {
    VELTO_TRY(remove_remote_folder(provider, change.path, kept));
  } else if (change.kind == ItemKind::File && type == EntryType::File && info) {
    // Edits of the removed file are kept aside without a line of their own.
    VELTO_TRY(remove_placeholder_file(provider, change.path));
  } else if (!info) {
    kept.entries.push_back(change.path);  // a plain entry where the item was
  }
  // A placeholder of the other kind belongs to another item: it stays.
  report_kept(provider, kept);
  return {};
}

}  // namespace

std::string diagnostic_text(const state::LocalChange& change) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, state::Created>) {
          return fmt::format("Created {{ id: {}, kind: {}, path: {} }}", quoted_text(c.id),
                             kind_text(c.kind), quoted_text(c.path));
        } else if constexpr (std::is_same_v<T, state::Moved>) {
          return fmt::format("Moved {{ id: {}, kind: {}, from: {}, to: {} }}", quoted_text(c.id),
                             kind_text(c.kind), quoted_text(c.from), quoted_text(c.to));
        } else if constexpr (std::is_same_v<T, state::ContentChanged>) {
          return fmt::format("ContentChanged {{ id: {}, old_id: {}, path: {} }}", quoted_text(c.id),
                             quoted_text(c.old_id), quoted_text(c.path));
        } else {
          return fmt::format("Deleted {{ kind: {}, path: {} }}", kind_text(c.kind),
                             quoted_text(c.path));
        }
      },
      change);
}

namespace {

Result<void> apply_in_batch(SyncProvider& provider, const state::LocalChange& change,
                            PassedOver& passed_over) {
  return std::visit(
      [&](const auto& c) -> Result<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, state::Created>) {
          return apply_created(provider, c, passed_over);
        } else if constexpr (std::is_same_v<T, state::Moved>) {
          return apply_moved(provider, c, passed_over);
        } else if constexpr (std::is_same_v<T, state::ContentChanged>) {
          return apply_content_changed(provider, c, passed_over.folders_here);
        } else {
          return apply_deleted(provider, c, passed_over.folders_here);
        }
      },
      change);
}

// --- A program's renames and removals while the batch is made ---

// True when `path` is `folder` or lies below it, name by name.
bool at_or_below(std::string_view path, std::string_view folder) {
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '\\');
}

// Where the entry the batch places at `path` is now that the program's steps moved it, or none
// when one removed it. A step whose old place still holds an entry (the layer lets the rename
// or removal go ahead after the answer, so the program's own step may not be done yet) moves
// nothing: what the batch makes there goes with it. `itself` tells whether a step named this
// very entry rather than a folder above it.
std::optional<std::string> follow_steps(const fs::path& root, std::string path,
                                        const std::vector<LocalStep>& steps,
                                        bool* itself = nullptr) {
  for (const LocalStep& step : steps) {
    if (!at_or_below(path, step.from)) continue;
    const auto left = entry_type(root, step.from);
    if (!left || *left) continue;
    if (itself && path.size() == step.from.size()) *itself = true;
    if (!step.to) return std::nullopt;
    path = *step.to + path.substr(step.from.size());
  }
  return path;
}

// `change` at the places the program's steps since the batch was taken left its entries; none
// when nothing is left to make:
//   Created, ContentChanged, Deleted  at the followed path; nothing below a removed entry;
//   Moved                             nothing when the program moved or removed the item itself
//                                     (its own step reached the service after this one, and
//                                     holds); into a folder removed here, the removal of what is
//                                     at the followed old place, as the removal takes the item
//                                     on the service; otherwise between the followed paths.
std::optional<state::LocalChange> followed_change(const fs::path& root,
                                                  const state::LocalChange& change,
                                                  const std::vector<LocalStep>& steps) {
  return std::visit(
      [&](const auto& c) -> std::optional<state::LocalChange> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, state::Moved>) {
          bool itself = false;
          auto from = follow_steps(root, c.from, steps, &itself);
          if (!from || itself) return std::nullopt;
          auto to = follow_steps(root, c.to, steps);
          if (!to) return state::Deleted{.kind = c.kind, .path = std::move(*from)};
          return state::Moved{
              .id = c.id, .kind = c.kind, .from = std::move(*from), .to = std::move(*to)};
        } else {
          auto path = follow_steps(root, c.path, steps);
          if (!path) return std::nullopt;
          T followed = c;
          followed.path = std::move(*path);
          return followed;
        }
      },
      change);
}

// A creation or a new version whose folder is missing here. At the start, before its walk has
// followed the folders moved here while the client was down, that is a folder the database still
// places where it was: the step is left to the start's recreation of missing placeholders, which
// comes after the walk and puts the item where the database then places it (and takes a
// placeholder of the replaced version there for the new one). Made now, it would make the
// folder again under its old name, beside the moved one.
bool lands_in_missing_folder(const fs::path& root, const state::LocalChange& change) {
  std::string_view path;
  if (const auto* created = std::get_if<state::Created>(&change)) path = created->path;
  if (const auto* version = std::get_if<state::ContentChanged>(&change)) path = version->path;
  const std::string folder = split_last(path).first;
  if (folder.empty()) return false;
  const auto type = entry_type(root, folder);
  return type && *type != EntryType::Folder;
}

// The item a creation or a new version brings.
std::string_view item_id(const state::LocalChange& change) {
  if (const auto* created = std::get_if<state::Created>(&change)) return created->id;
  if (const auto* version = std::get_if<state::ContentChanged>(&change)) return version->id;
  return {};
}

// The items `changes` move.
PassedOver moved_by(const std::vector<state::LocalChange>& changes) {
  PassedOver passed_over;
  for (const auto& change : changes) {
    const auto* version = std::get_if<state::ContentChanged>(&change);
    if (version && version->old_id != version->id) {
      passed_over.replaced_by.emplace(version->old_id, version->id);
    }
  }
  for (const auto& change : changes) {
    const auto* move = std::get_if<state::Moved>(&change);
    if (!move || move->from.empty()) continue;
    passed_over.moved.insert(move->id);
    passed_over.moved.insert(passed_over.last_id(move->id));
  }
  return passed_over;
}

}  // namespace

Result<void> apply_local_change(SyncProvider& provider, const state::LocalChange& change) {
  PassedOver nothing;
  return apply_in_batch(provider, change, nothing);
}

void apply_local_changes(SyncProvider& provider, const std::vector<state::LocalChange>& changes) {
  PassedOver passed_over = moved_by(changes);
  // Folders refreshed with their whole subtree by an earlier `Created` of this batch: a listing
  // names every item, and walking each subtree again for each of its items would cost one walk
  // per ancestor.
  std::set<std::string, std::less<>> refreshed;
  for (const auto& change : changes) {
    const auto* created = std::get_if<state::Created>(&change);
    if (!created) {
      refreshed.clear();
    } else if (lies_below(refreshed, created->path)) {
      // The refresh made it, unless the batch moves it on from there: then its move does.
      if (passed_over.moved.contains(created->id)) {
        passed_over.left.insert(passed_over.last_id(created->id));
      }
      continue;
    }
    Result<void> applied;
    std::optional<state::LocalChange> followed(change);
    if (const auto steps = provider.local_steps(); !steps.empty()) {
      followed = followed_change(provider.root(), change, steps);
    }
    if (followed && provider.start_unsettled() &&
        lands_in_missing_folder(provider.root(), *followed)) {
      // Left to the start's recreation, which leaves out a folder whose deletion is queued:
      // this item would go with it unseen, so the folder is kept.
      applied = spare_folders_receiving(provider, item_id(*followed));
    } else if (followed) {
      applied = apply_in_batch(provider, *followed, passed_over);
    }
    if (!applied) {
      log_line(provider,
               fmt::format("{} : {}", diagnostic_text(change), applied.error().chain_text()));
    } else if (created && created->kind == ItemKind::Folder && !created->path.empty()) {
      refreshed.insert(created->path);
    }
  }
  provider.end_local_steps();
}

Result<void> refresh_placeholder(SyncProvider& provider, std::string_view id,
                                 std::string_view relative_path, ItemKind kind) {
  PassedOver nothing;
  return refresh_passing_over(provider, id, relative_path, kind, nothing);
}

}  // namespace velto::sync

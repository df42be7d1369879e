#include "drive-fs/push.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "drive-core/api/api_error.h"
#include "drive-core/base/utf8.h"
#include "drive-fs/exclusions.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/provider_callbacks.h"
#include "drive-fs/push_failures.h"
#include "drive-fs/remote_folders.h"
#include "drive-fs/root_files.h"
#include "drive-fs/sync_paths.h"
#include "drive-fs/upload_step.h"
#include "path_names.h"
#include "remote_content.h"

namespace velto::sync {
namespace fs = std::filesystem;
namespace {

std::string shown(const fs::path& path) { return utf8::decode_lossy(path.native()); }

// True when `path` lies below `root` but one of its names cannot be written in the relative
// form: not UTF-8, or holding "\" (which would read as two names).
bool has_unsupported_name(const fs::path& root, const fs::path& path) {
  auto at = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  for (; at != path.end(); ++at) {
    const std::string& name = at->native();
    if (name == "..") return false;
    if (name.find('\\') != std::string::npos || utf8::first_error(name)) return true;
  }
  return false;
}

// Logs a name the engine never syncs, once per run; nothing for an entry already gone.
void note_unsupported_name(SyncProvider& provider, const fs::path& path) {
  struct stat st {};
  if (!has_unsupported_name(provider.root(), path) || ::lstat(path.c_str(), &st) != 0) return;
  provider.log_once(fmt::format("{} : nom non pris en charge", shown(path)));
}

// The row's synced pair is the file's size and modification second.
bool matches(const state::ItemRecord& row, const cloudfiles::EntryAttributes& metadata) {
  return row.synced && static_cast<std::uint64_t>(row.synced->size) == metadata.size &&
         static_cast<std::uint64_t>(row.synced->mtime) == unix_seconds(metadata);
}

// The file holds the row's synced version. The pair alone proves nothing: a program that
// rewrites a file with as many bytes within the second of the version sent (while it was being
// sent, say) leaves the same size and second. Only then are the bytes compared with the
// remote file's; any other pair is a change.
Result<bool> holds_synced_version(SyncProvider& provider, const state::ItemRecord& row,
                                  std::string_view relative_path,
                                  const cloudfiles::EntryAttributes& metadata) {
  if (!matches(row, metadata)) return false;
  return detail::remote_holds_local_content(provider, row.id, relative_path, metadata);
}

// A placeholder away from the place the database holds for its item was moved or renamed
// where no rename reached the provider: while the client did not run, its folder an ordinary
// one. The service follows, as it follows a rename here. An entry still at that place under the
// same identity (a copy that kept the layer's attributes) keeps the item there.
Result<void> follow_move_made_unseen(SyncProvider& provider, std::string_view relative_path,
                                     const std::string& id) {
  const auto known =
      VELTO_TRY(provider.with_db([&](state::StateDb& db) { return db.item_relative_path(id); }));
  if (!known || same_path(*known, relative_path)) return {};
  if (const auto left = absolute_path(provider.root(), *known)) {
    const auto there = placeholder_info(*left);
    if (there && *there && (*there)->item_id == id) return {};
  }
  return follow_unseen_move(provider, id, std::string(relative_path));
}

// The folders a walk still has to visit. A push made by a walk leaves a folder's content to it:
// every folder is then visited once, whatever fails inside it.
using Walk = std::vector<fs::path>;

Result<void> push_path(SyncProvider& provider, const fs::path& path, Walk* walk);

// Visits the folders of `walk` until none is left.
void run_walk(SyncProvider& provider, Walk& walk) {
  const std::stop_token stop = provider.stop_token();
  while (!walk.empty()) {
    if (stop.stop_requested()) return;  // a stop never waits for the rest of a large tree
    const fs::path current = std::move(walk.back());
    walk.pop_back();
    const auto relative = relative_path(provider.root(), current);
    if (!relative) continue;
    auto entries = list_folder(provider.root(), *relative);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (stop.stop_requested()) return;
      const fs::path path = current / entry.name;
      const auto below = relative_path(provider.root(), path);
      if (!below) {
        note_unsupported_name(provider, path);
        continue;
      }
      if (match_exclusion(provider.control(), *below)) continue;
      if (auto pushed = push_path(provider, path, &walk); !pushed) {
        const auto* too_large = pushed.error().find<api::TooLarge>();
        log_line(provider, fmt::format("{} : {}", shown(path),
                                       too_large ? too_large_message(*too_large)
                                                 : pushed.error().chain_text()));
        // The walk may be the only time this entry is looked at (the start's walk of what was
        // made while the client did not run): it goes to the engine like a watcher's event,
        // and from there to its retries. Too large, it waits for the file to change.
        if (!too_large && !stop.stop_requested()) {
          (void)provider.inbox().send(command::LocalEvent{path});
        }
      }
      // Symbolic links are listed as such, never as the folders they may lead to.
      if (entry.type == EntryType::Folder) walk.push_back(path);
    }
  }
}

// A folder: created remotely when needed, made a placeholder of its id, its content pushed
// (by the walk that pushes it, else by a walk of its own). A folder the drive knows is walked
// too when the event is its own: renamed or moved here, it may hold entries whose events named
// its old place, which is gone.
Result<void> push_folder(SyncProvider& provider, const fs::path& path,
                         std::string_view relative_path, Walk* walk) {
  const auto info = VELTO_TRY(placeholder_info(path));
  if (info) {
    if (info->item_id && VELTO_TRY(provider.get_item(*info->item_id))) {
      VELTO_TRY(follow_move_made_unseen(provider, relative_path, *info->item_id));
      if (!walk) push_local_tree(provider, path);
      return {};
    }
    // Kept by a remote removal because it held local entries: its id is gone.
    const std::string id = VELTO_TRY(create_remote_folder(provider, relative_path));
    VELTO_TRY(mark_in_sync(path, id));
  } else {
    const std::string id = VELTO_TRY(create_remote_folder(provider, relative_path));
    // A change feed read by the creation may have converted the folder already.
    const auto now = VELTO_TRY(placeholder_info(path));
    if (!now) {
      VELTO_TRY(convert_to_placeholder(path, id));
    } else if (now->item_id != id) {
      VELTO_TRY(mark_in_sync(path, id));
    }
  }
  if (!walk) push_local_tree(provider, path);
  return {};
}

Result<void> push_plain_file(SyncProvider& provider, const fs::path& path,
                             std::string_view relative_path,
                             const cloudfiles::EntryAttributes& metadata) {
  const auto row = VELTO_TRY(provider.resolve_path(relative_path));
  // Lookups by path ignore letter case; an identity is only taken by its exact name.
  if (row && !row->is_folder && row->name == detail::split_last(relative_path).second) {
    const cloudfiles::ExpectedContent seen{.size = metadata.size,
                                           .last_write = metadata.last_write};
    // The bytes decide, whatever the pair: an upload whose answer was lost, a database made
    // anew, a file left by a sign-out (whose time is the item's on the service).
    if (VELTO_TRY(detail::remote_holds_local_content(provider, row->id, relative_path, metadata))) {
      if (!matches(*row, metadata)) VELTO_TRY(provider.set_synced_from_metadata(row->id, metadata));
      return convert_to_placeholder(path, row->id, seen);
    }
  }
  return upload_file(provider, path, relative_path, std::nullopt);
}

Result<void> push_file_placeholder(SyncProvider& provider, const fs::path& path,
                                   std::string_view relative_path,
                                   const cloudfiles::EntryAttributes& metadata,
                                   const PlaceholderInfo& info) {
  if (info.in_sync) return {};
  if (!info.item_id) {
    return fail(fmt::format("Mise à jour de {} : identité du fantôme illisible", shown(path)));
  }
  // Moved while the client did not run, the layer found it changed since (a rename changes the
  // change time): it is here, not in sync.
  VELTO_TRY(follow_move_made_unseen(provider, relative_path, *info.item_id));
  if (metadata.dehydrated) return mark_in_sync(path, *info.item_id);
  const auto row = VELTO_TRY(provider.get_item(*info.item_id));
  if (row && VELTO_TRY(holds_synced_version(provider, *row, relative_path, metadata))) {
    return mark_in_sync(path, *info.item_id,
                        cloudfiles::ExpectedContent{metadata.size, metadata.last_write});
  }
  return upload_file(provider, path, relative_path, *info.item_id);
}

Result<void> push_path(SyncProvider& provider, const fs::path& path, Walk* walk) {
  const auto relative = relative_path(provider.root(), path);
  if (!relative) {
    note_unsupported_name(provider, path);
    return {};
  }
  if (relative->empty()) return {};
  // Gone, or reached through a symbolic link on the way: nothing of this path to push.
  const auto type = entry_type(provider.root(), *relative);
  if (!type || !*type) return {};
  if (match_exclusion(provider.control(), *relative)) return {};
  if (*type == EntryType::Other) return {};
  if (*type == EntryType::SymbolicLink) {
    provider.log_once(fmt::format("{} : lien symbolique non synchronisé", shown(path)));
    return {};
  }
  const auto metadata = VELTO_TRY(cloudfiles::entry_attributes(path));
  // Turned into a link since it was looked at.
  if (metadata.is_symlink) return {};
  if (metadata.is_folder) return push_folder(provider, path, *relative, walk);
  const auto info = VELTO_TRY(placeholder_info(path));
  if (!info) return push_plain_file(provider, path, *relative, metadata);
  return push_file_placeholder(provider, path, *relative, metadata, *info);
}

}  // namespace

Result<void> push_local_changes(SyncProvider& provider, const fs::path& path) {
  return push_path(provider, path, nullptr);
}

void push_local_tree(SyncProvider& provider, const fs::path& folder) {
  Walk walk{folder};
  run_walk(provider, walk);
}

}  // namespace velto::sync

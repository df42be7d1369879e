#include "engine_commands.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "drive-fs/placeholders.h"
#include "drive-fs/push.h"
#include "drive-fs/remote_folders.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/rules.h"
#include "drive-fs/sync_paths.h"
#include "path_names.h"

namespace velto::sync::detail {
namespace fs = std::filesystem;
using state::Rule;

namespace {

// The row of an absolute path below the root; none for a path outside it or without a row.
Result<std::optional<state::ItemRecord>> row_at(SyncProvider& provider, const fs::path& path,
                                                std::string& relative) {
  auto found = relative_path(provider.root(), path);
  if (!found) return std::nullopt;
  relative = std::move(*found);
  return provider.resolve_path(relative);
}

// A user's pin or unpin of a placeholder becomes the item's own rule, unless it is already.
Result<void> pin_changed(SyncProvider& provider, const fs::path& path) {
  std::string relative;
  const auto row = VELTO_TRY(row_at(provider, path, relative));
  if (!row) return {};
  const auto info = VELTO_TRY(placeholder_info(path));
  if (!info) return {};
  Rule rule = Rule::Cloud;
  switch (info->pin_state) {
    case cloudfiles::PinState::Pinned:
      rule = Rule::Local;
      break;
    case cloudfiles::PinState::Unpinned:
      rule = Rule::Cloud;
      break;
    default:
      return {};
  }
  if (VELTO_TRY(provider.item_own_rule(row->id)) == rule) return {};
  VELTO_TRY(provider.set_item_rule(row->id, rule));
  return apply_rule(provider, row->id, relative);
}

// The local copy a hydration made becomes the item's synced pair.
// Differs from taking the file's size and time when the message is handled: the layer lets a
// waiting writer go at the last byte, before this runs, and an append made then would be taken
// for the synced content and never sent. The pair is what the hydration wrote; a file written
// since differs from it and is pushed.
Result<void> hydrated(SyncProvider& provider, const command::Hydrated& done) {
  const auto row = VELTO_TRY(provider.get_item(done.item_id));
  if (!row || row->is_folder) return {};
  // Freed or replaced since (then dehydrated), or gone: what it held is not here any more.
  const auto metadata = cloudfiles::entry_attributes(done.path);
  if (!metadata || metadata->dehydrated) return {};
  cloudfiles::EntryAttributes written;
  written.size = done.size;
  written.last_write = done.last_write;
  return provider.set_synced_from_metadata(row->id, written);
}

Result<void> set_rule(SyncProvider& provider, const command::SetRule& command) {
  const auto row = VELTO_TRY(provider.resolve_path(command.path));
  if (!row) return fail(fmt::format("{} inconnu", command.path));
  VELTO_TRY(provider.set_item_rule(row->id, command.rule));
  return apply_rule(provider, row->id, command.path);
}

Result<void> set_default_rule(SyncProvider& provider, Rule rule) {
  VELTO_TRY(provider.store_default_rule(rule));
  const auto root = VELTO_TRY(provider.get_root_item());
  if (!root) return fail(std::string(kUnknownRoot));
  const auto children = VELTO_TRY(provider.list_children(root->id));
  for (const auto& child : children) {
    if (!is_plain_name(child.name)) continue;  // a name no path can carry
    VELTO_TRY(apply_rule(provider, child.id, child.name));
  }
  return {};
}

}  // namespace

Result<bool> read_remote_side(SyncProvider& provider) {
  const auto cursor = VELTO_TRY(provider.get_cursor());
  if (!cursor) {
    VELTO_TRY(list_remote_tree(provider));
    return true;
  }
  return poll_changes(provider);
}

Result<void> handle_command(SyncProvider& provider, const SyncCommand& command,
                            PendingPaths& pending, std::chrono::steady_clock::time_point now) {
  return std::visit(
      [&](const auto& c) -> Result<void> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::LocalEvent>) {
          pending.insert_or_assign(c.path, now);
          return {};
        } else if constexpr (std::is_same_v<C, command::PinChanged>) {
          return pin_changed(provider, c.path);
        } else if constexpr (std::is_same_v<C, command::Hydrated>) {
          return hydrated(provider, c);
        } else if constexpr (std::is_same_v<C, command::SetRule>) {
          return set_rule(provider, c);
        } else if constexpr (std::is_same_v<C, command::SetDefaultRule>) {
          return set_default_rule(provider, c.rule);
        } else if constexpr (std::is_same_v<C, command::SyncNow>) {
          VELTO_TRY(read_remote_side(provider));
          return {};
        } else if constexpr (std::is_same_v<C, command::Rescan>) {
          push_local_tree(provider, provider.root());
          return {};
        } else {
          // The engine's loop follows the control itself (engine_task.cpp).
          static_assert(std::is_same_v<C, command::ControlChanged>);
          return {};
        }
      },
      command);
}

}  // namespace velto::sync::detail

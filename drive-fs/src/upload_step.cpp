#include "drive-fs/upload_step.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdint>
#include <utility>

#include "drive-core/api/api_error.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/transfer_retry.h"
#include "drive-core/drive/upload.h"
#include "drive-fs/local_changes.h"
#include "drive-fs/mime_types.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/provider_callbacks.h"
#include "drive-fs/remote_folders.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/root_files.h"
#include "drive-fs/sync_paths.h"
#include "drive-fs/upload_snapshot.h"
#include "keep_aside.h"
#include "path_names.h"

namespace velto::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kOpenedElsewhere = "fichier ouvert par une autre application";
constexpr std::uint32_t kMoveAttempts = 3;

cloudfiles::EntryAttributes attributes_of(const FileStamp& stamp) {
  cloudfiles::EntryAttributes attributes;
  attributes.size = stamp.size;
  attributes.last_write = stamp.last_write;
  return attributes;
}

cloudfiles::ExpectedContent sent_content(const FileStamp& stamp) {
  return {.size = stamp.size, .last_write = stamp.last_write};
}

Error changed_while_sent(const fs::path& absolute_path) {
  return Error(fmt::format("Fichier modifié pendant l'envoi : {}", absolute_path.native()));
}

fs::path descriptor_path(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// The file as it is now, the copy of it (when small enough) and the stamp of what is sent.
struct Source {
  OpenedFile file;
  std::optional<UploadSnapshot> snapshot;

  [[nodiscard]] fs::path read_path() const {
    return snapshot ? snapshot->descriptor_path() : descriptor_path(file.fd.get());
  }
};

Result<void> take_copy(SyncProvider& provider, const fs::path& absolute_path,
                       std::string_view relative_path, Source& source) {
  auto taken =
      take_snapshot(provider.upload_settings(), source.file.fd.get(), absolute_path.native());
  if (!taken) return fail(std::move(taken).error().context(std::string(kOpenedElsewhere)));
  source.snapshot.emplace(std::move(*taken));
  // Read again from the name: a write, or another file put in its place, since the first read
  // would make the copy a mix of two versions.
  const FileStamp after = VELTO_TRY(file_stamp(provider.root(), relative_path));
  if (after != source.file.stamp || source.snapshot->size() != source.file.stamp.size) {
    source.snapshot.reset();
    return fail(changed_while_sent(absolute_path));
  }
  return {};
}

// The remote item that holds the name, in the place the file left. The change feed brings it
// when it is new; one already known had its placeholder held back by the local file.
Result<void> place_remote_item(SyncProvider& provider, std::string_view relative_path);

// A new version refused because the replaced file is gone or was replaced remotely: the local
// version is kept aside under its conflict-copy name, a plain file that the engine then pushes
// as a new one, and the remote side put in its place.
// Differs from copying the file and refreshing it in place: descriptors programs hold keep
// writing into the kept file, and nothing written between a copy and a removal is lost.
Result<void> keep_local_version(SyncProvider& provider, std::string_view relative_path) {
  const fs::path copy = VELTO_TRY(detail::keep_aside(provider, relative_path));
  log_line(provider, fmt::format("conflit : version locale de {} gardée sous {}", relative_path,
                                 copy.native()));
  VELTO_TRY(poll_changes(provider));
  return place_remote_item(provider, relative_path);
}

Result<void> place_remote_item(SyncProvider& provider, std::string_view relative_path) {
  const auto row = VELTO_TRY(provider.resolve_path(relative_path));
  if (!row) return {};
  // At the row's own name: a name in another letter case never takes its identity.
  const auto path = VELTO_TRY(
      provider.with_db([&](state::StateDb& db) { return db.item_relative_path(row->id); }));
  if (!path) return {};
  return refresh_placeholder(provider, row->id, *path,
                             row->is_folder ? state::ItemKind::Folder : state::ItemKind::File);
}

Result<void> resolve_refusal(SyncProvider& provider, std::string_view relative_path,
                             std::optional<std::string_view> replaced_id, Error error) {
  const auto code = api::api_error_code(error);
  if (replaced_id && (code == api::kFileNotFound || code == api::kFileChanged)) {
    return keep_local_version(provider, relative_path);
  }
  if (!replaced_id && code == api::kNameExists) {
    const auto [folder, name] = detail::split_last(relative_path);
    VELTO_TRY(move_to_conflict_name(provider.root(), folder, name));
    VELTO_TRY(poll_changes(provider));
    return place_remote_item(provider, relative_path);
  }
  return fail(std::move(error));
}

// Where the file sent is now: `sent_path` while that name still holds it, else the name a
// rename or move gave it meanwhile, read from the descriptor the upload kept open (the mount
// moves an open file's name with it). A file replaced since at its new name (a safe save: a
// temporary renamed over it) leaves that name, which holds the file's next version. None when
// nothing below the root holds it: removed, moved out, or under a name the relative form
// cannot carry.
std::optional<std::string> place_of_sent_file(const SyncProvider& provider, const OpenedFile& file,
                                              std::string_view sent_path) {
  const auto holds = [&](std::string_view place) {
    const auto stamp = file_stamp(provider.root(), place);
    return stamp && stamp->device == file.stamp.device && stamp->inode == file.stamp.inode;
  };
  if (holds(sent_path)) return std::string(sent_path);
  std::array<char, PATH_MAX> link{};
  const ssize_t length =
      ::readlink(descriptor_path(file.fd.get()).c_str(), link.data(), link.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= link.size()) return std::nullopt;
  std::string target(link.data(), static_cast<std::size_t>(length));
  constexpr std::string_view kRemoved = " (deleted)";
  const bool removed = target.ends_with(kRemoved);
  if (removed) target.resize(target.size() - kRemoved.size());
  auto place = relative_path(provider.root(), fs::path(target));
  if (!place || place->empty() || *place == sent_path) return std::nullopt;
  if (removed ? !file_stamp(provider.root(), *place) : !holds(*place)) return std::nullopt;
  return place;
}

// Removed while it was sent: its name holds nothing and the file has no name left.
bool removed_while_sent(const SyncProvider& provider, const OpenedFile& file,
                        std::string_view sent_path) {
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0 || st.st_nlink != 0) return false;
  const auto there = entry_type(provider.root(), sent_path);
  return there && !*there;
}

// Why the move of a file just sent failed.
enum class MoveFailure {
  Refused,  // the service refused it for good
  Gone,     // the item is no longer there: replaced by a newer version, or removed
  Later,    // out of reach, busy, or a sign-in to renew: the move may pass later
};

MoveFailure move_failure(const Error& error) {
  const auto* api_error = error.find<api::ApiError>();
  if (!api_error) return MoveFailure::Refused;  // not the service's answer: trying again won't do
  if (api::is_retryable(*api_error)) return MoveFailure::Later;
  const auto* http = api_error->http();
  if (!http || http->status == 401) return MoveFailure::Later;
  if (http->code == api::kFileNotFound) return MoveFailure::Gone;
  return MoveFailure::Refused;
}

// The move waits for the service: the file becomes its item's placeholder at its new place, left
// not in sync while its row keeps the place the service has, and its push moves the item there,
// as for a placeholder moved where no rename reached the provider, retried as pushes are. An
// expectation that no file holds leaves it not in sync.
Result<void> leave_move_to_push(SyncProvider& provider, const OpenedFile& file,
                                std::string_view place, const std::string& file_id) {
  const fs::path local = VELTO_TRY(sync::absolute_path(provider.root(), place));
  cloudfiles::ExpectedContent unmatched = sent_content(file.stamp);
  ++unmatched.size;
  VELTO_TRY(convert_to_placeholder(local, file_id, unmatched));
  log_line(provider, fmt::format("déplacement de {} remis à plus tard", place));
  (void)provider.inbox().send(command::LocalEvent{local});
  return {};
}

// The item sent was replaced by a newer version (the other side's edit, read from the drive)
// before its move: the change feed names that version, which follows the file to its new place
// instead. There the file, unchanged since it was sent, is an older copy of the item: it takes
// the newer version as a placeholder of this computer takes a new version from the drive (a file
// written since it was sent is kept aside as a conflict copy). The newer version's placeholder
// that the feed put at the old name goes. A feed that does not tell yet leaves the move to the
// push. False when no newer version holds the old name (the item was removed) or the newer
// version could not follow.
Result<bool> follow_newer_version(SyncProvider& provider, const OpenedFile& file,
                                  std::string_view sent_path, std::string_view place,
                                  const std::string& file_id) {
  VELTO_TRY(poll_changes(provider));
  if (VELTO_TRY(provider.get_item(file_id))) {
    VELTO_TRY(leave_move_to_push(provider, file, place, file_id));
    return true;
  }
  const auto newer = VELTO_TRY(provider.resolve_path(sent_path));
  if (!newer || newer->is_folder || newer->name != detail::split_last(sent_path).second) {
    return false;
  }
  if (auto moved = follow_unseen_move(provider, newer->id, std::string(place)); !moved) {
    log_line(provider, fmt::format("{} : {}", place, moved.error().chain_text()));
    return false;
  }
  const fs::path left = VELTO_TRY(sync::absolute_path(provider.root(), sent_path));
  if (const auto there = placeholder_info(left);
      there && *there && (*there)->item_id == newer->id) {
    (void)remove_unless_edited(left);
  }
  const fs::path local = VELTO_TRY(sync::absolute_path(provider.root(), place));
  VELTO_TRY(convert_to_placeholder(local, newer->id, sent_content(file.stamp)));
  VELTO_TRY(apply_local_change(
      provider,
      state::ContentChanged{.id = newer->id, .old_id = file_id, .path = std::string(place)}));
  return true;
}

// A file renamed, moved or removed while it was sent: the item made (or the version sent)
// under its old name follows it there, as the rename of a placeholder takes its item, or the
// file would be sent again from its new name as a second item and the first would come back
// under the old name; a file removed meanwhile takes its item with it. Returns the relative
// path the file is placed at; none when nothing is left to do here: the item went (the file was
// removed, or the service refused the move: the file, left as it is, is then sent as a new one),
// a newer version of the item followed instead, or the move waits for the file's push.
Result<std::optional<std::string>> follow_sent_file(SyncProvider& provider, const OpenedFile& file,
                                                    std::string_view sent_path,
                                                    const std::string& file_id,
                                                    const std::string& folder_id) {
  const auto place = place_of_sent_file(provider, file, sent_path);
  if (!place) {
    if (!removed_while_sent(provider, file, sent_path)) return std::string(sent_path);
    log_line(provider, fmt::format("supprimé pendant l'envoi : {}", sent_path));
    VELTO_TRY(finish_remote_delete(provider, file_id, false));
    return std::nullopt;
  }
  if (*place == sent_path) return place;
  // Its folder was renamed or moved meanwhile: the item went with it.
  const auto known = VELTO_TRY(
      provider.with_db([&](state::StateDb& db) { return db.item_relative_path(file_id); }));
  if (known && same_path(*known, *place)) return place;
  const auto [folder, name] = detail::split_last(*place);
  auto new_folder_id = create_remote_folder(provider, folder);
  // The move ends the upload, and is retried as its requests are, a few times: an item replaced
  // meanwhile must be seen while the file is still as it was sent.
  const std::stop_token stop = provider.stop_token();
  Result<void> moved = fail("");
  for (std::uint32_t attempt = 1;; ++attempt) {
    moved = new_folder_id ? drive::move_remote_item(provider.drive(), false, file_id, folder_id,
                                                    *new_folder_id, name, stop)
                          : Result<void>(fail(new_folder_id.error()));
    const auto* api_error = moved ? nullptr : moved.error().find<api::ApiError>();
    if (!new_folder_id || !api_error || !api::is_retryable(*api_error) ||
        attempt >= kMoveAttempts ||
        !provider.drive().retry_sleep(drive::retry_delay(*api_error, attempt), stop)) {
      break;
    }
  }
  if (!moved) {
    log_line(provider, fmt::format("{} : {}", *place, moved.error().chain_text()));
    switch (move_failure(moved.error())) {
      case MoveFailure::Later:
        VELTO_TRY(leave_move_to_push(provider, file, *place, file_id));
        return std::nullopt;
      case MoveFailure::Gone:
        if (VELTO_TRY(follow_newer_version(provider, file, sent_path, *place, file_id))) {
          return std::nullopt;
        }
        break;
      case MoveFailure::Refused:
        break;
    }
    VELTO_TRY(finish_remote_delete(provider, file_id, false));
    const fs::path local = VELTO_TRY(sync::absolute_path(provider.root(), *place));
    (void)provider.inbox().send(command::LocalEvent{local});
    return std::nullopt;
  }
  auto row = VELTO_TRY(provider.get_item(file_id));
  if (row) {
    row->name = std::string(name);
    row->parent_id = *new_folder_id;
    VELTO_TRY(provider.with_db([&](state::StateDb& db) { return db.upsert_item(*row); }));
  }
  log_line(provider, fmt::format("renommé : {}", *place));
  return place;
}

}  // namespace

drive::ProgressSink transfer_progress_callback(std::shared_ptr<TransferGuard> guard,
                                               std::shared_ptr<SyncControl> control) {
  return [guard = std::move(guard), control = std::move(control)](std::uint64_t done,
                                                                  std::uint64_t total) {
    control->update_transfer(*guard, done, total);
  };
}

Result<void> upload_file(SyncProvider& provider, const fs::path& absolute_path,
                         std::string_view relative_path,
                         std::optional<std::string_view> replaced_id) {
  const auto [folder, name] = detail::split_last(relative_path);
  const std::string folder_id = VELTO_TRY(create_remote_folder(provider, folder));

  OpenedFile file = VELTO_TRY(open_for_reading(provider.root(), relative_path));
  Source source{.file = std::move(file), .snapshot = std::nullopt};
  const FileStamp& sent_stamp = source.file.stamp;
  if (sent_stamp.size > drive::kUploadLimit) {
    return fail(api::TooLarge{sent_stamp.size, drive::kUploadLimit});
  }
  const std::uint64_t mtime = unix_seconds(sent_stamp.last_write);
  report_status(provider, status::Syncing{fmt::format("Envoi de {}", name)});
  if (sent_stamp.size <= provider.upload_settings().snapshot_size_limit) {
    VELTO_TRY(take_copy(provider, absolute_path, relative_path, source));
  }

  Result<std::string> sent = fail("");
  {
    auto guard = std::make_shared<TransferGuard>(provider.control().begin_transfer(
        std::string(name), TransferDirection::Upload, sent_stamp.size));
    const drive::SendFileRequest request{
        .parent_id = folder_id,
        .name = std::string(name),
        .path = source.read_path(),
        .shown_path = absolute_path,
        .mime = std::string(mime_type_of(name)),
        .modified = mtime,
        .replaces = replaced_id ? std::optional<std::string>(*replaced_id) : std::nullopt,
        .progress = transfer_progress_callback(std::move(guard), provider.control_handle()),
        .pause_gate = &provider.control().gate()};
    sent = drive::send_file(provider.drive(), request, provider.stop_token());
  }  // the transfer ends with the last holder of its guard
  source.snapshot.reset();

  if (!sent) {
    return resolve_refusal(provider, relative_path, replaced_id, std::move(sent).error());
  }
  VELTO_TRY(provider.record_uploaded_file(replaced_id, *sent, folder_id, name,
                                          attributes_of(sent_stamp), mtime));
  // A rename between the look and the conversion fails the conversion: the file is followed
  // again from where it went.
  std::string placed(relative_path);
  std::string placed_folder = folder_id;
  for (int attempt = 0;; ++attempt) {
    const auto now =
        VELTO_TRY(follow_sent_file(provider, source.file, placed, *sent, placed_folder));
    if (!now) return {};
    if (*now != placed) {
      placed_folder = VELTO_TRY(create_remote_folder(provider, detail::split_last(*now).first));
      placed = *now;
    }
    const fs::path placed_path = VELTO_TRY(sync::absolute_path(provider.root(), placed));
    // A file written since it was read is left not in sync: its row keeps the pair sent, so the
    // next push sends the change as a new version.
    auto done = replaced_id ? mark_in_sync(placed_path, *sent, sent_content(sent_stamp))
                            : convert_to_placeholder(placed_path, *sent, sent_content(sent_stamp));
    if (done) break;
    if (attempt == 2 || place_of_sent_file(provider, source.file, placed) == placed) return done;
  }
  log_line(provider, fmt::format("envoyé : {}", placed));
  return {};
}

}  // namespace velto::sync

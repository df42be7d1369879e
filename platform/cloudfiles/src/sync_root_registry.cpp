/*
 * Keeps the registrations of sync roots on disk: each id has a folder under the user's data
 * folder, named by a hash of the id and holding a JSON record. Registering checks the place and
 * the other records before it creates anything, and writes the record last. Unregistering goes the
 * other way: it ends the mount, turns the root's entries into plain ones, and deletes the record
 * only then. A record's presence therefore tells later calls whether an id is registered, and
 * lookups by id or over all folders read it through the same parser.
 */
#include "platform/cloudfiles/sync_root_registry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "drive-core/base/json.h"
#include "drive-core/base/unique_fd.h"
#include "drive-core/base/utf8.h"
#include "folder_lock.h"
#include "mount.h"
#include "mount_point.h"
#include "normal_path.h"
#include "registry_files.h"
#include "system_error.h"
#include "tree_transfer.h"

namespace velto::cloudfiles {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDataFolderName = "velto-cloudfiles";

// parse_record takes the values by position, fields[0] to fields[8], so the order here must match
// its indexes and a new field needs a change in record_text as well.
constexpr std::array<json::FieldSpec, 9> kRecordFields = {{
    {"id"},
    {"path"},
    {"display_name"},
    {"icon"},
    {"version"},
    {"hydration_policy"},
    {"population_policy"},
    {"allow_pinning"},
    {"recycle_bin_uri"},
}};

// Folders of the layer are private to the user.
Result<void> create_private_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return fail(detail::system_error(fmt::format("Création de {}", folder.native()), ec.value()));
  ::chmod(folder.c_str(), 0700);
  return {};
}

std::string record_text(const SyncRootRegistration& r) {
  json::Value record = {
      {"id", r.id},
      {"path", r.path.native()},
      {"display_name", r.display_name},
      {"icon", r.icon},
      {"version", r.version},
      {"hydration_policy", "full"},
      {"population_policy", "always_full"},
      {"allow_pinning", r.allow_pinning},
      {"recycle_bin_uri", r.recycle_bin_uri},
  };
  return record.dump(2) + "\n";
}

Result<SyncRootRegistration> parse_record(std::string_view text) {
  auto value = VELTO_TRY(json::parse_strict(text));
  auto fields = VELTO_TRY(json::record_fields(value, "Enregistrement", kRecordFields));
  SyncRootRegistration r;
  r.id = VELTO_TRY(json::to_text(fields[0], "id"));
  r.path = VELTO_TRY(json::to_text(fields[1], "path"));
  r.display_name = VELTO_TRY(json::to_text(fields[2], "display_name"));
  r.icon = VELTO_TRY(json::to_text(fields[3], "icon"));
  r.version = VELTO_TRY(json::to_text(fields[4], "version"));
  if (VELTO_TRY(json::to_text(fields[5], "hydration_policy")) != "full") {
    return fail("hydration_policy : seule « full » est connue");
  }
  if (VELTO_TRY(json::to_text(fields[6], "population_policy")) != "always_full") {
    return fail("population_policy : seule « always_full » est connue");
  }
  if (!fields[7]->is_boolean()) {
    return fail(fmt::format("allow_pinning : booléen attendu, {}", json::describe(*fields[7])));
  }
  r.allow_pinning = fields[7]->get<bool>();
  r.recycle_bin_uri = VELTO_TRY(json::to_text(fields[8], "recycle_bin_uri"));
  return r;
}

// None when the record does not exist.
Result<std::optional<SyncRootRegistration>> read_record(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // Only a missing file means no registration. Other failures, a record that does not parse
    // included, are errors, so a damaged record is not taken for an absent one.
    if (errno == ENOENT) return std::nullopt;
    return fail(detail::system_error(fmt::format("Lecture de {}", file.native()), errno));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return fail(detail::system_error(fmt::format("Lecture de {}", file.native()), errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  auto record = parse_record(text);
  if (!record) {
    return fail(record.error().context(fmt::format("Lecture de {}", file.native())));
  }
  return *record;
}

// Writes a temporary file beside the target, syncs it, then renames it over the target. A reader
// sees the old text or the new one whole, and syncing before the rename keeps a crash from leaving
// the name on a file whose content never reached the disk.
Result<void> write_file_atomically(const fs::path& file, std::string_view text) {
  const fs::path temp = file.native() + ".tmp";
  const auto failure = [&](int code) {
    ::unlink(temp.c_str());
    return fail(detail::system_error(fmt::format("Écriture de {}", file.native()), code));
  };
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return failure(errno);
  ::fchmod(fd.get(), 0600);
  std::size_t put = 0;
  while (put < text.size()) {
    // A write may take only part of the text, so `put` advances by what was taken; a result of 0
    // is reported as EIO rather than retried for ever.
    ssize_t n = ::write(fd.get(), text.data() + put, text.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failure(n < 0 ? errno : EIO);
    put += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return failure(errno);
  fd.reset();
  if (::rename(temp.c_str(), file.c_str()) != 0) return failure(errno);
  UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Syncing the folder makes the rename itself durable.
  if (folder) ::fsync(folder.get());
  return {};
}

// One of the two folders lies inside the other (or they are the same).
bool nested(const fs::path& a, const fs::path& b) {
  // Compares whole components, not characters: /a/b and /a/b/c are nested because the first runs
  // out, while /a/b and /a/bc differ at their last component.
  auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return ia == a.end() || ib == b.end();
}

// `inner` is `outer` or lies inside it.
bool within(const fs::path& inner, const fs::path& outer) {
  auto [io, ii] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return io == outer.end();
}

// Resolves symbolic links in the part of the path that exists and normalizes the rest, so a folder
// not yet made can be compared too. When resolving fails, the path goes to normal_path as given.
fs::path canonical_place(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(path, ec);
  return detail::normal_path(ec ? path : canonical);
}

// A folder named by an environment variable when it holds an absolute path, else the default
// below the home folder; empty when neither can be told.
fs::path user_folder(const char* variable, const fs::path& home, const char* below_home) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return canonical_place(value);
  }
  if (home.empty() || below_home == nullptr) return {};
  return canonical_place(home / below_home);
}

}  // namespace

// Judges the resolved place, so a link leading to /usr is refused like /usr itself. The first
// match decides, and nothing on disk is changed.
Result<void> check_sync_root_place(const fs::path& root) {
  const fs::path place = canonical_place(root);
  const auto refuse = [&](std::string why) {
    return fail(fmt::format("Enregistrement de {} : {}", root.native(), why));
  };
  // Folders of the system whose whole tree belongs to it, and top folders that hold others'
  // files (a folder inside those may well be the user's: a disk mounted in /mnt or /media).
  static constexpr std::string_view kSystemTrees[] = {"/bin",  "/boot",  "/dev",   "/etc",
                                                      "/lib",  "/lib32", "/lib64", "/libx32",
                                                      "/proc", "/sbin",  "/sys",   "/usr"};
  static constexpr std::string_view kSystemTops[] = {"/",     "/home", "/media", "/mnt", "/opt",
                                                     "/root", "/run",  "/srv",   "/tmp", "/var"};
  // A tree is refused with everything below it, a top folder only by itself: /usr/data is refused
  // and so is /mnt, but /mnt/disk passes both loops.
  for (std::string_view tree : kSystemTrees) {
    if (within(place, fs::path(tree))) return refuse("dossier du système");
  }
  for (std::string_view top : kSystemTops) {
    if (place == fs::path(top)) return refuse("dossier du système");
  }
  fs::path home;
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') {
    home = canonical_place(value);
  }
  if (!home.empty()) {
    if (place == home) return refuse("c'est le dossier personnel");
    if (within(home, place)) return refuse("il contient le dossier personnel");
  }
  const fs::path user_folders[] = {
      user_folder("XDG_CONFIG_HOME", home, ".config"),
      user_folder("XDG_DATA_HOME", home, ".local/share"),
      user_folder("XDG_CACHE_HOME", home, ".cache"),
      user_folder("XDG_RUNTIME_DIR", {}, nullptr),
  };
  for (const auto& folder : user_folders) {
    // Only a place that is such a folder or contains it is refused. With the default ~/.config,
    // choosing ~/.config is refused but ~/.config/x passes this test.
    if (!folder.empty() && within(folder, place)) {
      return refuse(fmt::format("il contient le dossier {} de l'utilisateur", folder.native()));
    }
  }
  if (auto data = layer_data_folder()) {
    const fs::path own = canonical_place(*data);
    // Here both directions count: the layer's own files may neither lie in the root nor hold it.
    if (within(own, place) || within(place, own)) {
      return refuse(fmt::format("il contient le dossier {} des fichiers cloud", own.native()));
    }
  }
  return {};
}

namespace detail {

// The hash gives an id, whatever characters it holds, a folder name of 32 hex digits. It is
// unkeyed, so the same id leads to the same folder in every run; changing its size or function
// would hide existing registrations.
Result<RegistrationFolder> registration_folder(std::string_view id) {
  auto data = VELTO_TRY(layer_data_folder());
  std::array<unsigned char, 16> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(id.data()), id.size(), nullptr, 0);
  return RegistrationFolder{data / "roots" / fmt::format("{:02x}", fmt::join(digest, ""))};
}

// Folders whose record is missing or unreadable are left out instead of failing the call. When
// `roots` does not exist, the iterator sets `ec` at once and the list is empty; an error part way
// ends the walk with what was found.
Result<std::vector<FoundRegistration>> all_registrations() {
  auto data = VELTO_TRY(layer_data_folder());
  std::vector<FoundRegistration> found;
  std::error_code ec;
  for (fs::directory_iterator it(data / "roots", ec), end; !ec && it != end; it.increment(ec)) {
    RegistrationFolder folder{it->path()};
    auto record = read_record(folder.record());
    if (!record || !*record) continue;
    fs::path store = folder.mount_paths({}).legacy_store;
    found.push_back({SyncRootInfo{std::move(**record), store}, folder});
  }
  return found;
}

}  // namespace detail

std::string user_security_id() { return fmt::format("S-1-22-1-{}", ::getuid()); }

Result<fs::path> executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(detail::system_error("Lecture de /proc/self/exe", ec.value()));
  return path;
}

// An absolute XDG_DATA_HOME wins over HOME; a relative value counts as unset. The path is only
// composed here: nothing is created and links are not resolved, so check_sync_root_place resolves
// it before comparing.
Result<fs::path> layer_data_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return fs::path(xdg) / kDataFolderName;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "share" / kDataFolderName;
  }
  return fail("Dossier de données introuvable : ni XDG_DATA_HOME ni HOME n'est défini");
}

Result<std::optional<SyncRootInfo>> sync_root_info(std::string_view id) {
  auto folder = VELTO_TRY(detail::registration_folder(id));
  auto record = VELTO_TRY(read_record(folder.record()));
  if (!record) return std::nullopt;
  // The folder is found by hash, so the id inside the record is compared with the one asked for.
  if (record->id != id) {
    return fail(fmt::format("Lecture de {} : enregistrement d'une autre identité",
                            folder.record().native()));
  }
  // Start-up asks first: a folder left unusable by a killed mount is mended here already. The
  // record is what was asked for; a mount that cannot be cleared shows at connect.
  (void)detail::clear_stale_mount(detail::normal_path(record->path));
  return SyncRootInfo{std::move(*record), folder.mount_paths({}).legacy_store};
}

// The checks run first and the record is written last, so a call that fails before then leaves no
// new registration. Registering a known id again replaces its record.
Result<void> register_sync_root(const SyncRootRegistration& registration) {
  const fs::path root = detail::normal_path(registration.path);
  const auto refuse = [&](std::string why) {
    return fail(fmt::format("Enregistrement de {} : {}", registration.path.native(), why));
  };
  if (registration.id.empty()) return refuse("identité vide");
  if (!root.is_absolute()) return refuse("chemin relatif");
  if (auto bad = utf8::first_error(root.native())) return refuse(*bad);
  VELTO_TRY(check_sync_root_place(root));

  auto others = VELTO_TRY(detail::all_registrations());
  for (const auto& other : others) {
    if (other.info.registration.id == registration.id) continue;
    const fs::path other_root = detail::normal_path(other.info.registration.path);
    // Overlap is refused both ways: with /home/a/Cloud registered for another id, neither
    // /home/a/Cloud/Work nor a folder holding /home/a/Cloud is accepted.
    if (nested(root, other_root)) {
      return refuse(fmt::format("le dossier {} est déjà synchronisé pour un autre compte",
                                other_root.native()));
    }
  }

  // A mount whose process died makes calls on the folder fail, so it is cleared before
  // create_directories touches the root.
  if (auto cleared = detail::clear_stale_mount(root); !cleared) {
    return fail(cleared.error().context(fmt::format("Enregistrement de {}", root.native())));
  }
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec)
    return fail(detail::system_error(fmt::format("Création de {}", root.native()), ec.value()));

  auto folder = VELTO_TRY(detail::registration_folder(registration.id));
  VELTO_TRY(create_private_folder(folder.folder.parent_path().parent_path()));
  VELTO_TRY(create_private_folder(folder.folder));
  SyncRootRegistration stored = registration;
  stored.path = root;
  return write_file_atomically(folder.record(), record_text(stored));
}

// The mount must end before entries are made plain, and the record goes only after that. A call
// cut short can be repeated: with the record still there the work is done again, without it only
// the folder's remains are removed.
Result<void> unregister_sync_root(std::string_view id) {
  auto folder = VELTO_TRY(detail::registration_folder(id));
  auto record = VELTO_TRY(read_record(folder.record()));
  std::error_code ec;
  if (!record) {
    // A folder without record is what an interrupted unregistration leaves: already exported.
    fs::remove_all(folder.folder, ec);
    return {};
  }
  const fs::path root = detail::normal_path(record->path);
  const auto failure = [&](const Error& cause) {
    return fail(cause.context(fmt::format("Désinscription de {}", root.native())));
  };
  if (auto mount = detail::mount_at(root)) mount->stop();
  // A guard of a client that died may still be making links: they go once it is done.
  const auto paths = folder.mount_paths(root);
  const auto lock = detail::FolderLock::take(paths.lock, detail::kFolderLockPatience);
  if (auto cleared = detail::clear_stale_mount(root); !cleared) return failure(cleared.error());
  // Under a live mount the path leads to the mounted view and not to the folder beneath, so
  // nothing is exported and the record stays.
  if (detail::mount_point_state(root) == detail::MountPointState::Live) {
    return fail(fmt::format("Désinscription de {} : le dossier est monté par un autre programme",
                            root.native()));
  }
  fs::create_directories(root, ec);
  // An older layout's store first goes back into the folder; then, in place, what was never on
  // this computer goes and the rest stays the user's, as plain entries. Nothing is moved.
  if (auto moved = detail::move_back_legacy_store(paths.legacy_store, root); !moved) {
    return failure(moved.error());
  }
  detail::make_plain(root, true, paths.stand_in.native());
  // Deleted before the rest of the folder: if the removal after it is cut short, what remains has
  // no record and the next call just clears it. A record already gone is no error.
  if (::unlink(folder.record().c_str()) != 0 && errno != ENOENT) {
    return failure(detail::system_error("Suppression de l'enregistrement", errno));
  }
  fs::remove_all(folder.folder, ec);
  return {};
}

}  // namespace velto::cloudfiles

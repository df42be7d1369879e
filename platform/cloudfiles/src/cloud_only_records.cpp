/*
 * Turns cloud-only placeholders into links when a folder is no longer served, and makes
 * placeholders again from a record file. Taking out walks the open folder recursively and hands
 * each dehydrated regular file to replace_by_link. Putting back reads the whole record file,
 * parses it, recreates the entries one by one below the folder descriptor and then deletes the
 * file. The formatter and the parser must agree on field order and widths, because the format
 * carries no field names.
 */
#include "cloud_only_records.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

#include "drive-core/base/unique_fd.h"
#include "entry_state.h"
#include "platform/cloudfiles/cloud_only_record.h"
#include "stand_in_files.h"
#include "store_place.h"
#include "system_error.h"
#include "tree_transfer.h"

namespace velto::cloudfiles {
namespace {

constexpr std::string_view kMagic = "VCO1";
// The longest path a record may hold: 64 levels of the longest names.
constexpr std::size_t kLongestPath = PATH_MAX * 64;

// Writes the lowest `width` bytes of the value, least significant first, whatever the machine's
// byte order: 258 in 4 bytes gives 02 01 00 00.
void put(std::string& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Consumes the data from the front, checking the remaining length before each read. After a failed
// read the position may lie past a length prefix, so the caller has to give up on the whole input.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool number(std::size_t width, std::uint64_t* value) {
    if (data_.size() < width) return false;
    *value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      *value |= std::uint64_t{static_cast<unsigned char>(data_[i])} << (8 * i);
    }
    data_.remove_prefix(width);
    return true;
  }
  bool text(std::size_t limit, std::string* value) {
    std::uint64_t length = 0;
    // The length comes from the file, so it is held against both the field's limit and the bytes
    // left before anything is copied.
    if (!number(4, &length) || length > limit || data_.size() < length) return false;
    value->assign(data_.substr(0, length));
    data_.remove_prefix(length);
    return true;
  }
  [[nodiscard]] bool done() const { return data_.empty(); }

 private:
  std::string_view data_;
};

}  // namespace

// Each record takes 44 bytes besides its two texts: a 1-byte path with a 10-byte attribute makes
// 55, after the magic that opens the file.
std::string format_cloud_only_records(std::span<const CloudOnlyRecord> records) {
  std::string data(kMagic);
  for (const auto& entry : records) {
    put(data, entry.path.size(), 4);
    data += entry.path;
    put(data, entry.attribute.size(), 4);
    data += entry.attribute;
    put(data, entry.size, 8);
    put(data, entry.mode, 4);
    put(data, static_cast<std::uint64_t>(entry.write_time.tv_sec), 8);
    put(data, static_cast<std::uint64_t>(entry.write_time.tv_nsec), 4);
    put(data, static_cast<std::uint64_t>(entry.access_time.tv_sec), 8);
    put(data, static_cast<std::uint64_t>(entry.access_time.tv_nsec), 4);
  }
  return data;
}

// All or nothing: one bad or truncated record rejects the whole input. The magic alone is valid
// and gives an empty list, which differs from nullopt.
std::optional<std::vector<CloudOnlyRecord>> parse_cloud_only_records(std::string_view data) {
  if (!data.starts_with(kMagic)) return std::nullopt;
  Reader reader(data.substr(kMagic.size()));
  std::vector<CloudOnlyRecord> entries;
  while (!reader.done()) {
    CloudOnlyRecord entry;
    std::uint64_t mode = 0, write_s = 0, write_ns = 0, access_s = 0, access_ns = 0;
    // The short-circuit chain reads the fields in the order format_cloud_only_records writes them.
    // Nanoseconds of a full second or more are refused: futimens would reject them or, for
    // UTIME_NOW and UTIME_OMIT, take them as commands.
    if (!reader.text(kLongestPath, &entry.path) ||
        !reader.text(kLongestCloudOnlyAttribute, &entry.attribute) ||
        !reader.number(8, &entry.size) || !reader.number(4, &mode) || !reader.number(8, &write_s) ||
        !reader.number(4, &write_ns) || !reader.number(8, &access_s) ||
        !reader.number(4, &access_ns) || entry.path.empty() || write_ns >= 1'000'000'000 ||
        access_ns >= 1'000'000'000) {
      return std::nullopt;
    }
    entry.mode = static_cast<std::uint32_t>(mode);
    // The cast back to a signed type restores times before 1970, which were written as large
    // unsigned numbers.
    entry.write_time = {static_cast<time_t>(write_s), static_cast<long>(write_ns)};
    entry.access_time = {static_cast<time_t>(access_s), static_cast<long>(access_ns)};
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace velto::cloudfiles

namespace velto::cloudfiles::detail {
namespace fs = std::filesystem;

namespace {

using CloudOnly = CloudOnlyRecord;

bool is_cloud_only(int folder, const std::string& name);

// Replaces every dehydrated placeholder below the folder `folder` by its link.
void replace_by_links(int folder, const std::string& stand_in, const IdentityStore& identities) {
  // The names are gathered first, so replacing entries does not disturb a listing in progress.
  std::vector<std::string> names;
  if (folder_names(folder, &names) != 0) return;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW keeps the walk inside the folder if the entry became a symbolic link after the
      // fstatat.
      UniqueFd sub(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) replace_by_links(sub.get(), stand_in, identities);
      continue;
    }
    if (S_ISREG(st.st_mode) && is_cloud_only(folder, name)) {
      replace_by_link(folder, name, st, stand_in, identities);
    }
  }
}

// Whether the entry `name` of `folder` is a dehydrated placeholder already (left in the folder
// by a connection killed after recording it).
bool is_cloud_only(int folder, const std::string& name) {
  // O_PATH needs no read permission on the file, and O_NOFOLLOW makes a link show up as a link,
  // which the S_ISREG test then turns down.
  UniqueFd entry_fd(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!entry_fd || ::fstat(entry_fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const EntryState state = read_state(EntryRef::path_descriptor(entry_fd.get()));
  return state.placeholder && !state.hydrated;
}

// Builds the placeholder under a temporary name and renames it into place, so the recorded name
// never shows a half-made file. Any failure gives up on this entry alone and is not reported.
void put_back(int root, const CloudOnly& entry,
              const std::function<std::string(std::string_view)>& namer) {
  // "a/b/c.txt" splits into parent "a/b" and name "c.txt"; "c.txt" has an empty parent, the root
  // itself.
  const std::size_t slash = entry.path.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : entry.path.substr(0, slash);
  const std::string name = slash == std::string::npos ? entry.path : entry.path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || is_copy_temporary_name(name)) return;
  UniqueFd folder = open_beneath(root, parent, O_RDONLY | O_DIRECTORY, false);
  if (!folder) return;  // its folder is gone
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // The placeholder is already there, so making it again would only push it aside as if it were
    // a program's file.
    if (is_cloud_only(folder.get(), name)) return;
    // A program's entry made under that name meanwhile: it stays, beside the placeholder.
    const std::string aside = kept_copy_name(folder.get(), name, namer);
    if (::renameat2(folder.get(), name.c_str(), folder.get(), aside.c_str(), RENAME_NOREPLACE) !=
        0) {
      return;
    }
  }
  const std::string temp = copy_temporary_name();
  UniqueFd file(::openat(folder.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return;
  const struct timespec times[2] = {entry.access_time, entry.write_time};
  // The order matters: ftruncate changes the last-write time, so the times are set after it, and
  // the rename comes last, once the file is complete. RENAME_NOREPLACE makes the step fail rather
  // than overwrite an entry created since the check above.
  if (::ftruncate(file.get(), static_cast<off_t>(entry.size)) != 0 ||
      ::fsetxattr(file.get(), kStateAttribute, entry.attribute.data(), entry.attribute.size(), 0) !=
          0 ||
      ::fchmod(file.get(), entry.mode & 07777) != 0 || ::futimens(file.get(), times) != 0 ||
      ::renameat2(folder.get(), temp.c_str(), folder.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    ::unlinkat(folder.get(), temp.c_str(), 0);
    return;
  }
  // The copied attribute still holds the record of the earlier file. It is renewed after the
  // rename, which can move the change time, so that compare_record finds this file unchanged.
  seal_record(EntryRef::descriptor(file.get()));
}

}  // namespace

void take_out_cloud_only(int folder_fd, const fs::path& stand_in, const IdentityStore& identities) {
  if (ensure_stand_in(stand_in) != 0) return;
  replace_by_links(folder_fd, stand_in.native(), identities);
}

Result<void> put_back_cloud_only(int folder_fd, const fs::path& records,
                                 const std::function<std::string(std::string_view)>& namer) {
  UniqueFd fd(::open(records.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // No record file is the ordinary case and counts as success; other errors leave the file for a
    // later attempt.
    if (errno == ENOENT) return {};
    return fail(system_error(fmt::format("Lecture de {}", records.native()), errno));
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error(fmt::format("Lecture de {}", records.native()), errno));
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  const auto entries = parse_cloud_only_records(data);
  if (!entries) {
    // Kept aside for a look, never in the way of the connect: the provider makes the
    // placeholders it knows again.
    ::rename(records.c_str(), (records.native() + ".illisible").c_str());
    return {};
  }
  for (const auto& entry : *entries) put_back(folder_fd, entry, namer);
  ::unlink(records.c_str());
  return {};
}

}  // namespace velto::cloudfiles::detail

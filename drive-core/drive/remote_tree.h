// The remote drive as the sync engine reads it: the whole tree, decrypted top-down from the root
// folder, and the change feed after a cursor. Items that cannot be decrypted are left out with a
// warning on standard error ("avertissement : {}"), and their ids are handed back so that the
// caller can tell an item that could not be read from one that is gone.
// Blocking; one request at a time; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "drive-core/api/wire_records.h"
#include "drive-core/base/error.h"
#include "drive-core/drive/drive.h"
#include "drive-core/drive/listing_records.h"
#include "drive-core/drive/remote_records.h"

namespace velto::drive {

// Pages of the listing read at most; a service whose `next` never ends fails the listing.
inline constexpr std::size_t kMaxTreePages = 100'000;
// Listed folders and files taken at most by default: the decrypted tree is held in memory until
// it is applied, so a service that lists without end would otherwise take all of it (and the
// listing's store as much room again).
inline constexpr std::size_t kDefaultMaxTreeEntries = 1'000'000;

struct RemoteTree {
  std::vector<RemoteFolder> folders;  // the root first, then breadth-first
  std::vector<RemoteFile> files;      // in listing order
  std::optional<std::uint64_t> cursor;
  // Listed folders and files left out because they could not be read: folders whose key or
  // name did not decrypt with every listed folder below them, listed folders that no path from
  // the root reaches, and files that did not decrypt. The caller keeps what it holds for them.
  std::vector<std::string> unreadable_ids;
};

struct FolderChanged {
  RemoteFolder folder;
};
struct FileChanged {
  RemoteFile file;
  std::optional<std::string> ref_id;
};
struct Removed {
  std::string id;
  bool is_folder = false;
};
// One decrypted entry of the change feed. (The state database takes the same news as its own
// `state::MirrorChange`; the sync engine converts one into the other.)
using FeedChange = std::variant<FolderChanged, FileChanged, Removed>;

struct ChangeBatch {
  std::vector<FeedChange> changes;  // in the answer's order
  std::uint64_t cursor = 0;
  bool more = false;
};
// The service demands a full listing again.
struct ChangeReset {};
using ChangeFeed = std::variant<ChangeReset, ChangeBatch>;

// Told of each folder and file as the walk opens it, in the order they go into the tree (the root
// first, then breadth-first, then the files), on the thread that called list_tree: a caller can
// start on the tree while the rest is opened.
class TreeWalkSink {
 public:
  virtual ~TreeWalkSink() = default;
  virtual void opened(const RemoteFolder& folder) = 0;
  virtual void opened(const RemoteFile& file) = 0;
};

// GET /v1/tree, page after page while `next` is an object, each page's records handed to
// `records` (cleared first) as soon as the page is read and checked, then the walk from the root
// through the key cache, reading the records back; `records` is cleared again at the end,
// whatever the outcome. Errors: a request's; a page without arrays `folders` and `files` of
// well-formed records (the reader's error); "Pagination de l'arborescence sans fin" when a `next`
// repeats an earlier one or the pages exceed kMaxTreePages; "Arborescence trop grande : plus de
// {max} éléments" as soon as the pages list more than `max_entries` folders and files together
// (that page is not kept); the errors of `records`. Item failures are warnings ("dossier {id}
// illisible : {message}", "fichier {id} illisible : {message}"). With a `sink`, every item put
// into the tree is handed to it first.
[[nodiscard]] Result<RemoteTree> list_tree(const Drive& drive, ListingRecords& records,
                                           std::stop_token stop = {},
                                           std::size_t max_entries = kDefaultMaxTreeEntries,
                                           TreeWalkSink* sink = nullptr);
// The same with the records kept in memory.
[[nodiscard]] Result<RemoteTree> list_tree(const Drive& drive, std::stop_token stop = {},
                                           std::size_t max_entries = kDefaultMaxTreeEntries);

// GET /v1/changes?since={since}. `reset` true gives ChangeReset. Otherwise every record is
// decrypted, fetching missing folder keys. A record that cannot be read (malformed, a key or
// name that does not decrypt, a folder the service no longer describes) gives the listing's
// warning and ChangeReset: the caller reads the whole tree, which applies whatever the record
// hid and keeps what stays unreadable, so that one bad record neither stops the feed nor is
// passed over. A failure that may pass (a transport failure, or a status of 500 or more, 408,
// 429 or 401 while fetching a folder key) fails the call instead, and the caller asks again
// from the same cursor.
[[nodiscard]] Result<ChangeFeed> changes_since(const Drive& drive, std::uint64_t since,
                                               std::stop_token stop = {});

// Writes "avertissement : {message}" and a line feed to standard error.
void print_warning(std::string_view message);

}  // namespace velto::drive

// The fetch-data answer. Until hydration through the drive is served, every fetch is refused:
// the program's read fails and the file stays dehydrated.
#include "drive-fs/sync_provider.h"

namespace velto::sync {

cloudfiles::Status fetch_data_callback(SyncProvider&, const cloudfiles::FetchDataRequest&,
                                       FetchTransfer&) {
  return cloudfiles::Status::InvalidRequest;
}

}  // namespace velto::sync

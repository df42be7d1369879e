// The copies of files taken for uploads (drive-fs/upload_snapshot.h) at an end of the program
// that does not wait for its uploads: a copy this process still holds would otherwise stay in
// the folder of copies, in plain text, until the next start.
#pragma once

#include "drive-fs/upload_snapshot.h"

namespace velto::app {

// Removes the copies in the folder of copies that this process has open (an upload still
// running), then those that no process holds; the copies of another running program stay. A
// missing or refused folder, and a copy that cannot be removed, are passed over. For the last
// moments of the process: an upload still running loses its copy.
void remove_upload_copies(const sync::UploadSettings& settings);

}  // namespace velto::app

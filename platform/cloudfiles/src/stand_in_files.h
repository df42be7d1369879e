// Cloud-only files while nothing is mounted: each is a symbolic link through the regular file
// `{data}/roots/{key}/stand-in` (platform/cloudfiles/stand_in_link.h), which no program can
// open, root included, O_CREAT or not. When a connection ends, every dehydrated placeholder is
// replaced by its link; the next connect makes each link the placeholder it stands for again,
// before mounting. Both are made whole under a temporary name of the folder (the form of a
// copy's, which the next connect removes when a killed program left one) and renamed over the
// entry they replace, so a name never lacks its entry.
//
// A link a program removed meanwhile is a cloud-only file gone from the disk: the provider
// knows the item and decides. A program's entry put in its place is the program's. A link of
// any other target is a user's own link, left as it is.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "entry_state.h"
#include "platform/cloudfiles/stand_in_link.h"

namespace velto::cloudfiles::detail {

// Makes `stand_in` the regular file links lead through: made (empty, read-only) when missing,
// and made again when something else took its name. 0 or an errno.
int ensure_stand_in(const std::filesystem::path& stand_in);

// The record of the link `name` of the folder `folder`; none when it is no link of the layer's
// through `stand_in`.
std::optional<StandInRecord> read_stand_in(int folder, const std::string& name,
                                           std::string_view stand_in);

// Replaces the dehydrated placeholder `name` of `folder` (its stat `st`) by its link. The
// identity stays where it was, in the target or the side file; one too long for a target goes
// to a side file. 0 or an errno (the placeholder then stays).
int replace_by_link(int folder, const std::string& name, const struct stat& st,
                    std::string_view stand_in, const IdentityStore& identities);

// Replaces the layer's link `name` of `folder` by the dehydrated placeholder `record` holds.
// 0 or an errno (the link then stays).
int replace_by_placeholder(int folder, const std::string& name, const StandInRecord& record,
                           const IdentityStore& identities);

}  // namespace velto::cloudfiles::detail

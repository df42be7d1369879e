// The outcome of a drive call its caller stopped: `Network` "requête annulée", the error the
// request sender gives for a stopped request.
#pragma once

#include <expected>
#include <string>

#include "drive-core/api/api_error.h"
#include "drive-core/api/request_sender.h"
#include "drive-core/base/error.h"

namespace velto::drive {

inline std::unexpected<Error> cancelled() { return fail(Error(api::request_cancelled())); }

}  // namespace velto::drive

// The trust anchors compiled into the program: the PEM bundle named by the build setting
// VELTO_TRUST_ANCHORS, embedded at build time.
#pragma once

#include <string_view>

namespace velto::api {

std::string_view compiled_trust_anchors();

}  // namespace velto::api

// The text a client signs at sign-in, and the service checks, to prove that it holds the
// account's signing key: the proof label, the origin of the server that checks it, and the
// challenge, one per line, with no final line feed. Binding the origin keeps a signature made for
// one server from being replayed on another.
#pragma once

#include <string>
#include <string_view>

namespace velto::crypto {

std::string sign_in_proof_text(std::string_view origin, std::string_view challenge);

}  // namespace velto::crypto

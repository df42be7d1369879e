/*
 * Builds the sign-in proof text: label, origin and challenge, in that order, separated by single
 * newlines.
 */
#include "drive-core/crypto/sign_in_proof.h"

#include <fmt/format.h>

#include "drive-core/crypto/domain_labels.h"

namespace velto::crypto {

std::string sign_in_proof_text(std::string_view origin, std::string_view challenge) {
  return fmt::format("{}\n{}\n{}", kSignInProofLabel, origin, challenge);
}

}  // namespace velto::crypto

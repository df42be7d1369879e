// libsodium must be initialised before use: sodium_init picks the fastest implementations for
// this processor and opens the random source.
#pragma once

namespace velto::crypto::detail {

// Initialises libsodium once; cheap after the first call. Stops the program if it cannot.
void ensure_sodium();

}  // namespace velto::crypto::detail

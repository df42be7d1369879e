// Zeroing texts that held a secret (a password, a token, an address with a hand-off secret)
// before their memory is given back, in a way the compiler cannot leave out.
#pragma once

#include <string.h>

#include <string>

namespace velto {

// Zeroes the text's bytes, then empties it.
inline void wipe_text(std::string& text) {
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// Zeroes a C string of the libraries (GLib, libcurl) up to its terminating NUL.
inline void wipe_c_text(char* text) {
  if (text != nullptr) ::explicit_bzero(text, ::strlen(text));
}

}  // namespace velto

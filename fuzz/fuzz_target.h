// The seam of the fuzz targets. A target is one file, fuzz/<name>.cpp, that defines the two
// functions below over the public headers of the readers it feeds, and one line of
// fuzz/CMakeLists.txt, `velto_fuzz_target(<name> DEPS <libraries>)`, builds it.
//
// - LLVMFuzzerTestOneInput hands one input to the readers and checks properties of what they
//   give (a round trip, two forms that agree, a path that resolves back), not only that nothing
//   crashes; a broken property stops the program with velto::check_invariant. It keeps no state
//   from one input to the next, and leaves no file and no thread behind.
// - write_seeds gives the target's seed inputs, made with the project's own writers where the
//   project has one, so that the fuzzer starts from well-formed inputs.
//
// Every target is built two ways. The normal build links it with the replay driver
// (replay_main.cpp, any compiler): `fuzz_<name> <file or folder>...` runs each input once, and
// the test command replays the target's committed corpus, fuzz/corpus/<name>/, that way;
// `fuzz_<name> --write-seeds <folder>` writes the seeds. With -DVELTO_FUZZ=ON and clang the
// same file becomes a libFuzzer program (scripts/fuzz.sh).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive-core/base/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace velto::fuzz {

// The seed inputs of one target, each with a short name that says what it holds.
class Seeds {
 public:
  // Saved as "seed-{name}"; `name` is made of letters, digits, "-" and "_".
  void add(std::string name, std::string_view bytes);
  void add(std::string name, ByteView bytes) { add(std::move(name), as_text(bytes)); }

  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& inputs() const {
    return inputs_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> inputs_;
};

// Defined by each target.
void write_seeds(Seeds& seeds);

// The input viewed as text.
inline std::string_view input_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The fields of `text` between `separator`s, at most `count` of them: the last field takes the
// rest of the text, separators included. Missing fields are empty, so the result always holds
// exactly `count` fields.
std::vector<std::string_view> split_fields(std::string_view text, char separator,
                                           std::size_t count);

// A plain reference for the address and label patterns: "*" stands for any run of bytes, every
// other byte for itself, over the whole text (dynamic programming over both texts).
bool reference_wildcard_match(std::string_view pattern, std::string_view text);

// The same fields joined, for the seed writers.
std::string join_fields(const std::vector<std::string>& fields, char separator);

}  // namespace velto::fuzz

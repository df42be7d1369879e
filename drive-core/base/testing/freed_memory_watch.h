// Tests of secrets wiped before their memory is given back: while a watch is armed, every block
// the program frees through operator delete is searched for the watch's marker first.
//
//   FreedMemoryWatch watch("un-secret-assez-long-pour-le-tas");
//   ... code that copies the secret and frees its copies ...
//   EXPECT_EQ(watch.hits(), 0u);
//
// Only memory of operator new and delete is seen (std::string, nlohmann::json, vectors), not
// what C libraries allocate with malloc. The replacement operators live in
// freed_memory_watch.cpp, which a test program lists among its own sources (a library would not
// bring them in). One watch at a time; the hit count is read once the watched code has ended.
#pragma once

#include <cstddef>
#include <string>

namespace velto::testing {

class FreedMemoryWatch {
 public:
  explicit FreedMemoryWatch(std::string marker);
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  ~FreedMemoryWatch();

  // Blocks freed while armed that held the marker.
  [[nodiscard]] std::size_t hits() const;

 private:
  std::string marker_;
};

}  // namespace velto::testing

// The replay driver of the fuzz targets: no mutation, each input once, with whatever compiler
// and sanitizers the build uses.
//   fuzz_<name> <file or folder>...        replays every file given, and every regular file of
//                                          each folder given (not below), in name order
//   fuzz_<name> --write-seeds <folder>     writes the target's seeds into the folder, after
//                                          removing the seeds written before ("seed-*"); the
//                                          inputs kept for faults ("fault-*") stay
// A broken property stops the program (velto::check_invariant), so a replay that returns has
// passed every input.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_target.h"

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

int write_seeds(const fs::path& folder) {
  velto::fuzz::Seeds seeds;
  velto::fuzz::write_seeds(seeds);
  std::error_code ec;
  fs::create_directories(folder, ec);
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().filename().string().starts_with("seed-")) fs::remove(entry.path(), ec);
  }
  for (const auto& [name, bytes] : seeds.inputs()) {
    std::ofstream out(folder / ("seed-" + name), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "écriture de %s impossible\n", (folder / name).c_str());
      return 1;
    }
  }
  std::printf("%zu germes écrits dans %s\n", seeds.inputs().size(), folder.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") return write_seeds(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage : %s <fichier ou dossier>... | --write-seeds <dossier>\n", argv[0]);
    return 2;
  }
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path given = argv[i];
    std::error_code ec;
    if (fs::is_directory(given, ec)) {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(given, ec)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::ranges::sort(files);
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else {
      inputs.push_back(given);
    }
  }
  std::string bytes;
  for (const fs::path& path : inputs) {
    if (!read_file(path, bytes)) {
      std::fprintf(stderr, "lecture de %s impossible\n", path.c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu entrées rejouées\n", inputs.size());
  return inputs.empty() ? 1 : 0;
}

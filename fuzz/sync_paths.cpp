// The sync root's path forms over "{root}\n{relative path}\n{path}". A relative path that
// absolute_path takes gives a path below the root, which relative_path reads back as the same
// relative path (when its names are UTF-8); a relative form that relative_path gives,
// absolute_path takes back to the same place. Neither ever names anything outside the root.
#include "drive-fs/sync_paths.h"

#include <filesystem>
#include <string>

#include "drive-core/base/fatal.h"
#include "drive-core/base/utf8.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace fs = std::filesystem;

namespace {

// `path` lies below `root`, component by component, without any ".." below it.
bool lies_below(const fs::path& root, const fs::path& path) {
  auto at = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  for (; at != path.end(); ++at) {
    if (*at == "..") return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = velto::fuzz::split_fields(velto::fuzz::input_text(data, size), '\n', 3);
  const fs::path root{std::string(fields[0])};
  const std::string_view relative = fields[1];
  const fs::path other{std::string(fields[2])};

  if (const auto absolute = velto::sync::absolute_path(root, relative)) {
    check_invariant(lies_below(root, *absolute), "chemin absolu hors de la racine");
    if (!velto::utf8::first_error(relative)) {
      check_invariant(velto::sync::relative_path(root, *absolute) == relative,
                      "le chemin absolu ne redonne pas le chemin relatif");
    }
  } else {
    check_invariant(
        absolute.error().message() == "Chemin invalide sous la racine : " + std::string(relative),
        "refus de chemin relatif");
  }

  if (const auto form = velto::sync::relative_path(root, other)) {
    check_invariant(!velto::utf8::first_error(*form), "forme relative qui n'est pas UTF-8");
    const auto back = velto::sync::absolute_path(root, *form);
    check_invariant(back.has_value(), "forme relative que absolute_path refuse");
    check_invariant(lies_below(root, *back), "forme relative hors de la racine");
    check_invariant(velto::sync::relative_path(root, *back) == form,
                    "forme relative qui ne se relit pas");
  }
  check_invariant(velto::sync::same_path(other, other), "chemin différent de lui-même");
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::string root = "/home/demo/Velto-Drive";
  const std::pair<std::string, std::string> inputs[] = {
      {"nested", root + "\ndocs\\a.txt\n" + root + "/docs/a.txt"},
      {"root-itself", root + "\n\n" + root + "/"},
      {"dots", root + "\n…\\.hidden\n" + root + "/./docs"},
      {"climb", root + "\n..\\x\n" + root + "/a/../../secret"},
      {"other-case", root + "\ndocs\n/home/demo/velto-drive/docs"},
      {"backslash-in-name", root + "\na\\\\b\n" + root + "/a\\b"},
      {"not-utf8", root + "\n\xff\n" + root + "/\xff"},
      {"relative-root", "Velto-Drive\nx\nVelto-Drive/x"},
      {"slash-root", "/\nx\n/x"},
  };
  for (const auto& [name, text] : inputs) seeds.add(name, text);
}

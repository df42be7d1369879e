// The engine's check of an unchanged in-sync placeholder, the most frequent push of all, on
// 10,000 placeholders of a connected root, side by side with the bare system calls a check
// cannot do without (two lstat and one getxattr of the state, through the mount), its metadata
// read through the mount (as programs do) or through the layer's entry_attributes; and the
// exclusion test of the same paths against the 32 default patterns, side by side with the
// Unicode lower-casing of their components alone.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_checks.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-fs/exclusions.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/sync_control.h"
#include "drive-fs/sync_paths.h"
#include "drive-fs/sync_provider.h"
#include "platform/cloudfiles/sync_root_registry.h"

namespace velto::sync {
namespace {
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;

struct Setup {
  velto::testing::ScratchFolder scratch;
  fs::path root;
  std::shared_ptr<SyncControl> control = new_sync_control();
  std::shared_ptr<SyncProvider> provider;
  std::unique_ptr<cloudfiles::SyncConnection> connection;
  std::vector<fs::path> paths;        // absolute, below the root
  std::vector<std::string> relative;  // the same, relative
};

Setup* g_setup = nullptr;

using bench::must;

// One folder in four has an accented name, as French users' trees do.
std::string folder_name(int d) {
  return d % 4 == 0 ? "Été " + std::to_string(d) : "dossier-" + std::to_string(d);
}

void make_placeholders(Setup& setup) {
  for (int d = 0; d < kFolders; ++d) {
    const std::string folder = folder_name(d);
    must(create_placeholder(setup.root, folder, "00000000-0000-4000-8000-000000000000",
                            state::ItemKind::Folder, 0, 1'700'000'000));
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const std::string name = "fichier-" + std::to_string(f) + ".txt";
      must(create_placeholder(setup.root / folder, name, "11111111-1111-4111-8111-111111111111",
                              state::ItemKind::File, 1000 + f, 1'700'000'000));
      setup.paths.push_back(setup.root / folder / name);
      setup.relative.push_back(folder + "\\" + name);
    }
  }
}

// The metadata read of a check: whether the path exists and is a folder, links followed.
using MetadataRead = std::optional<bool> (*)(const fs::path& path);

// Through the mount, as every program reads it (the kernel keeps the attributes).
std::optional<bool> stat_is_folder(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return S_ISDIR(st.st_mode);
}

// Through the layer, from the backing store.
std::optional<bool> layer_is_folder(const fs::path& path) {
  const auto attributes = cloudfiles::entry_attributes(path);
  if (!attributes) return std::nullopt;
  return attributes->is_folder;
}

// What the engine does with a path whose events settled, up to the point where an in-sync
// placeholder needs nothing: its relative path, its metadata, the exclusion test, the metadata
// again, the placeholder's state. True when nothing is to be done.
bool unchanged_in_sync(const Setup& setup, const fs::path& path, MetadataRead metadata) {
  const auto relative = relative_path(setup.root, path);
  if (!relative || relative->empty()) return false;
  if (!metadata(path)) return false;
  if (match_exclusion(*setup.control, *relative)) return false;
  const auto is_folder = metadata(path);
  if (!is_folder || *is_folder) return false;
  const auto info = placeholder_info(path);
  return info && *info && (*info)->in_sync;
}

void no_op_check(benchmark::State& state, MetadataRead metadata) {
  for (auto _ : state) {
    std::size_t unchanged = 0;
    for (const auto& path : g_setup->paths) {
      unchanged += unchanged_in_sync(*g_setup, path, metadata);
    }
    if (unchanged != g_setup->paths.size()) {
      state.SkipWithError("un fantôme n'a pas été reconnu");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_setup->paths.size()));
}

void BM_NoOpCheck(benchmark::State& state) { no_op_check(state, stat_is_folder); }
void BM_NoOpCheckLayerMetadata(benchmark::State& state) { no_op_check(state, layer_is_folder); }

void BM_NoOpBaselineSyscalls(benchmark::State& state) {
  char value[64];
  for (auto _ : state) {
    for (const auto& path : g_setup->paths) {
      struct stat st {};
      benchmark::DoNotOptimize(::lstat(path.c_str(), &st));
      benchmark::DoNotOptimize(::lstat(path.c_str(), &st));
      benchmark::DoNotOptimize(
          ::getxattr(path.c_str(), "user.cloudfiles.state", value, sizeof value));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_setup->paths.size()));
}

void BM_MatchExclusion(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t excluded = 0;
    for (const auto& relative : g_setup->relative) {
      excluded += match_exclusion(*g_setup->control, relative);
    }
    benchmark::DoNotOptimize(excluded);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_setup->relative.size()));
}

void BM_LowerCaseBaselineIcu(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& relative : g_setup->relative) {
      std::size_t start = 0;
      while (start < relative.size()) {
        const std::size_t end = std::min(relative.find('\\', start), relative.size());
        auto text = icu::UnicodeString::fromUTF8(
            icu::StringPiece(relative.data() + start, static_cast<int32_t>(end - start)));
        text.toLower(icu::Locale::getRoot());
        benchmark::DoNotOptimize(text.length());
        start = end + 1;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * g_setup->relative.size()));
}

BENCHMARK(BM_NoOpCheck)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NoOpCheckLayerMetadata)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NoOpBaselineSyscalls)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MatchExclusion)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LowerCaseBaselineIcu)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace velto::sync

int main(int argc, char** argv) {
  using namespace velto;
  using namespace velto::sync;
  benchmark::Initialize(&argc, argv);
  Setup setup;
  ::setenv("XDG_DATA_HOME", (setup.scratch.path() / "data").c_str(), 1);
  setup.root = setup.scratch.path() / "Velto-Drive";
  cloudfiles::SyncRootRegistration registration;
  registration.id = "Velto-Drive!" + cloudfiles::user_security_id() + "!banc";
  registration.path = setup.root;
  registration.display_name = "Velto-Drive";
  registration.version = "0.2.1";
  must(cloudfiles::register_sync_root(registration));
  auto db = must(state::open_state_db(setup.scratch.file("state.db")));
  setup.provider = new_sync_provider({.root = setup.root,
                                      .drive = nullptr,
                                      .db = std::move(db),
                                      .inbox = make_inbox().sender,
                                      .log_sink = {},
                                      .status_sink = {},
                                      .control = setup.control});
  setup.connection = must(connect_sync_root(setup.root, *setup.provider));
  make_placeholders(setup);
  g_setup = &setup;
  benchmark::RunSpecifiedBenchmarks();
  setup.connection.reset();
  benchmark::Shutdown();
  return 0;
}

// The settings file over any bytes. Settings it reads, written again, read back as themselves,
// in the object form and in the array form alike; what it refuses says why. One input in 32
// (by a hash of its bytes, so a replay takes the same ones) also goes the whole way through the
// file: written as config.json in a scratch folder, load_config gives the same settings, or
// empty settings and a copy "config.json.illisible" holding exactly the bytes it refused.
#include "app/config_file.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/folders.h"
#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace app = velto::app;
namespace fs = std::filesystem;
namespace json = velto::json;

namespace {

// FNV-1a of the input: which inputs take the file path.
bool takes_file_path(std::string_view bytes) {
  std::uint32_t hash = 2166136261u;
  for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return hash >> 27 == 0;  // the high bits: appending a byte changes them all
}

// The settings folder of this process, on memory when the system has it (every refused file
// is copied, and the copy synced): created at the first use, emptied after each input,
// removed at exit.
class ScratchConfig {
 public:
  ScratchConfig() {
    std::string pattern =
        (fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path()).string() +
        "/velto-fuzz-config-XXXXXX";
    check_invariant(::mkdtemp(pattern.data()) != nullptr, "dossier de réglages provisoire");
    folder_ = pattern;
    ::setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
    ::unsetenv("DRIVEVELTO_PROFILE");
  }
  ~ScratchConfig() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  ScratchConfig(const ScratchConfig&) = delete;
  ScratchConfig& operator=(const ScratchConfig&) = delete;

  void empty() const {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder_, ignored)) {
      fs::remove_all(entry.path(), ignored);
    }
  }

 private:
  fs::path folder_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The same settings in the array form: [username, root, exclusions, pause].
std::string array_form(const app::Config& config) {
  json::Value array = json::Value::array();
  array.push_back(config.username ? json::Value(*config.username) : json::Value(nullptr));
  array.push_back(config.root ? json::Value(config.root->native()) : json::Value(nullptr));
  array.push_back(config.exclusions ? json::Value(*config.exclusions) : json::Value(nullptr));
  if (!config.pause) {
    array.push_back(nullptr);
  } else if (config.pause->kind == velto::sync::PauseKind::Manual) {
    array.push_back({{"kind", "manual"}});
  } else {
    array.push_back({{"kind", "until"}, {"until", config.pause->until}});
  }
  return array.dump();
}

void check_file_path(std::string_view bytes, const velto::Result<app::Config>& read) {
  static const ScratchConfig scratch;
  const fs::path path = app::config_path();
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  const app::Config loaded = app::load_config();
  fs::path copy = path;
  copy += ".illisible";
  if (read) {
    check_invariant(loaded == *read, "réglages chargés autrement que lus");
    check_invariant(!fs::exists(copy), "copie d'un fichier de réglages lisible");
  } else {
    check_invariant(loaded == app::Config{}, "réglages chargés d'un fichier refusé");
    check_invariant(read_file(copy) == bytes, "la copie du fichier refusé diffère");
  }
  scratch.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = velto::fuzz::input_text(data, size);
  const auto read = app::deserialize_config(bytes);
  if (read) {
    // Texts inside JSON are UTF-8, so a root read always writes.
    const auto text = app::serialize_config(*read);
    check_invariant(text.has_value(), "réglages lus qui ne s'écrivent pas");
    check_invariant(json::parse_strict(*text).has_value(), "réglages écrits en JSON invalide");
    const auto again = app::deserialize_config(*text);
    check_invariant(again && *again == *read, "les réglages écrits ne se relisent pas");
    const auto as_array = app::deserialize_config(array_form(*read));
    check_invariant(as_array && *as_array == *read, "forme tableau lue autrement");
  } else {
    check_invariant(!read.error().message().empty(), "refus sans cause");
  }
  if (takes_file_path(bytes)) check_file_path(bytes, read);
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  using velto::sync::Pause;
  const std::pair<std::string, app::Config> configs[] = {
      {"empty", {}},
      {"user", {.username = "demo"}},
      {"full",
       {.username = "demo",
        .root = fs::path("/home/demo/Velto-Drive"),
        .exclusions = std::vector<std::string>{"*.tmp"},
        .pause = Pause::until_time(1700000000)}},
      {"manual-pause", {.username = "demo", .pause = Pause::manual()}},
      {"until-zero", {.pause = Pause::until_time(0)}},
      {"until-max", {.pause = Pause::until_time(UINT64_MAX)}},
      {"no-exclusions", {.exclusions = std::vector<std::string>{}}},
      {"many-exclusions",
       {.exclusions = std::vector<std::string>{"*.tmp", "~$*", ".~lock.*#", "Thumbs.db", "*"}}},
      {"quoted-root", {.root = fs::path("C:\\dossier \"x\"")}},
      {"unicode",
       {.username = "zoë", .root = fs::path("/home/zoë/Été ☃"), .exclusions = {{"été*"}}}},
      {"control-text", {.username = std::string("a\x01\nb\t"), .exclusions = {{"\x7f"}}}},
      {"empty-texts", {.username = "", .root = fs::path(""), .exclusions = {{""}}}},
  };
  for (const auto& [name, config] : configs) {
    const auto text = serialize_config(config);
    check_invariant(text.has_value(), "germe de réglages");
    seeds.add(name, *text);
    seeds.add(name + "-array", array_form(config));
  }
  // The tolerated forms and the refusals of the header.
  seeds.add("keys-reordered", R"({"pause":null,"exclusions":["a"],"root":"/r","username":"u"})");
  seeds.add("other-keys", R"({"username":"u","theme":"dark","theme":"light","x":{"y":[1,2]}})");
  seeds.add("array-two", R"(["u","/r"])");
  seeds.add("array-one", R"(["u"])");
  seeds.add("array-five", R"(["u","/r",null,null,1])");
  seeds.add("repeated-key", R"({"username":"a","username":"b"})");
  seeds.add("repeated-kind", R"({"pause":{"kind":"manual","kind":"until","until":1}})");
  seeds.add("repeated-until", R"({"pause":{"kind":"until","until":1,"until":2}})");
  seeds.add("manual-with-until", R"({"pause":{"kind":"manual","until":5}})");
  seeds.add("manual-null-until", R"({"pause":{"kind":"manual","until":null}})");
  seeds.add("until-negative", R"({"pause":{"kind":"until","until":-1}})");
  seeds.add("until-fraction", R"({"pause":{"kind":"until","until":1.5}})");
  seeds.add("until-too-big", R"({"pause":{"kind":"until","until":18446744073709551616}})");
  seeds.add("kind-unknown", R"({"pause":{"kind":"forever"}})");
  seeds.add("exclusions-not-texts", R"({"exclusions":["a",1]})");
  seeds.add("root-number", R"({"root":7})");
  seeds.add("byte-order-mark", "\xEF\xBB\xBF{}");
  seeds.add("trailing-text", "{} x");
  seeds.add("deep", std::string(127, '[') + std::string(127, ']'));
  seeds.add("too-deep", "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}");
  seeds.add("not-utf8", "{\"username\":\"\xff\"}");
  seeds.add("empty-file", "");
  // Inputs that take the file path, one read and one refused: white space added until the hash
  // sends them there.
  const std::pair<std::string, std::string> file_inputs[] = {
      {"file-read", *app::serialize_config({.username = "demo"})},
      {"file-refused", R"({"username":1})"},
  };
  for (auto [name, text] : file_inputs) {
    while (!takes_file_path(text)) text += ' ';
    seeds.add(name, text);
  }
}

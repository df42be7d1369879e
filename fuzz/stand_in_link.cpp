// parse_stand_in_target over any link target: what it accepts is written back to the very same
// text (one spelling per record), within the bounds a link and its components have; and what
// the layer writes for an accepted record reads back as that record.
#include "platform/cloudfiles/stand_in_link.h"

#include <string>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
using velto::cloudfiles::PinState;
using velto::cloudfiles::StandInRecord;

namespace {

constexpr std::string_view kStandIn = "/home/u/.local/share/velto-cloudfiles/roots/k/stand-in";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view target = velto::fuzz::input_text(data, size);
  const auto record = velto::cloudfiles::parse_stand_in_target(target, kStandIn);
  if (!record) return 0;
  check_invariant(target.size() <= velto::cloudfiles::kLongestStandInTarget,
                  "cible de lien trop longue acceptée");
  check_invariant(!record->side_file || record->identity.empty(),
                  "identité à la fois dans la cible et dans un fichier");
  const auto written = velto::cloudfiles::format_stand_in_target(kStandIn, *record);
  check_invariant(written && *written == target, "cible de lien réécrite autrement");
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::string base(kStandIn);
  StandInRecord record{.in_sync = true,
                       .pin = PinState::Pinned,
                       .size = 1'234'567,
                       .mode = 0644,
                       .write_time_ns = 1'700'000'000'123'456'789,
                       .identity = velto::to_bytes("{\"id\":\"a1\"}"),
                       .side_file = std::nullopt};
  const auto add = [&](std::string name, const StandInRecord& r) {
    seeds.add(std::move(name), *velto::cloudfiles::format_stand_in_target(kStandIn, r));
  };
  add("inline", record);
  StandInRecord long_identity = record;
  long_identity.identity.assign(700, std::uint8_t{0xa5});
  add("identity-in-pieces", long_identity);
  StandInRecord side = record;
  side.identity.clear();
  side.side_file = "0123456789abcdef0123456789abcdef";
  side.in_sync = false;
  add("side-file", side);
  StandInRecord before_1970 = record;
  before_1970.identity.clear();
  before_1970.write_time_ns = -86'400'000'000'000;
  add("no-identity-before-1970", before_1970);
  seeds.add("leading-zero", base + "/v1.s.0.0012.644.0");
  seeds.add("mode-not-octal", base + "/v1.s.0.12.648.0");
  seeds.add("other-folder", "/tmp/stand-in/v1.s.0.12.644.0");
  seeds.add("users-link", "../documents/rapport.pdf");
  seeds.add("empty", "");
}

// parse_state_attribute over any attribute value, against a plain reading of the format
// written out byte by byte: which values are a state, the flags as the layer understands them
// (a plain entry is hydrated, only a dehydrated placeholder is fetching), the record and where
// the identity is.
#include "platform/cloudfiles/state_attribute.h"

#include <optional>
#include <string>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
using velto::cloudfiles::PinState;
using velto::cloudfiles::StateAttribute;

namespace {

std::optional<StateAttribute> reference(std::string_view raw) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(raw[i]); };
  const bool first = raw.size() >= 4 && byte(0) == 1;
  const bool second = raw.size() >= 20 && byte(0) == 2;
  if (!first && !second) return std::nullopt;
  StateAttribute state;
  state.format = byte(0);
  state.placeholder = (byte(1) & 1) != 0;
  state.in_sync = (byte(1) & 2) != 0;
  state.hydrated = !state.placeholder || (byte(1) & 4) != 0;
  state.fetching = !state.hydrated && (byte(1) & 8) != 0;
  state.pin = byte(2) <= 4 ? static_cast<PinState>(byte(2)) : PinState::Unspecified;
  std::string_view identity = raw.substr(4);
  if (second) {
    StateAttribute::Record record;
    for (std::size_t i = 0; i < 8; ++i) record.content[i] = byte(4 + i);
    for (std::size_t i = 0; i < 8; ++i) {
      record.written_at_ns |= std::uint64_t{byte(12 + i)} << (8 * i);
    }
    state.record = record;
    identity = raw.substr(20);
  }
  if (identity.starts_with('i')) {
    const auto bytes = velto::as_bytes(identity.substr(1));
    state.identity.assign(bytes.begin(), bytes.end());
  } else if (identity.starts_with('r') && identity.size() == 33 &&
             identity.substr(1).find_first_not_of("0123456789abcdef") == std::string_view::npos) {
    state.side_file = std::string(identity.substr(1));
  }
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto state = velto::cloudfiles::parse_state_attribute(velto::ByteView(data, size));
  check_invariant(state == reference(velto::fuzz::input_text(data, size)),
                  "attribut d'état lu autrement que sa référence");
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::string record("\x11\x22\x33\x44\x55\x66\x77\x88\x00\x10\x20\x30\x40\x50\x60\x70", 16);
  const std::string side = "0123456789abcdef0123456789abcdef";
  // Dehydrated placeholder in sync, pinned, with its identity in the attribute.
  seeds.add("inline", std::string("\x02\x03\x01\x00", 4) + record + "i{id}");
  // Fetching, its identity in a side file.
  seeds.add("side-file", std::string("\x02\x09\x00\x00", 4) + record + "r" + side);
  seeds.add("side-file-upper-case",
            std::string("\x02\x09\x00\x00", 4) + record + "r" + "0123456789ABCDEF0123456789ABCDEF");
  seeds.add("side-file-short", std::string("\x02\x09\x00\x00", 4) + record + "r" + side.substr(1));
  seeds.add("format-1", std::string("\x01\x07\x04\x00", 4) + "i{id}");
  seeds.add("format-2-cut", std::string("\x02\x01\x00\x00", 4) + record.substr(0, 15));
  seeds.add("plain-fetching", std::string("\x02\x08\x09\x00", 4) + record);
  seeds.add("other-format", std::string("\x03\x01\x00\x00", 4) + record);
  seeds.add("empty", "");
}

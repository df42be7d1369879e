// identity_item_id over any identity bytes, against a reference scan: the item id is the
// earliest run of 36 bytes that is a canonical UUID text, which parse_uuid then reads.
#include <optional>
#include <string>

#include "drive-core/base/fatal.h"
#include "drive-core/crypto/uuid.h"
#include "drive-fs/placeholders.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;

namespace {

std::optional<std::string> reference_item_id(std::string_view bytes) {
  constexpr std::string_view hex = "0123456789abcdefABCDEF";
  // Written as an addition because size() - 36 would wrap around for a shorter text. Under 36
  // bytes the loop never runs and there is no id.
  for (std::size_t start = 0; start + 36 <= bytes.size(); ++start) {
    const std::string_view run = bytes.substr(start, 36);
    bool uuid = true;
    for (std::size_t i = 0; i < 36 && uuid; ++i) {
      // The dashes separate groups of 8, 4, 4, 4 and 12 digits; the other 32 places take hex
      // digits of either case.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      uuid = dash ? run[i] == '-' : hex.find(run[i]) != std::string_view::npos;
    }
    if (uuid) return std::string(run);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = velto::fuzz::input_text(data, size);
  const auto id = velto::sync::identity_item_id(velto::ByteView(data, size));
  check_invariant(id == reference_item_id(bytes), "identité lue autrement que sa référence");
  if (id) check_invariant(velto::crypto::parse_uuid(*id).has_value(), "identité sans UUID");
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::string id = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  seeds.add("id", id);
  seeds.add("upper-case", "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0");
  // The length 3 is given because the literal starts with a NUL, which would otherwise end it at
  // once.
  seeds.add("behind-bytes", std::string("\x00\xff{", 3) + id + "}");
  // Runs fit at offsets 0 and 36; the first must win.
  seeds.add("two-ids", "1e2d3c4b-5a49-4788-8796-a5b4c3d2e1f0" + id);
  seeds.add("one-short", id.substr(1));
  // The first dash sits at index 9, so index 8 holds "4" and the run fails.
  seeds.add("hyphen-misplaced", "0f1e2d3c4-b5a-4978-8796-a5b4c3d2e1f0");
  seeds.add("empty", "");
}

// parse_cloud_only_records over any bytes: what it accepts is written back to the very same
// bytes (the format has one spelling per list of records), and every record it gives holds a
// path, an attribute within bounds and times with valid nanoseconds.
#include "platform/cloudfiles/cloud_only_record.h"

#include <string>
#include <vector>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
using velto::cloudfiles::CloudOnlyRecord;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = velto::fuzz::input_text(data, size);
  const auto records = velto::cloudfiles::parse_cloud_only_records(bytes);
  if (!records) return 0;
  // The comparison is with the input itself, not with a second parse, so bytes left unread at the
  // end or a second spelling of a value would show up here.
  check_invariant(velto::cloudfiles::format_cloud_only_records(*records) == bytes,
                  "liste de fichiers cloud réécrite autrement");
  for (const auto& record : *records) {
    check_invariant(!record.path.empty(), "fichier cloud sans chemin");
    check_invariant(record.attribute.size() <= velto::cloudfiles::kLongestCloudOnlyAttribute,
                    "attribut de fichier cloud trop long");
    // tv_nsec is signed, so both ends need a test; 999'999'999 is the last value allowed, and the
    // "two" seed holds it.
    check_invariant(record.write_time.tv_nsec >= 0 && record.write_time.tv_nsec < 1'000'000'000 &&
                        record.access_time.tv_nsec >= 0 &&
                        record.access_time.tv_nsec < 1'000'000'000,
                    "date de fichier cloud invalide");
  }
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  // The length is given because the text holds zero bytes, at which a plain literal would stop: 4
  // + 16 + 5 = 25.
  const std::string attribute(
      "\x02\x01\x00\x00"
      "0123456789abcdef"
      "i{id}",
      25);
  const CloudOnlyRecord top{
      "rapport.pdf", attribute, 1'234'567, 0644, {1'700'000'000, 123'456'789}, {1'700'000'100, 0}};
  const CloudOnlyRecord nested{"d1/d2/été 2024.txt", attribute, 0, 0600, {0, 0}, {0, 999'999'999}};
  const std::vector<CloudOnlyRecord> both = {top, nested};
  const std::string two = velto::cloudfiles::format_cloud_only_records(both);
  seeds.add("two", two);
  seeds.add("none", velto::cloudfiles::format_cloud_only_records({}));
  seeds.add("cut-short", two.substr(0, two.size() - 3));
  CloudOnlyRecord late = top;
  // One more than the largest valid value, with the rest of the record unchanged.
  late.write_time.tv_nsec = 1'000'000'000;
  seeds.add("nanoseconds-too-large",
            velto::cloudfiles::format_cloud_only_records(std::vector{late}));
  CloudOnlyRecord nameless = top;
  nameless.path.clear();
  seeds.add("empty-path", velto::cloudfiles::format_cloud_only_records(std::vector{nameless}));
  // The literal is split before "a" because \x00a would be read as one hexadecimal escape. The
  // length, 4 + 4 + 1 = 9, keeps the zero bytes.
  seeds.add("path-longer-than-file", std::string("VCO1\xff\xff\x00\x00"
                                                 "a",
                                                 9));
  // The bytes after the first four are those of the "two" seed, so the rest of the list stays well
  // formed.
  seeds.add("other-magic", "VCO2" + two.substr(4));
  seeds.add("empty", "");
}

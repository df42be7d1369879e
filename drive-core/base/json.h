// Reading JSON as the system's records need it, on top of nlohmann::json.
//
// nlohmann's own parser keeps the last of two members with the same name and silently skips a
// UTF-8 byte-order mark; the readers here refuse both where a record is read from text. Error
// texts are the reader's own descriptions, in French, naming the member or the expected type.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "drive-core/base/error.h"

namespace velto::json {

using Value = nlohmann::json;

// Arrays and objects nested deeper than this are refused by both parsers: copying, comparing or
// writing a value recurses once per level, so a document from outside must not be able to
// exhaust the stack. The records of the system nest a few levels at most.
inline constexpr int kMaxNesting = 128;

// Parses exactly one JSON document (white space around it allowed). A byte-order mark is not
// white space and is refused. A member that occurs twice in one object is refused, at any depth.
[[nodiscard]] Result<Value> parse_strict(std::string_view text);

// Parses exactly one JSON document into a generic value: as parse_strict, except that of two
// members with the same name the later one is kept.
[[nodiscard]] Result<Value> parse_value(std::string_view text);

// One step from a document's top towards a value inside it: a member's name, or an index into
// an array.
using PathStep = std::variant<std::string, std::size_t>;
using ValuePath = std::vector<PathStep>;

// How deep a document may nest and which repeated members refuse it, for formats whose rules
// differ from the two readers above.
struct ParseRules {
  // Levels of arrays and objects allowed, the top-level value counting as the first; one more
  // level is refused. At most kMaxNesting.
  int max_levels = kMaxNesting;
  // Whether a member named `key` that occurs a second time in the object at `path` (the steps
  // from the top to that object; empty for the top-level object) refuses the document. A repeat
  // it does not refuse keeps the later member, as does every repeat when it is empty.
  std::function<bool(const ValuePath& path, std::string_view key)> refuse_repeat;
};

// Parses exactly one JSON document into a generic value under `rules`; otherwise as
// parse_value (white space around it allowed, a byte-order mark refused).
[[nodiscard]] Result<Value> parse_value(std::string_view text, const ParseRules& rules);

// How a member of a record may be missing.
enum class Presence {
  Required,          // must be there in both forms
  Optional,          // object form: may be absent; array form: the array may end before it
  OptionalInObject,  // object form: may be absent; array form: must be there (null allowed)
};

struct FieldSpec {
  std::string_view name;
  Presence presence = Presence::Required;
};

// Reads a record given as an object (members in any order, unknown members skipped) or as an
// array (the members' values in declared order). Returns one pointer per field, in declared
// order, null for a member that is absent; the pointers point into `value`.
[[nodiscard]] Result<std::vector<const Value*>> record_fields(const Value& value,
                                                              std::string_view record,
                                                              std::span<const FieldSpec> fields);

// Member conversions. `member` names the member in the error text. A null pointer means the
// member is absent: the required forms fail with "membre manquant", the optional ones give none.
[[nodiscard]] Result<std::string> to_text(const Value* v, std::string_view member);
[[nodiscard]] Result<std::optional<std::string>> to_optional_text(const Value* v,
                                                                  std::string_view member);
[[nodiscard]] Result<std::uint64_t> to_u64(const Value* v, std::string_view member);
[[nodiscard]] Result<std::uint32_t> to_u32(const Value* v, std::string_view member);
// Absent or null give none.
[[nodiscard]] Result<std::optional<std::uint64_t>> to_optional_u64(const Value* v,
                                                                   std::string_view member);

// Fails unless `v` is an array ("type invalide pour « {member} » : …, un tableau attendu").
[[nodiscard]] Result<void> check_array(const Value& v, std::string_view member);
// An array read element by element with `read` (from `const Value&` to a `Result`); the first
// element that fails fails the list.
template <class Read>
[[nodiscard]] auto to_list(const Value& v, std::string_view member, Read&& read)
    -> Result<std::vector<typename std::invoke_result_t<Read&, const Value&>::value_type>> {
  VELTO_TRY(check_array(v, member));
  std::vector<typename std::invoke_result_t<Read&, const Value&>::value_type> out;
  out.reserve(v.size());
  for (const Value& element : v) out.push_back(VELTO_TRY(read(element)));
  return out;
}

// A short description of a value's type for error texts ("chaîne", "null", "nombre 5.0", ...).
std::string describe(const Value& v);

// Lookups in a generic value that count a member as usable only when it has the right type:
// absent members, members of something that is not an object, and values of another type all
// give none. Integers must be non-negative and written without fraction or exponent.
const Value* member(const Value& object, std::string_view name);
std::optional<std::string> text_member(const Value& object, std::string_view name);
std::optional<std::uint64_t> u64_member(const Value& object, std::string_view name);
std::optional<bool> bool_member(const Value& object, std::string_view name);

}  // namespace velto::json

/*
 * Reads JSON text into generic values and turns those values into typed members. The three public
 * readers share one parse routine, which watches nlohmann's events to limit nesting and to spot
 * repeated names before the later member silently replaces the earlier one. Records then go
 * through record_fields, whose pointers feed the to_ conversions; these fail with a text, while
 * the _member lookups give none on any mismatch.
 */
#include "drive-core/base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <set>

namespace velto::json {
namespace {

bool starts_with_bom(std::string_view text) { return text.starts_with("\xEF\xBB\xBF"); }

// nlohmann's messages start with "[json.exception.parse_error.101] parse error at line 1,
// column 3: ..."; keep the part that describes the fault and its position.
std::string parse_error_text(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  // The prefix is cut only when both the opening and the closing bracket are found; any other text
  // is kept whole.
  if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
    what.remove_prefix(close + 2);
  }
  return fmt::format("JSON illisible : {}", what);
}

// Thrown from the parser's callback to end the reading of a document nested too deeply.
struct TooDeep {};

// KeepLater skips the name check, RefuseAll checks every object without asking the rule, and
// AsRulesSay asks refuse_repeat for each member name.
enum class Repeats { KeepLater, RefuseAll, AsRulesSay };

// One open array or object while a document is read.
struct OpenContainer {
  bool is_array = false;
  PathStep step;               // how it was reached from its parent (unused for the top)
  std::size_t next_index = 0;  // arrays: the index of the next element
  std::string last_key;        // objects: the name of the member being read
  // A name enters only once it is known to be refusable, so a repeat the rule tolerates leaves no
  // trace here.
  std::set<std::string, std::less<>> refusable_keys;  // objects: names a repeat would refuse
};

// Drives nlohmann's parser with a callback that mirrors the open containers in a stack. Limits and
// repeats are judged from that stack, while the parser builds the value by itself.
Result<Value> parse(std::string_view text, const ParseRules& rules, Repeats repeats) {
  if (starts_with_bom(text)) {
    return fail("JSON illisible : marque d'ordre des octets en tête du texte");
  }
  // Callers can lower the limit but not raise it: rules asking for 500 levels still get 128.
  const int max_levels = std::min(rules.max_levels, kMaxNesting);
  // Paths matter only to a rule, so the other two modes spare the copying of names and steps.
  const bool track_paths = repeats == Repeats::AsRulesSay && rules.refuse_repeat;
  std::vector<OpenContainer> open;
  std::optional<std::string> duplicate;

  auto path_of_innermost = [&] {
    ValuePath path;
    // Starts at 1 because the top-level container has no step. Inside the inner object of
    // {"a":[{"b":1}]} the stack holds three containers and the path is "a", 0.
    for (std::size_t i = 1; i < open.size(); ++i) path.push_back(open[i].step);
    return path;
  };
  // A value of the innermost array ended: the next one has the next index.
  auto element_done = [&] {
    if (!open.empty() && open.back().is_array) ++open.back().next_index;
  };
  auto start = [&](bool is_array) {
    OpenContainer container;
    container.is_array = is_array;
    // Read before the push, while the back of the stack is still the parent.
    if (track_paths && !open.empty()) {
      if (open.back().is_array) {
        container.step = open.back().next_index;
      } else {
        container.step = open.back().last_key;
      }
    }
    open.push_back(std::move(container));
  };
  auto end = [&] {
    if (!open.empty()) open.pop_back();
    // The container just closed was itself an element if its parent is an array. In [[1],{}] the
    // inner array has step 0, and closing it moves the outer index to 1, the step of the object.
    element_done();
  };

  auto callback = [&](int depth, nlohmann::json::parse_event_t event, Value& parsed) {
    using Event = nlohmann::json::parse_event_t;
    // `depth` counts the containers already open around the one that starts.
    if ((event == Event::object_start || event == Event::array_start) && depth >= max_levels) {
      throw TooDeep{};
    }
    switch (event) {
      case Event::object_start:
        start(false);
        break;
      case Event::array_start:
        start(true);
        break;
      case Event::object_end:
      case Event::array_end:
        end();
        break;
      case Event::value:
        element_done();
        break;
      case Event::key: {
        // After the first duplicate the outcome is settled, so later names are no longer examined
        // and the error names the first one found.
        if (open.empty() || duplicate || repeats == Repeats::KeepLater) break;
        OpenContainer& object = open.back();
        const auto& key = parsed.get_ref<const std::string&>();
        // Stored before any value of this member starts, because a container opened next takes it
        // as its step.
        if (track_paths) object.last_key = key;
        const bool refusable =
            repeats == Repeats::RefuseAll || rules.refuse_repeat(path_of_innermost(), key);
        // The insertion doubles as the test: in {"a":1,"a":2} the first "a" goes in, the second is
        // already there and becomes the duplicate.
        if (refusable && !object.refusable_keys.insert(key).second) duplicate = key;
        break;
      }
    }
    // Returning true keeps every value; false would make nlohmann discard it.
    return true;
  };
  try {
    Value value = Value::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                               /*ignore_comments=*/false);
    // Checked only after the whole text was read, so a syntax error or excessive nesting further
    // on is reported in place of the duplicate.
    if (duplicate) return fail(fmt::format("JSON illisible : membre « {} » en double", *duplicate));
    return value;
  } catch (const nlohmann::json::exception& e) {
    return fail(parse_error_text(e));
  } catch (const TooDeep&) {
    return fail(fmt::format("JSON illisible : plus de {} niveaux d'imbrication", max_levels));
  }
}

}  // namespace

Result<Value> parse_strict(std::string_view text) {
  return parse(text, ParseRules{}, Repeats::RefuseAll);
}
Result<Value> parse_value(std::string_view text) {
  return parse(text, ParseRules{}, Repeats::KeepLater);
}
Result<Value> parse_value(std::string_view text, const ParseRules& rules) {
  // An empty function cannot be called, so rules without one fall back to keeping the later
  // member.
  return parse(text, rules, rules.refuse_repeat ? Repeats::AsRulesSay : Repeats::KeepLater);
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "booléen true" : "booléen false";
    case Value::value_t::string:
      return "chaîne";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      // dump writes the number as JSON, so a float such as 5.0 keeps its fraction and the reader
      // sees why it was no integer.
      return fmt::format("nombre {}", v.dump());
    case Value::value_t::array:
      return "tableau";
    case Value::value_t::object:
      return "objet";
    default:
      return "valeur";
  }
}

// A member that is present but null gives a pointer to a null value, not a null pointer; the
// conversions decide what null means.
Result<std::vector<const Value*>> record_fields(const Value& value, std::string_view record,
                                                std::span<const FieldSpec> fields) {
  std::vector<const Value*> out(fields.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = value.find(fields[i].name);
      if (it != value.end()) {
        out[i] = &*it;
      } else if (fields[i].presence == Presence::Required) {
        return fail(fmt::format("membre manquant « {} »", fields[i].name));
      }
    }
    return out;
  }
  if (value.is_array()) {
    // The array may stop early only before members that are optional in both forms.
    const std::size_t n = value.size();
    auto optional = [](const FieldSpec& f) { return f.presence == Presence::Optional; };
    // The size test must come first, as subspan may not start past the end. With three fields and
    // two elements, the third must be Optional; OptionalInObject is refused here.
    if (n > fields.size() || !std::ranges::all_of(fields.subspan(n), optional)) {
      return fail(fmt::format("longueur invalide : {} éléments, {} attendus pour {}", n,
                              fields.size(), record));
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = &value[i];
    return out;
  }
  return fail(fmt::format("type invalide : {}, {} attendu", describe(value), record));
}

namespace {

std::unexpected<Error> missing(std::string_view member) {
  return fail(fmt::format("membre manquant « {} »", member));
}

std::unexpected<Error> wrong_type(const Value& v, std::string_view member,
                                  std::string_view expected) {
  return fail(
      fmt::format("type invalide pour « {} » : {}, {} attendu", member, describe(v), expected));
}

}  // namespace

Result<void> check_array(const Value& v, std::string_view member) {
  if (!v.is_array()) return wrong_type(v, member, "un tableau");
  return {};
}

Result<std::string> to_text(const Value* v, std::string_view member) {
  if (!v) return missing(member);
  if (!v->is_string()) return wrong_type(*v, member, "une chaîne");
  return v->get<std::string>();
}

Result<std::optional<std::string>> to_optional_text(const Value* v, std::string_view member) {
  // Absent and null both become an empty optional, which still counts as success.
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return wrong_type(*v, member, "une chaîne ou null");
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::uint64_t> to_u64(const Value* v, std::string_view member) {
  if (!v) return missing(member);
  // nlohmann reads "0" as unsigned, "-0" and negative numbers as signed, and fractions,
  // exponents and numbers beyond 2^64 - 1 as floating point: only the unsigned kind qualifies.
  if (!v->is_number_unsigned()) return wrong_type(*v, member, "un entier non signé de 64 bits");
  return v->get<std::uint64_t>();
}

Result<std::uint32_t> to_u32(const Value* v, std::string_view member) {
  if (!v) return missing(member);
  if (!v->is_number_unsigned()) return wrong_type(*v, member, "un entier non signé de 32 bits");
  auto n = v->get<std::uint64_t>();
  // Read at 64 bits first so that nothing is cut off: 4294967295 passes, while 4294967296 fails
  // with its value in the text instead of wrapping to 0.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format(
        "valeur invalide pour « {} » : {}, un entier non signé de 32 bits attendu", member, n));
  }
  return static_cast<std::uint32_t>(n);
}

Result<std::optional<std::uint64_t>> to_optional_u64(const Value* v, std::string_view member) {
  // Null has to be caught before to_u64, which would refuse it as a wrong type.
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  auto n = VELTO_TRY(to_u64(v, member));
  return std::optional<std::uint64_t>(n);
}

const Value* member(const Value& object, std::string_view name) {
  // find on a value that is not an object would throw nothing useful to a lookup, so the type is
  // settled first and yields null.
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Value& object, std::string_view name) {
  const Value* v = member(object, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> u64_member(const Value& object, std::string_view name) {
  const Value* v = member(object, name);
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<bool> bool_member(const Value& object, std::string_view name) {
  const Value* v = member(object, name);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

}  // namespace velto::json

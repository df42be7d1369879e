#include "drive-core/crypto/canonical_json.h"

#include <fmt/format.h>

#include <iterator>

namespace velto::crypto {
namespace {

void append_value(std::string& out, const json::Value& value);

void append_member(std::string& out, std::string_view key, const json::Value& value) {
  append_canonical_string(out, key);
  out += ':';
  append_value(out, value);
}

void append_value(std::string& out, const json::Value& value) {
  using Type = json::Value::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      break;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      break;
    case Type::number_integer:
      out += fmt::format_int(value.get<std::int64_t>()).str();
      break;
    case Type::number_unsigned:
      out += fmt::format_int(value.get<std::uint64_t>()).str();
      break;
    case Type::string:
      append_canonical_string(out, value.get_ref<const std::string&>());
      break;
    case Type::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
      }
      out += ']';
      break;
    }
    case Type::object: {
      // The object's members are held in a std::map keyed by std::string, whose order is that
      // of char_traits<char>::lt: the order of the bytes taken as unsigned char, which is the
      // byte-wise order of the names' UTF-8 (a name that is a prefix of another first).
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.get_ref<const json::Value::object_t&>()) {
        if (!first) out += ',';
        first = false;
        append_member(out, key, member);
      }
      out += '}';
      break;
    }
    default:
      // Fractions (which no signed record holds) as nlohmann writes them.
      out += value.dump();
      break;
  }
}

}  // namespace

void append_canonical_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t clean_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, clean_from, i - clean_from);
    clean_from = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        break;
    }
  }
  out.append(text, clean_from, text.size() - clean_from);
  out += '"';
}

std::string canonical_json(const json::Value& value) {
  std::string out;
  append_value(out, value);
  return out;
}

std::string canonical_member(std::string_view key, const json::Value& value) {
  std::string out;
  append_member(out, key, value);
  return out;
}

}  // namespace velto::crypto

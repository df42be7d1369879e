/*
 * Turns the server's account record into an AccountView and writes that view as one compact JSON
 * object. Missing parts do not stop the reading: an absent object reads as null, so its members
 * come out as zero or unset, and unset fields are written as null.
 */
#include "app/account_view.h"

#include <algorithm>

#include "json_writer.h"
#include "record_writers.h"

namespace velto::app {
namespace {

// Has static storage because object_member returns a reference to it.
const json::Value kNull;

const json::Value& object_member(const json::Value& object, std::string_view name) {
  const json::Value* found = json::member(object, name);
  return found ? *found : kNull;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The colour must be # and six hex digits: "#1a2B3c" passes, "#fff" gives none. The size is tested
// first, so the index and the range below stay inside the text.
std::optional<std::string> colour_of(const json::Value& theme) {
  auto colour = json::text_member(theme, "color");
  if (!colour || colour->size() != 7 || (*colour)[0] != '#' ||
      !std::all_of(colour->begin() + 1, colour->end(), is_hex_digit)) {
    return std::nullopt;
  }
  return colour;
}

}  // namespace

AccountView account_from_me(const json::Value& me) {
  const json::Value& usage = object_member(me, "usage");
  const json::Value& plan = object_member(me, "plan");
  const json::Value& theme = object_member(me, "theme");
  AccountView view;
  view.used_bytes = json::u64_member(usage, "used_bytes").value_or(0);
  view.file_count = json::u64_member(usage, "file_count").value_or(0);
  // Unlike the counts above, a missing limit stays unset, so an unknown limit is not taken for a
  // limit of 0.
  view.max_bytes = json::u64_member(plan, "max_bytes");
  view.max_files = json::u64_member(plan, "max_files");
  view.plan = json::text_member(plan, "name");
  view.brand_name = json::text_member(object_member(me, "brand"), "name");
  if (!view.brand_name) {
    view.brand_name = json::text_member(object_member(theme, "brand"), "name");
  }
  view.color = colour_of(theme);
  return view;
}

void write_account_view(std::string& out, const AccountView& view) {
  out += "{\"used_bytes\":";
  json_out::u64(out, view.used_bytes);
  out += ",\"file_count\":";
  json_out::u64(out, view.file_count);
  out += ",\"max_bytes\":";
  json_out::optional_u64(out, view.max_bytes);
  out += ",\"max_files\":";
  json_out::optional_u64(out, view.max_files);
  out += ",\"plan\":";
  json_out::optional_string(out, view.plan);
  out += ",\"brand_name\":";
  json_out::optional_string(out, view.brand_name);
  out += ",\"color\":";
  json_out::optional_string(out, view.color);
  out += '}';
}

std::string serialize_account_view(const AccountView& view) {
  std::string out;
  write_account_view(out, view);
  return out;
}

}  // namespace velto::app

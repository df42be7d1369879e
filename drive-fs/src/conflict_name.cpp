/*
 * Builds a conflict copy's name by putting a label with the computer's name and the local time
 * between stem and extension. Both `conflict_copy_name` overloads end in
 * `numbered_conflict_copy_name` with attempt 1. Nothing is cached: the environment, then if needed
 * the hostname file, is read again for each name.
 */
#include "drive-fs/conflict_name.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>

#include "conflict_numbering.h"
#include "drive-core/base/utf8.h"

namespace velto::sync {
namespace {

std::optional<std::string> environment_text(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not UTF-8 counts as unset, so `computer_name` goes on to its next source.
  if (value == nullptr || utf8::first_error(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> host_file_name() {
  std::ifstream file("/etc/hostname", std::ios::binary);
  if (!file) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Trims the file's usual final newline, which would otherwise end up inside the file name; a
  // blank file gives none.
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  text = text.substr(first, last - first + 1);
  if (utf8::first_error(text)) return std::nullopt;
  return text;
}

std::string local_date(std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[64];
  // Names made within one minute are equal, so only the attempt number tells them apart.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %Hh%M", &local);
  return std::string(text, length);
}

}  // namespace

std::string computer_name() {
  std::string name = environment_text("COMPUTERNAME")
                         .or_else([] { return environment_text("HOSTNAME"); })
                         .or_else(host_file_name)
                         .value_or("ordinateur");
  // The name goes inside a file name: it must not add a folder level nor end the name.
  for (char& c : name) {
    // These are single ASCII bytes, so replacing them cannot split a multi-byte UTF-8 character.
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return name;
}

namespace detail {

std::string numbered_conflict_copy_name(std::string_view name,
                                        std::chrono::system_clock::time_point now, int attempt) {
  const std::string label = fmt::format("conflit {} {}", computer_name(), local_date(now));
  const std::string number = attempt > 1 ? fmt::format(" ({})", attempt) : std::string();
  const auto dot = name.rfind('.');
  // Only the last dot counts: "a.tar.gz" becomes "a.tar (conflit …).gz". A leading dot starts no
  // extension, so ".bashrc" becomes ".bashrc (conflit …)".
  if (dot != std::string_view::npos && dot != 0) {
    return fmt::format("{} ({}){}.{}", name.substr(0, dot), label, number, name.substr(dot + 1));
  }
  return fmt::format("{} ({}){}", name, label, number);
}

}  // namespace detail

std::string conflict_copy_name(std::string_view name, std::chrono::system_clock::time_point now) {
  return detail::numbered_conflict_copy_name(name, now, 1);
}

std::string conflict_copy_name(std::string_view name) {
  return conflict_copy_name(name, std::chrono::system_clock::now());
}

}  // namespace velto::sync

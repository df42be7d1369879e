/*
 * Maps a file name to a MIME type by its extension alone, without opening the file. The text after
 * the last dot is checked as UTF-8, lower-cased and looked up in a constant table. A name with no
 * usable extension, or one the table lacks, gets kDefaultMimeType, so the caller needs no separate
 * failure path.
 */
#include "drive-fs/mime_types.h"

#include <algorithm>
#include <array>
#include <string>

#include "drive-core/base/utf8.h"
#include "lower_case.h"

namespace velto::sync {
namespace {

// Both views point at string literals, which live as long as the program, so a type can be handed
// out without a copy.
struct MimeEntry {
  // The lookup lower-cases the name's extension but not this field, so an entry with a capital
  // letter would never match. The leading dot is left out too.
  std::string_view extension;  // lower-case
  std::string_view type;
};

// Common office, PDF, image, audio, video, text and archive formats. An extension may be listed
// more than once: its first line is the one used.
constexpr MimeEntry kMimeTypes[] = {
    // Documents
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"dot", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"pptm", "application/vnd.ms-powerpoint.presentation.macroEnabled.12"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"rtf", "application/rtf"},
    {"epub", "application/epub+zip"},
    {"pages", "application/vnd.apple.pages"},
    {"numbers", "application/vnd.apple.numbers"},
    {"key", "application/vnd.apple.keynote"},
    // Text
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"ics", "text/calendar"},
    {"vcf", "text/vcard"},
    {"srt", "application/x-subrip"},
    {"vtt", "text/vtt"},
    // Images
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"webp", "image/webp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"ico", "image/vnd.microsoft.icon"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"raw", "image/x-raw"},
    {"cr2", "image/x-canon-cr2"},
    {"nef", "image/x-nikon-nef"},
    {"dng", "image/x-adobe-dng"},
    // Audio
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/opus"},
    {"wma", "audio/x-ms-wma"},
    {"aiff", "audio/aiff"},
    {"aif", "audio/aiff"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    // Video
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"wmv", "video/x-ms-wmv"},
    {"mpg", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"3gp", "video/3gpp"},
    {"ogv", "video/ogg"},
    {"flv", "video/x-flv"},
    // Archives
    {"zip", "application/zip"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"bz2", "application/x-bzip2"},
    {"xz", "application/x-xz"},
    {"zst", "application/zstd"},
    {"iso", "application/x-iso9660-image"},
    {"dmg", "application/x-apple-diskimage"},
    {"jar", "application/java-archive"},
};

}  // namespace

// The last dot decides: "backup.tar.gz" is looked up as "gz" and gives application/gzip, and the
// "tar" part plays no role.
std::string_view mime_type_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // A dot at position 0 marks a hidden file rather than an extension, so ".pdf" gets the default
  // type. This holds for a bare name only: in "docs/.pdf" the dot is at 5 and the result is
  // application/pdf.
  if (dot == std::string_view::npos || dot == 0) return kDefaultMimeType;
  // A name that ends in a dot is valid here: dot + 1 then equals the size, which substr accepts,
  // and the empty extension matches no entry.
  const std::string_view extension = name.substr(dot + 1);
  // Lower-casing would replace invalid bytes with replacement characters, so malformed text is
  // turned away before it is changed.
  if (utf8::first_error(extension)) return kDefaultMimeType;
  // This string must stay a named local, because the search below compares against a view into it.
  const std::string lowered = detail::lower_utf8(extension);
  // A linear scan that stops at the first match, which is why the earlier of two equal extensions
  // wins and the table needs no sorting. For "Photo.JPG" the key is "jpg" and the entry found
  // holds image/jpeg.
  const auto* found =
      std::ranges::find(kMimeTypes, std::string_view(lowered), &MimeEntry::extension);
  // The end pointer means no match and must not be dereferenced. The returned type refers to the
  // table and not to the local string, so it stays valid after the return.
  return found == std::end(kMimeTypes) ? kDefaultMimeType : found->type;
}

}  // namespace velto::sync

/*
 * Turns JSON text or already parsed values into the records that the drive API exchanges. Each
 * record has a from_text, which parses strictly through read_text, and a from_value, which matches
 * the object against that record's field table and converts the entries one at a time. Records
 * that hold other records call the inner from_value, so nested data passes the same checks.
 * VELTO_TRY returns the first failure to the caller, so a half-filled record is not handed out.
 */
#include "drive-core/api/wire_records.h"

#include <array>

namespace velto::api {
namespace {

using json::FieldSpec;
using json::Presence;

// From text: one document, duplicates refused at any depth, then the record's own reader.
template <class Record>
Result<Record> read_text(std::string_view text) {
  // A parse failure returns from here, so Record::from_value runs only on a document that was read
  // to its end.
  auto value = VELTO_TRY(json::parse_strict(text));
  return Record::from_value(value);
}

// Row order is part of the contract: from_value reads the result by position, so f[3] is name_enc
// because it is the fourth row. Moving or inserting a row means renumbering the reader. The
// Optional rows are those the reader takes with to_optional_text or tests before converting.
constexpr std::array<FieldSpec, 5> kFolderFields = {{
    {"folder_id", Presence::Required},
    {"parent_id", Presence::Optional},
    {"wrapped_key", Presence::Required},
    {"name_enc", Presence::Optional},
    {"created_at", Presence::Optional},
}};

// No presence is written here, so the default of FieldSpec applies. The reader has no branch for
// an absent field, unlike FolderJson, where name_enc and created_at may be missing.
constexpr std::array<FieldSpec, 7> kFileFields = {{
    {"file_id"},
    {"folder_id"},
    {"wrapped_fek"},
    {"name_enc"},
    {"size"},
    {"chunk_count"},
    {"created_at"},
}};

constexpr std::array<FieldSpec, 4> kVerifiedFields = {{
    {"token"},
    {"expires_at"},
    {"user_id"},
    {"root_folder_id"},
}};

// The tables from here on hold to the same positional rule: p is f[4] in KdfParams, bundle_enc is
// f[2] in Prelogin.
constexpr std::array<FieldSpec, 5> kKdfFields = {{{"alg"}, {"v"}, {"m"}, {"t"}, {"p"}}};
constexpr std::array<FieldSpec, 3> kPreloginFields = {{{"salt"}, {"kdf_params"}, {"bundle_enc"}}};
constexpr std::array<FieldSpec, 1> kServerFields = {{{"base_url"}}};
constexpr std::array<FieldSpec, 1> kAvailableFields = {{{"servers"}}};

}  // namespace

Result<FolderJson> FolderJson::from_value(const json::Value& value) {
  auto f = VELTO_TRY(json::record_fields(value, "FolderJson", kFolderFields));
  FolderJson r;
  r.folder_id = VELTO_TRY(json::to_text(f[0], "folder_id"));
  r.parent_id = VELTO_TRY(json::to_optional_text(f[1], "parent_id"));
  r.wrapped_key = VELTO_TRY(json::to_text(f[2], "wrapped_key"));
  r.name_enc = VELTO_TRY(json::to_optional_text(f[3], "name_enc"));
  // Absent gives 0; present, it must be an integer (null is refused).
  r.created_at = f[4] ? VELTO_TRY(json::to_u64(f[4], "created_at")) : 0;
  return r;
}

// The same name can have different rules in two records: name_enc and created_at go through the
// plain converters here, while FolderJson accepts their absence. Change one reader without
// assuming the other follows.
Result<FileJson> FileJson::from_value(const json::Value& value) {
  auto f = VELTO_TRY(json::record_fields(value, "FileJson", kFileFields));
  FileJson r;
  r.file_id = VELTO_TRY(json::to_text(f[0], "file_id"));
  r.folder_id = VELTO_TRY(json::to_text(f[1], "folder_id"));
  r.wrapped_fek = VELTO_TRY(json::to_text(f[2], "wrapped_fek"));
  r.name_enc = VELTO_TRY(json::to_text(f[3], "name_enc"));
  r.size = VELTO_TRY(json::to_u64(f[4], "size"));
  r.chunk_count = VELTO_TRY(json::to_u32(f[5], "chunk_count"));
  r.created_at = VELTO_TRY(json::to_u64(f[6], "created_at"));
  return r;
}

Result<Verified> Verified::from_value(const json::Value& value) {
  auto f = VELTO_TRY(json::record_fields(value, "Verified", kVerifiedFields));
  Verified r;
  r.token = VELTO_TRY(json::to_text(f[0], "token"));
  r.expires_at = VELTO_TRY(json::to_u64(f[1], "expires_at"));
  r.user_id = VELTO_TRY(json::to_text(f[2], "user_id"));
  r.root_folder_id = VELTO_TRY(json::to_text(f[3], "root_folder_id"));
  return r;
}

Result<KdfParams> KdfParams::from_value(const json::Value& value) {
  auto f = VELTO_TRY(json::record_fields(value, "KdfParams", kKdfFields));
  KdfParams r;
  r.alg = VELTO_TRY(json::to_text(f[0], "alg"));
  r.v = VELTO_TRY(json::to_u32(f[1], "v"));
  r.m = VELTO_TRY(json::to_u32(f[2], "m"));
  r.t = VELTO_TRY(json::to_u32(f[3], "t"));
  r.p = VELTO_TRY(json::to_u32(f[4], "p"));
  return r;
}

Result<Prelogin> Prelogin::from_value(const json::Value& value) {
  auto f = VELTO_TRY(json::record_fields(value, "Prelogin", kPreloginFields));
  Prelogin r;
  r.salt = VELTO_TRY(json::to_text(f[0], "salt"));
  // A nested object goes through its own reader, so its field table applies as well. The entry is
  // dereferenced without a test, so kdf_params must stay a field that record_fields refuses when
  // it is absent.
  r.kdf_params = VELTO_TRY(KdfParams::from_value(*f[1]));
  r.bundle_enc = VELTO_TRY(json::to_text(f[2], "bundle_enc"));
  return r;
}

Result<Server> Server::from_value(const json::Value& value) {
  auto f = VELTO_TRY(json::record_fields(value, "Server", kServerFields));
  auto base_url = VELTO_TRY(json::to_text(f[0], "base_url"));
  return Server{std::move(base_url)};
}

Result<Available> Available::from_value(const json::Value& value) {
  auto f = VELTO_TRY(json::record_fields(value, "Available", kAvailableFields));
  // read_list applies Server::from_value to the elements; one that fails makes the whole Available
  // fail rather than being dropped from the list.
  auto servers = VELTO_TRY(read_list<Server>(*f[0], "servers"));
  return Available{std::move(servers)};
}

Result<FolderJson> FolderJson::from_text(std::string_view text) {
  return read_text<FolderJson>(text);
}
Result<FileJson> FileJson::from_text(std::string_view text) { return read_text<FileJson>(text); }
Result<Verified> Verified::from_text(std::string_view text) { return read_text<Verified>(text); }
Result<KdfParams> KdfParams::from_text(std::string_view text) { return read_text<KdfParams>(text); }
Result<Prelogin> Prelogin::from_text(std::string_view text) { return read_text<Prelogin>(text); }
Result<Server> Server::from_text(std::string_view text) { return read_text<Server>(text); }
Result<Available> Available::from_text(std::string_view text) { return read_text<Available>(text); }

}  // namespace velto::api

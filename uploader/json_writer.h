// The JSON text of an upload: one line, ", " and ": " separators, pure ASCII (every character
// outside printable ASCII as \u escapes, UTF-16 pairs above U+FFFF). Invalid UTF-8 in a text is
// written as U+FFFD; a byte string (BLOB) as a string of lower-case hex digits.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/stored_value.h"

namespace uploader {

// A database value as SQLite returns it, by storage class.
using store::Blob;
using store::Null;
using DbValue = store::StoredValue;
using DbRow = store::StoredRow;

// A value that has no JSON form (a REAL that is not finite).
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void append_json_string(std::string& out, std::string_view text);
// The shortest text that reads back to the same double, in the form Python's repr gives.
void append_json_double(std::string& out, double value);
void append_json_value(std::string& out, const DbValue& value);

struct UploadPayload {
  DbRow master;
  std::vector<DbRow> detail;
  std::string auth_token;
  std::string organization_id;
};

// {"master": [...], "detail": [[...], ...], "auth_token": "...", "organization_id": "..."}
std::string serialise(const UploadPayload& payload);

// The same text with the token's value replaced by a fixed run of asterisks.
std::string serialise_masked(const UploadPayload& payload);

// The same texts in two steps, so a body and its masked line share one serialisation of the
// rows: `{"master": [...], "detail": [...]`, then the rest with the token or its mask.
std::string serialise_rows(const DbRow& master, const std::vector<DbRow>& detail);
std::string finish_payload(std::string_view rows, std::string_view auth_token,
                           std::string_view organization_id);
std::string finish_masked_payload(std::string_view rows, std::string_view organization_id);

}  // namespace uploader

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

#include "store/database.h"
#include "store/stored_value.h"

namespace format {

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

// An upload: {"master": [...], "detail": [[...], ...], "auth_token": "...", "organization_id":
// "..."}, written in steps, so a body and its masked line share one serialisation of the rows:
// `{"master": [...], "detail": [...]`, then the end with the token or its mask appended to it.
// The rows' text a flow row at a time, each written from where it is read:
//   std::string rows = begin_rows(master);
//   append_detail_row(rows, values);   // each flow row in turn (store::visit_details)
//   end_rows(rows);
// `room`: the bytes the text is given from the start (0: a typical export's).
std::string begin_rows(const DbRow& master, std::size_t room = 0);
void append_detail_row(std::string& rows, const store::RowValues& row, int columns = -1);
void end_rows(std::string& rows);
// `extra`: the text of the "extra" member's array (see extra_array.h), written after
// "organization_id"; empty: no such member, the payload of four members.
void append_payload_end(std::string& rows, std::string_view auth_token,
                        std::string_view organization_id, std::string_view extra = {});
void append_masked_payload_end(std::string& rows, std::string_view organization_id,
                               std::string_view extra = {});
// The end of a Kafka message: the same document without the token.
void append_message_end(std::string& rows, std::string_view organization_id,
                        std::string_view extra = {});

// `[...]`: the values of a row, or of a row as a statement hands it over, without a copy (its
// first `columns` columns; -1: all).
void append_json_row(std::string& out, const DbRow& row);
void append_json_row(std::string& out, const store::RowValues& row, int columns = -1);

}  // namespace format

// The text of an upload made from rows a test holds as values, with the uploader's own pieces
// (begin_rows, append_json_row, end_rows, append_payload_end): what the uploader writes from the
// statement's rows as it reads them, for a test to compare with or to size a body by.
//
//   std::string body = test_support::upload_text(e.master, e.detail, "token", "42");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "format/json_writer.h"
#include "store/stored_value.h"

namespace test_support {

// `{"master": [...], "detail": [[...], ...]`: the rows' part, without the members after them.
inline std::string rows_text(const store::StoredRow& master,
                             const std::vector<store::StoredRow>& detail) {
  std::string out = format::begin_rows(master);
  for (std::size_t i = 0; i < detail.size(); ++i) {
    if (i) out.append(", ");
    format::append_json_row(out, detail[i]);
  }
  format::end_rows(out);
  return out;
}

// The whole body: the rows, then "auth_token" and "organization_id".
inline std::string upload_text(const store::StoredRow& master,
                               const std::vector<store::StoredRow>& detail,
                               std::string_view auth_token, std::string_view organization_id) {
  std::string out = rows_text(master, detail);
  format::append_payload_end(out, auth_token, organization_id);
  return out;
}

}  // namespace test_support

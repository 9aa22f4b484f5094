// The payload's "extra" member: an array parallel to "detail", holding for each flow row the
// JSON object of its elements without a column (netflow_extra's `fields`), or null.
//
//   std::string extra = "[";
//   append_extra_fields(extra, statement, column);   // each flow row in turn
//   extra.push_back(']');
#pragma once

#include <string>

#include "store/database.h"

namespace uploader {

// Appends the `fields` in column `column` of the statement's current row: null for NULL, the
// text itself for a JSON object in printable ASCII as flowtap writes it. Throws JsonError for
// anything else: pasted into the body, it would break the document.
void append_extra_fields(std::string& extra, const store::Statement& row, int column);

}  // namespace uploader

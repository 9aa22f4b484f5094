// The payload's "extra" member: an array parallel to "detail", holding for each flow row the
// JSON object of its elements without a column (netflow_extra's `fields`), or null.
//
//   std::string extra = "[";
//   append_extra_fields(extra, row, column);   // each flow row in turn (store::visit_details)
//   extra.push_back(']');
#pragma once

#include <string>

#include "store/database.h"

namespace format {

// Appends the `fields` in column `column` of a flow row as it is read: null for NULL, the
// text itself for a JSON object in printable ASCII as flowtap writes it. Throws JsonError for
// anything else: pasted into the body, it would break the document.
void append_extra_fields(std::string& extra, const store::RowValues& row, int column);

}  // namespace format

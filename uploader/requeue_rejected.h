// `flowpost --requeue-rejected`: the exports set aside after too many rejections are posted
// again by the next pass of a running flowpost, or by the next flowpost started.
#pragma once

#include <string>

namespace uploader {

// Deletes every row of netflow_rejected in `db_file` and says on standard output how many
// exports it requeued, or on standard error why it could not. Returns the exit status.
int requeue_rejected_exports(const std::string& db_file);

}  // namespace uploader

// The export loop: takes each decoded export from the stream and stores it, until interrupted.
#pragma once

#include <string>

#include "collector/export_stream.h"
#include "collector/interrupt_watcher.h"

namespace collector {

// Exports stored together when several are already waiting.
inline constexpr std::size_t kMaxBatch = 64;

// Stores exports from `stream` into `db_file` until the user interrupts (returns normally) or a
// failure escapes the storing of an export (throws). With one export waiting it opens a
// connection, stores it and closes; with several waiting it stores them on one connection in
// one transaction, each export in its own savepoint, in order.
void run_export_loop(ExportStream& stream, InterruptWatcher& interrupts, const std::string& db_file,
                     const std::string& organization_id);

}  // namespace collector

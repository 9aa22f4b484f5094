// The export loop: takes each decoded export from the stream and stores it, until the stream
// ends (after a stop signal, once drained or abandoned).
#pragma once

#include <string>

#include "collector/export_stream.h"
#include "common/clock.h"
#include "common/interrupt_watcher.h"

namespace collector {

// Exports stored together when several are already waiting.
inline constexpr std::size_t kMaxBatch = 64;

// Stores exports from `stream` into `db_file` until the stream ends, then closes it and reports
// in one warning whatever was received and not stored. Several exports already waiting are
// stored in one transaction, each in its own savepoint. A failure that may pass (a lock held
// past the busy wait, a full disk, an I/O error, a database that cannot be opened) keeps the
// batch and tries it again after a short pause, while decoding waits for room; the first signal
// lets the stream drain, and the hard stop (second signal or drain deadline) ends the wait.
// Statement lines are written after their transaction has committed. Throws a failure that
// escapes the stream (the listener could not bind, or its processing died). The pauses and the
// reports of how long storing waits run on `clock`; every argument is used only during the call.
void run_export_loop(ExportStream& stream, common::InterruptWatcher& interrupts,
                     const std::string& db_file, const std::string& organization_id,
                     const common::Clock& clock);

}  // namespace collector

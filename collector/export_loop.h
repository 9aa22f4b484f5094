// The export loop: takes each decoded export from the stream and stores it, until the stream
// ends (after a stop signal, once drained or abandoned).
#pragma once

#include <string>

#include "collector/export_stream.h"
#include "common/clock.h"
#include "common/interrupt_watcher.h"

namespace collector {

// Exports stored together when several are already waiting: a batch ends at kMaxBatch exports
// or once its rows come to about kMaxBatchBytes. Each commit waits for the disk and rewrites the
// pages it left half full, so a collector that is behind catches up in large batches; the bytes
// bound what a batch holds in hand and adds to the write-ahead log (within the room that the
// store keeps free).
inline constexpr std::size_t kMaxBatch = 256;
inline constexpr std::size_t kMaxBatchBytes = 2u << 20;
// About what a flow row takes in the store: its 120 columns' record header, its values and its
// entry in the index of its export. Its extra fields come on top.
inline constexpr std::size_t kFlowRowBytes = 256;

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

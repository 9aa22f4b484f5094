// The flow store made ready as flowtap starts: a warning when its user cannot write it, its
// tables made where missing, flow rows an earlier run left without their export deleted, and what
// the last run kept (templates, parked datagrams) taken out. A failure is written and flowtap goes
// on: storing then tries again export by export.
//
//   store::SavedState kept = prepare_store(store::kDatabaseFile);
#pragma once

#include <string>

#include "store/saved_state.h"

namespace collector {

// What the last run kept; empty when the store cannot be opened or read.
store::SavedState prepare_store(const std::string& db_file);

}  // namespace collector

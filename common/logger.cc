/*
 * Filters records by one process-wide atomic threshold, so that a level set on one thread applies
 * to writers on others without a lock.
 */
#include "common/logger.h"

#include <atomic>

#include "common/console.h"

namespace common::log {
namespace {

std::atomic<int> threshold{static_cast<int>(Level::kInfo)};

}  // namespace

void set_threshold(Level level) { threshold = static_cast<int>(level); }

bool enabled(Level level) { return static_cast<int>(level) >= threshold; }

void write(Level level, std::string_view message) {
  if (enabled(level)) console::out(message);
}

}  // namespace common::log

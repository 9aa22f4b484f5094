// Waiting in a test for what another thread or process does, by looking again and again in
// place of sleeping a fixed time: as fast as the work allows, and generous when the machine is
// busy.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

// Whether `done()` became true within `seconds`; looks every millisecond. The default is long:
// waiting costs only as long as the event takes, and a machine busy with other work may take
// seconds.
template <typename Done>
bool wait_until(Done done, double seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace test_support

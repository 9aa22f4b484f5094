#include "common/console.h"

#include <cstdio>
#include <mutex>

namespace console {
namespace {

std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* stream, std::string_view line) {
  std::lock_guard<std::mutex> lock(output_mutex());
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

void out(std::string_view line) { write_line(stdout, line); }

void err(std::string_view line) { write_line(stderr, line); }

}  // namespace console

#include "common/console.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace console {
namespace {

std::mutex& output_mutex() {
  static std::mutex m;
  return m;
}

void write_line(std::FILE* stream, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  std::lock_guard<std::mutex> lock(output_mutex());
  std::fwrite(buffer.data(), 1, buffer.size(), stream);
  std::fflush(stream);
}

}  // namespace

void out(std::string_view line) { write_line(stdout, line); }

void err(std::string_view line) { write_line(stderr, line); }

}  // namespace console

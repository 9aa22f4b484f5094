#include "settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "settings/ini_file.h"

namespace settings {
namespace {

// Closes the descriptor it holds.
struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Opens `path` for reading when it is a regular file; throws SettingsError with `name` (how the
// message names the file) otherwise. A FIFO or a device is never opened: opening either may
// block or act on the device.
Descriptor open_regular(const std::string& name, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    throw SettingsError(name + " cannot be read: " + std::generic_category().message(errno));
  }
  if (!S_ISREG(st.st_mode)) {
    throw SettingsError(name + " is " + file_kind(st.st_mode) + ", not a regular file");
  }
  Descriptor d;
  // O_NONBLOCK: should the path have been replaced by a FIFO meanwhile, the open does not wait.
  d.fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (d.fd < 0)
    throw SettingsError(name + " cannot be read: " + std::generic_category().message(errno));
  if (fstat(d.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    throw SettingsError(name + " is " + file_kind(st.st_mode) + ", not a regular file");
  }
  return d;
}

}  // namespace

std::string file_kind(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "a regular file";
    case S_IFDIR:
      return "a directory";
    case S_IFIFO:
      return "a FIFO (named pipe)";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    default:
      return "not a file";
  }
}

std::string read_settings_text(const std::string& path, std::size_t most) {
  const Descriptor d = open_regular(path, path);
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(d.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw SettingsError(path + " cannot be read: " + std::generic_category().message(errno));
    if (n == 0) break;
    if (text.size() + static_cast<std::size_t>(n) > most) {
      throw SettingsError(path + " is larger than the " + std::to_string(most >> 20) +
                          " MiB a settings file may be");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

void check_readable_file(std::string_view key, const std::string& path) {
  open_regular(std::string(key) + " '" + path + "'", path);
}

}  // namespace settings

// Reading the settings file, and the files settings name, without ever blocking or taking more
// memory than a settings file needs: only a regular file is read, a FIFO or a device is refused
// before a byte is read from it.
//
//   std::string text = read_settings_text("config.ini");  // throws SettingsError saying why not
//   check_readable_file("CaFile", "/etc/ssl/ca.pem");      // throws unless it can be read
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace settings {

// The largest settings file read (a file of 200,000 misspelled keys is 10 MB), and the longest
// line in one: a list of a thousand allowed exporters takes 20 KiB.
inline constexpr std::size_t kMaxSettingsBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 10;

// What kind of file `mode` (st_mode) is, for a message: "a directory", "a FIFO (named pipe)".
std::string file_kind(unsigned mode);

// The content of the regular file at `path`. Throws SettingsError naming the path and the
// reason when it is missing, cannot be read, is not a regular file or is larger than `most`.
std::string read_settings_text(const std::string& path, std::size_t most = kMaxSettingsBytes);

// Throws SettingsError ("CaFile '/x/ca.pem' cannot be read: No such file or directory") unless
// `path`, the value of `key`, is a regular file this process can open for reading. Reads nothing.
void check_readable_file(std::string_view key, const std::string& path);

}  // namespace settings

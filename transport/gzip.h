// Gzip compression of request bodies (zlib).
#pragma once

#include <string>
#include <string_view>

namespace transport {

// `text` as one gzip member (RFC 1952). Throws std::runtime_error when zlib fails.
std::string gzip(std::string_view text);

}  // namespace transport

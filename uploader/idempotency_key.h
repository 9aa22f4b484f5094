// The value of the "Idempotency-Key" header: the same for the same stored export on every post
// and after restarts, different for a different export even when SQLite gave it the same id.
#pragma once

#include <string>

#include "store/stored_value.h"

namespace uploader {

// 32 lower-case hex digits: the first 128 bits of SHA-256 over the master row as read (id,
// organization, exporter address and port, receipt time), each value with its type and length.
std::string idempotency_key(const store::StoredRow& master);

}  // namespace uploader

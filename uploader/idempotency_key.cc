/*
 * Flattens a row's values into one unambiguous byte string, hashes it and writes half of the
 * digest as hex.
 */
#include "uploader/idempotency_key.h"

#include <openssl/sha.h>

#include <cstdio>

#include "common/hex.h"

namespace uploader {
namespace {

// Type letter, length, ':' and the value's text, so no two different rows give the same input.
void append_value(std::string& out, const store::StoredValue& value) {
  std::string text;
  // NULL matches no branch below and becomes "n0:", distinct from an empty text's "t0:".
  char type = 'n';
  if (const auto* i = std::get_if<std::int64_t>(&value)) {
    type = 'i';
    text = std::to_string(*i);
  } else if (const auto* d = std::get_if<double>(&value)) {
    type = 'r';
    char buffer[32];
    // 17 significant digits tell any two different finite doubles apart.
    std::snprintf(buffer, sizeof buffer, "%.17g", *d);
    text = buffer;
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    type = 't';
    text = *s;
  } else if (const auto* b = std::get_if<store::Blob>(&value)) {
    type = 'b';
    text = b->bytes;
  }
  // Integer 42 gives "i2:42" and text "42" gives "t2:42"; the lengths keep "ab", "c" apart from
  // "a", "bc".
  out += type;
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

}  // namespace

std::string idempotency_key(const store::StoredRow& master) {
  std::string input;
  for (const auto& value : master) append_value(input, value);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string key;
  hex::append(key, std::string_view(reinterpret_cast<const char*>(digest), 16));
  return key;
}

}  // namespace uploader

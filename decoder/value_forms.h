// How the bytes of each NetFlow field type become a value: numbers, addresses, names, bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decoder/flow_record.h"

namespace decoder {

// The form a field whose table form is `declared` takes when it is `length` bytes long. A length
// that does not fit the kind (an IPv4 address of 3 bytes, say) gives kBytes rather than a guess.
constexpr ValueForm fitted_form(ValueForm declared, std::size_t length) {
  switch (declared) {
    case ValueForm::kUnsigned:
      return length <= 8 ? declared : ValueForm::kBytes;
    case ValueForm::kIpv4:
      return length == 4 ? declared : ValueForm::kBytes;
    case ValueForm::kIpv6:
      return length == 16 ? declared : ValueForm::kBytes;
    case ValueForm::kMac:
      return length == 6 ? declared : ValueForm::kBytes;
    case ValueForm::kWide:
      return length <= 18 ? declared : ValueForm::kBytes;
    case ValueForm::kName:
    case ValueForm::kBytes:
      break;
  }
  return declared;
}

// The form of a field of `type` that is `length` bytes long: the field table's form, fitted to the
// length. A type without a column is read as a number when it can be.
ValueForm form_of(std::uint16_t type, std::uint16_t length);

// Converts `bytes` (exactly the field's bytes) by `form`.
FieldValue make_value(ValueForm form, std::string_view bytes);

}  // namespace decoder

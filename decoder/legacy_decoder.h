// Versions 1 and 5: fixed headers and fixed 48-byte records.
#pragma once

#include <string_view>

#include "decoder/flow_record.h"

namespace decoder {

ExportPacket decode_v1(std::string_view data);
ExportPacket decode_v5(std::string_view data);

}  // namespace decoder

// Version 9 (RFC 3954): template, options template and data flowsets in any order.
#pragma once

#include <string>
#include <string_view>

#include "decoder/decode_options.h"
#include "decoder/flow_record.h"
#include "decoder/template_store.h"

namespace decoder {

// The header; throws MalformedPacketError when the datagram is shorter than one.
ExportHeader read_v9_header(std::string_view data);

// `header` is read_v9_header's. With `apply_templates` false the template flowsets are skipped:
// the datagram's templates took effect when it first arrived.
ExportPacket decode_v9(std::string_view data, const ExportHeader& header, TemplateStore& templates,
                       const std::string& exporter, bool apply_templates,
                       DecodeOptions options = {});

}  // namespace decoder

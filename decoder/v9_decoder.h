// Version 9 (RFC 3954): template, options template and data flowsets in any order.
#pragma once

#include <string>
#include <string_view>

#include "decoder/decode_options.h"
#include "decoder/flow_record.h"
#include "decoder/template_store.h"

namespace decoder {

ExportPacket decode_v9(std::string_view data, TemplateStore& templates, const std::string& exporter,
                       DecodeOptions options = {});

}  // namespace decoder

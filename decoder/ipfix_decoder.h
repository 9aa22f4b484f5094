// IPFIX (RFC 7011), NetFlow version 10: template, options template and data sets of one message.
// Templates are scoped per transport session (`session`: the exporter's address and port) and
// Observation Domain ID. A message is taken whole or not at all: a malformed one teaches nothing.
#pragma once

#include <string>
#include <string_view>

#include "decoder/decode_options.h"
#include "decoder/flow_record.h"
#include "decoder/template_store.h"

namespace decoder {

ExportPacket decode_ipfix(std::string_view data, TemplateStore& templates,
                          const std::string& session, DecodeOptions options = {});

}  // namespace decoder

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

// The message header; throws MalformedPacketError when it is short or its length is wrong.
ExportHeader read_ipfix_header(std::string_view data);

// `header` is read_ipfix_header's. With `apply_templates` false the template sets are skipped:
// the message's templates took effect when it first arrived.
ExportPacket decode_ipfix(std::string_view data, const ExportHeader& header,
                          TemplateStore& templates, const std::string& session,
                          bool apply_templates, DecodeOptions options = {});

}  // namespace decoder

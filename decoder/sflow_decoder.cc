/*
 * Turns one sFlow version 5 datagram into flow records, one for each flow sample, plus a summary
 * of the samples seen and skipped. read_sflow_header checks the fixed header, then Datagram walks
 * the samples and the records nested in them, each through a ByteReader cut to its own length.
 * SampleRecord writes a flow sample's columns as its records arrive and holds back the frame
 * length, VLANs and masks until finish(), since those depend on several records in whatever order
 * they come. Anything truncated or inconsistent throws MalformedPacketError and gives up the whole
 * datagram, while unknown formats are counted and stepped over.
 */
#include "decoder/sflow_decoder.h"

#include <optional>
#include <string>

#include "decoder/byte_reader.h"
#include "decoder/export_decoder.h"
#include "decoder/header_columns.h"
#include "decoder/packet_header.h"
#include "decoder/value_forms.h"

namespace decoder {
namespace {

// Sample formats (enterprise 0).
constexpr std::uint32_t kFlowSample = 1;
constexpr std::uint32_t kCounterSample = 2;
constexpr std::uint32_t kExpandedFlowSample = 3;
constexpr std::uint32_t kExpandedCounterSample = 4;

// Flow record formats (enterprise 0).
constexpr std::uint32_t kRawHeader = 1;
// The same number means different things at different levels: 1 is a flow sample in
// Datagram::sample, a raw header in flow_record and generic interface counters in counter_sample.
// Each constant belongs in the switch or test of its own level.
constexpr std::uint32_t kEthernetFrame = 2;
constexpr std::uint32_t kIpv4Data = 3;
constexpr std::uint32_t kIpv6Data = 4;
constexpr std::uint32_t kExtendedSwitch = 1001;
constexpr std::uint32_t kExtendedRouter = 1002;
constexpr std::uint32_t kExtendedGateway = 1003;

// Counter record formats (enterprise 0) that are checked; others are skipped.
constexpr std::uint32_t kGenericInterfaceCounters = 1;
constexpr std::uint32_t kEthernetCounters = 2;
// The least length counter_sample accepts for this format. A longer record passes, and the
// counters inside are not read.
constexpr std::size_t kGenericInterfaceLength = 88;
constexpr std::size_t kEthernetCountersLength = 52;

constexpr std::size_t kHeaderLength = 28;  // with an IPv4 agent address

// The IANA elements that mean what an sFlow field means (ExtraFields); the header sections'
// are in header_columns.h.
constexpr std::uint16_t kBgpPrevAdjacentAs = 129;
constexpr std::uint16_t kExporterIpv4 = 130;
constexpr std::uint16_t kExporterIpv6 = 131;
constexpr std::uint16_t kIpTotalLength = 224;
constexpr std::uint16_t kCustomerVlan = 245;
constexpr std::uint16_t kFrameSize = 312;
// The most elements a flow sample's own fields give: sub-agent, source ID class and index,
// sequence, pool, drops, and the input's and the output's format and value.
constexpr std::size_t kSampleFieldsExtra = 10;

// Being noreturn, it lets a check stand as a plain statement: the reads after it run only when the
// check passed.
[[noreturn]] void malformed(const std::string& what) {
  throw MalformedPacketError("sFlow datagram: " + what);
}

// Extra elements hold bytes in network order, so numbers read from the datagram are put back that
// way: 0x01020304 becomes the bytes 01 02 03 04. Each cast keeps just the low 8 bits of its
// shifted value.
std::string big_endian_word(std::uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An address: type 1 IPv4, 2 IPv6, 0 unknown (no bytes). Empty bytes for unknown.
std::string_view read_address(ByteReader& r, const char* what) {
  // Two checks are needed because the length of the address is known only after its type is read.
  // The result is a view, not a copy, so it must not outlive the datagram's buffer.
  if (!r.has(4)) malformed(std::string(what) + " is cut off");
  const std::uint32_t type = r.u32();
  const std::size_t length = type == 1 ? 4 : type == 2 ? 16 : 0;
  if (type > 2) malformed(std::string(what) + " has unknown address type " + std::to_string(type));
  if (!r.has(length)) malformed(std::string(what) + " is cut off");
  return r.bytes(length);
}

// Which of what holds it a sample or record is, for the message: "sample 2 of 6". Made only
// when the datagram turns out malformed.
struct Place {
  // Names the kind in the message, and `index` counts from 0 while text() counts from 1: index 1
  // with count 6 reads "2 of 6".
  const char* kind;
  std::uint32_t index;
  std::uint32_t count;
  std::string text() const {
    return std::string(kind) + " " + std::to_string(index + 1) + " of " + std::to_string(count);
  }
};

// Reads a sample's or record's data format and length and takes its bytes out of `r`, or ends
// the datagram.
ByteReader take_tagged(ByteReader& r, const Place& place, std::uint32_t& format) {
  // Moves `r` past the whole sample or record before anyone looks inside it. A caller can
  // therefore ignore an unknown format, or leave trailing bytes of the body unread, and the next
  // call still starts at the right place. Reads within the body are bounded by its own length and
  // cannot stray into its neighbour.
  if (!r.has(8)) malformed(place.text() + " is cut off");
  format = r.u32();
  const std::uint32_t length = r.u32();
  if (!r.has(length)) {
    malformed(place.text() + " of " + std::to_string(length) + " bytes runs past its end (" +
              std::to_string(r.remaining()) + " bytes left)");
  }
  return ByteReader(r.bytes(length));
}

// Counts from the reader's present position, not from the start of the record, so a method that
// reads in stages calls it again before each stage with what that stage needs.
void require(const ByteReader& r, std::size_t n, const char* record) {
  if (!r.has(n)) {
    malformed(std::string(record) + " record of " + std::to_string(r.remaining()) +
              " bytes is shorter than its " + std::to_string(n));
  }
}

std::uint64_t whole(std::uint32_t v) { return v; }

// The flow record of one flow sample, built as its records come, with what has to wait for all
// of them (the VLANs and the masks depend on more than one record).
class SampleRecord {
 public:
  // Holds a reference to the flow record, which must stay in place until finish() has run.
  SampleRecord(FlowRecord& record, DecodeOptions options) : r_(record), options_(options) {}

  void set(Column column, FieldValue value) { r_.set(column, std::move(value)); }
  void number(Column column, std::uint64_t v) { r_.set(column, v); }
  // Adds an IANA element, marked by having no enterprise number. Does nothing when the caller did
  // not ask for extra elements, so callers need not test the option first.
  void extra(std::uint16_t id, std::string_view bytes) {
    if (options_.keep_extra) r_.extra.add(id, std::nullopt, bytes);
  }
  // Files sFlow's own values under kSflowExtraPen, which keeps their keys from being taken for the
  // IANA element of the same number.
  void sflow_extra(SflowExtra key, std::uint32_t v) {
    if (options_.keep_extra)
      r_.extra.add(static_cast<std::uint16_t>(key), kSflowExtraPen, big_endian_word(v));
  }
  // Lets flow_sample skip reserving room for extra elements that would not be stored.
  bool keep_extra() const { return options_.keep_extra; }
  // A sample describes one frame: the header fields come from its first raw header record.
  bool has_raw_header() const { return header_frame_length_.has_value(); }

  void raw_header(ByteReader r);
  void ethernet_frame(ByteReader r);
  void ipv4_data(ByteReader r);
  void ipv6_data(ByteReader r);
  void extended_switch(ByteReader r);
  void extended_router(ByteReader r);
  void extended_gateway(ByteReader r);
  void finish();

 private:
  void addresses(int version, std::string_view src, std::string_view dst);
  void header_fields(const PacketHeader& h);

  FlowRecord& r_;
  DecodeOptions options_;
  // The frame's length from the raw header record, else from the Ethernet frame data record:
  // the same length of the same frame, whichever record comes first.
  std::optional<std::uint32_t> header_frame_length_;
  std::optional<std::uint32_t> ethernet_frame_length_;
  // 0 until a parsed header or an IP data record tells the version; the last one to tell it wins.
  // finish() uses it to choose the mask columns.
  int ip_version_ = 0;
  // The outer VLAN tag of the sampled header. 0 stands for no tag, and a tag that carries VLAN 0
  // is treated alike.
  std::uint16_t header_vlan_ = 0;
  std::uint32_t switch_src_vlan_ = 0;
  std::uint32_t switch_dst_vlan_ = 0;
  // A flag of its own, because a mask length of 0 is a real value (a default route) and could not
  // also mean that no router record came.
  bool has_masks_ = false;
  std::uint32_t src_mask_ = 0;
  std::uint32_t dst_mask_ = 0;
};

void SampleRecord::addresses(int version, std::string_view src, std::string_view dst) {
  // Remembered for finish(): the router record with the masks may come before or after the record
  // that gives the addresses.
  ip_version_ = version;
  number(column_named("IP_PROTOCOL_VERSION"), whole(static_cast<std::uint32_t>(version)));
  if (version == 4) {
    set(column_named("IPV4_SRC_ADDR"), make_value(ValueForm::kIpv4, src));
    set(column_named("IPV4_DST_ADDR"), make_value(ValueForm::kIpv4, dst));
  } else {
    set(column_named("IPV6_SRC_ADDR"), make_value(ValueForm::kIpv6, src));
    set(column_named("IPV6_DST_ADDR"), make_value(ValueForm::kIpv6, dst));
  }
}

void SampleRecord::header_fields(const PacketHeader& h) {
  add_header_columns(r_, h, HeaderColumns::kSet);
  // A header in which no IP version was found must not wipe out one learned from an IP data record
  // earlier in the sample.
  if (h.ip_version != 0) ip_version_ = h.ip_version;
  if (h.vlan_tags > 0) header_vlan_ = h.outer_vlan;
  // With two tags the outer one goes to the VLAN column through finish(), and the inner one is
  // kept as a two-byte element: VLAN 100 becomes the bytes 00 64.
  if (h.vlan_tags > 1) {
    const char inner[2] = {static_cast<char>(h.inner_vlan >> 8), static_cast<char>(h.inner_vlan)};
    extra(kCustomerVlan, std::string_view(inner, 2));
  }
}

void SampleRecord::raw_header(ByteReader r) {
  // The 16 bytes are the four words before the header bytes: protocol, frame length, stripped
  // bytes and header length.
  require(r, 16, "raw packet header");
  const std::uint32_t protocol = r.u32();
  const std::uint32_t frame_length = r.u32();
  const std::uint32_t stripped = r.u32();
  const std::uint32_t header_length = r.u32();
  // The padding to a whole word is not required: an agent that leaves it off loses nothing.
  if (header_length > r.remaining()) {
    malformed("raw packet header of " + std::to_string(header_length) +
              " bytes runs past its record (" + std::to_string(r.remaining()) + " bytes left)");
  }
  const std::string_view header = r.bytes(header_length);
  // This is the length of the frame on the wire, not of the captured part: a 1500-byte frame
  // sampled with a 128-byte header counts as 1500. Setting it also makes has_raw_header() true, so
  // flow_record skips later raw headers of this sample.
  header_frame_length_ = frame_length;
  sflow_extra(SflowExtra::kHeaderProtocol, protocol);
  sflow_extra(SflowExtra::kStripped, stripped);
  const bool ip_only = protocol == static_cast<std::uint32_t>(HeaderProtocol::kIpv4) ||
                       protocol == static_cast<std::uint32_t>(HeaderProtocol::kIpv6);
  // The captured bytes are stored under the element that fits where they start: at the IP header
  // for the two IP protocols, at the link layer for the others.
  extra(ip_only ? kIpHeaderPacketSection : kDataLinkFrameSection, header);
  header_fields(parse_packet_header(static_cast<HeaderProtocol>(protocol), header));
}

void SampleRecord::ethernet_frame(ByteReader r) {
  // 24 bytes are the length word, two MAC addresses of 8 bytes each with their padding, and a last
  // word (the Ethernet type) that is required but not read.
  require(r, 24, "Ethernet frame data");
  const std::uint32_t length = r.u32();
  // XDR pads the 6-byte address to a whole word, so 8 bytes are taken and the last 2 dropped.
  // Taking just 6 would shift the destination address.
  const std::string_view src = r.bytes(8).substr(0, 6);
  const std::string_view dst = r.bytes(8).substr(0, 6);
  set(column_named("IN_SRC_MAC"), make_value(ValueForm::kMac, src));
  set(column_named("IN_DST_MAC"), make_value(ValueForm::kMac, dst));
  // Kept apart from the raw header's length rather than written to IN_BYTES here, so that finish()
  // can prefer the raw header's whichever came first.
  ethernet_frame_length_ = length;
}

void SampleRecord::ipv4_data(ByteReader r) {
  // Eight words: length, protocol, two addresses, two ports, TCP flags and TOS. The reads below
  // must keep this order, as each one moves the reader on.
  require(r, 32, "IPv4 data");
  const std::uint32_t length = r.u32();
  const std::uint32_t protocol = r.u32();
  const std::string_view src = r.bytes(4);
  const std::string_view dst = r.bytes(4);
  addresses(4, src, dst);
  // sFlow sends these small fields as whole 32-bit words; the masks cut them to the width of the
  // real header field, 8 bits here and 16 for the ports.
  number(column_named("PROTOCOL"), protocol & 0xFF);
  number(column_named("L4_SRC_PORT"), r.u32() & 0xFFFF);
  number(column_named("L4_DST_PORT"), r.u32() & 0xFFFF);
  number(column_named("TCP_FLAGS"), r.u32() & 0xFF);
  number(column_named("SRC_TOS"), r.u32() & 0xFF);
  extra(kIpTotalLength, big_endian_word(length));  // the IP length: never IN_BYTES
}

void SampleRecord::ipv6_data(ByteReader r) {
  // 24 bytes more than the IPv4 record, since each of the two addresses takes 16 bytes instead of
  // 4.
  require(r, 56, "IPv6 data");
  const std::uint32_t length = r.u32();
  const std::uint32_t protocol = r.u32();
  const std::string_view src = r.bytes(16);
  const std::string_view dst = r.bytes(16);
  addresses(6, src, dst);
  number(column_named("PROTOCOL"), protocol & 0xFF);
  number(column_named("L4_SRC_PORT"), r.u32() & 0xFFFF);
  number(column_named("L4_DST_PORT"), r.u32() & 0xFFFF);
  number(column_named("TCP_FLAGS"), r.u32() & 0xFF);
  number(column_named("SRC_TOS"), r.u32() & 0xFF);
  extra(kIpTotalLength, big_endian_word(length));
}

void SampleRecord::extended_switch(ByteReader r) {
  require(r, 16, "extended switch");
  // Both VLANs wait for finish(), which weighs the source VLAN against the tag in the sampled
  // header.
  switch_src_vlan_ = r.u32();
  r.skip(4);  // priority
  switch_dst_vlan_ = r.u32();
}

void SampleRecord::extended_router(ByteReader r) {
  const std::string_view next_hop = read_address(r, "extended router's next hop");
  // Checked after the address because the address has a variable length; these 8 bytes are the two
  // mask lengths.
  require(r, 8, "extended router");
  // An address of unknown type comes back empty, and then neither next hop column is set.
  if (next_hop.size() == 4)
    set(column_named("IPV4_NEXT_HOP"), make_value(ValueForm::kIpv4, next_hop));
  if (next_hop.size() == 16)
    set(column_named("IPV6_NEXT_HOP"), make_value(ValueForm::kIpv6, next_hop));
  src_mask_ = r.u32();
  dst_mask_ = r.u32();
  has_masks_ = true;
}

void SampleRecord::extended_gateway(ByteReader r) {
  const std::string_view next_hop = read_address(r, "extended gateway's BGP next hop");
  require(r, 16, "extended gateway");
  const std::uint32_t own_as = r.u32();
  const std::uint32_t src_as = r.u32();
  const std::uint32_t src_peer_as = r.u32();
  std::uint32_t segments = r.u32();
  // The destination is the last AS of the path; with no path, the router's own AS.
  std::uint32_t dst_as = own_as;
  // The segment count comes from the datagram and is not checked by itself. Each turn uses up at
  // least 8 bytes or throws, so the record's length bounds the loop.
  for (; segments > 0; --segments) {
    require(r, 8, "extended gateway's AS path");
    r.skip(4);  // AS_SET or AS_SEQUENCE
    const std::uint32_t count = r.u32();
    // Dividing what remains avoids overflow: in 32 bits a count of 0x40000000 times 4 would wrap
    // to 0 and pass.
    if (r.remaining() / 4 < count) malformed("extended gateway's AS path runs past its record");
    if (count > 0) {
      // Jumps to the last AS of the segment. With 3 in the segment it skips 8 bytes and reads the
      // third; a later segment then replaces the result, and an empty one leaves it as it was.
      r.skip((std::size_t{count} - 1) * 4);
      dst_as = r.u32();
    }
  }
  require(r, 4, "extended gateway's communities");
  const std::uint32_t communities = r.u32();
  if (r.remaining() / 4 < communities)
    malformed("extended gateway's communities run past its record");
  // The communities are not kept, but they must be stepped over to reach the local preference
  // behind them.
  r.skip(std::size_t{communities} * 4);
  require(r, 4, "extended gateway's local preference");
  const std::uint32_t local_pref = r.u32();
  if (next_hop.size() == 4)
    set(column_named("BGP_IPV4_NEXT_HOP"), make_value(ValueForm::kIpv4, next_hop));
  if (next_hop.size() == 16)
    set(column_named("BPG_IPV6_NEXT_HOP"), make_value(ValueForm::kIpv6, next_hop));
  number(column_named("SRC_AS"), src_as);
  number(column_named("DST_AS"), dst_as);
  extra(kBgpPrevAdjacentAs, big_endian_word(src_peer_as));
  sflow_extra(SflowExtra::kLocalPreference, local_pref);
}

void SampleRecord::finish() {
  // Tests whether a length was given, not its value, so a raw header's length of 0 still takes
  // precedence. Without either record IN_BYTES stays unset.
  if (const auto length = header_frame_length_ ? header_frame_length_ : ethernet_frame_length_) {
    number(column_named("IN_BYTES"), *length);
    extra(kFrameSize, big_endian_word(*length));
  }
  // Some agents say VLAN 0 in the switch record while the header carries the tag.
  if (switch_src_vlan_ != 0) {
    number(column_named("SRC_VLAN"), switch_src_vlan_);
  } else if (header_vlan_ != 0) {
    number(column_named("SRC_VLAN"), header_vlan_);
  }
  if (switch_dst_vlan_ != 0) number(column_named("DST_VLAN"), switch_dst_vlan_);
  if (has_masks_) {
    // Without a known IP version the masks go to the IPv4 columns.
    const bool v6 = ip_version_ == 6;
    number(v6 ? column_named("IPV6_SRC_MASK") : column_named("SRC_MASK"), src_mask_);
    number(v6 ? column_named("IPV6_DST_MASK") : column_named("DST_MASK"), dst_mask_);
  }
}

// Splits a data format word into enterprise (top 20 bits) and format (low 12).
struct DataFormat {
  std::uint32_t enterprise;
  std::uint32_t format;
};
// For example, 0x00000001 is enterprise 0, format 1, while 0x00001001 is enterprise 1, format 1
// and so not one of the formats above.
DataFormat data_format(std::uint32_t word) { return {word >> 12, word & 0xFFF}; }

class Datagram {
 public:
  Datagram(std::string_view data, DecodeOptions options) : data_(data), options_(options) {}
  ExportPacket decode();

 private:
  // header and sample take the reader by reference, because the next step goes on where they stop.
  // The others get a reader of their own over one body.
  void header(ByteReader& r);
  void sample(ByteReader& r, std::uint32_t index, std::uint32_t count);
  void flow_sample(ByteReader r, bool expanded);
  void counter_sample(ByteReader r, bool expanded);
  void flow_record(SampleRecord& record, DataFormat format, ByteReader body);

  std::string_view data_;
  DecodeOptions options_;
  ExportPacket packet_;
  SflowSummary summary_;
  // A view into data_, empty when the agent's address type is unknown. Each flow sample repeats it
  // as its exporter element.
  std::string_view agent_;
  std::uint32_t uptime_ms_ = 0;
};

void Datagram::header(ByteReader& r) {
  // Must come first: it checks the version, the address type and the length of the entire header,
  // which the skips below rely on. Afterwards `r` stands at the first sample.
  packet_.header = read_sflow_header(data_);
  r.skip(4);  // version
  agent_ = read_address(r, "agent address");
  r.skip(16);  // sub-agent, sequence, uptime, samples: read_sflow_header's
  summary_.sub_agent = packet_.header.source_id;
  uptime_ms_ = packet_.header.uptime_ms;
  if (!agent_.empty()) {
    const ValueForm form = agent_.size() == 4 ? ValueForm::kIpv4 : ValueForm::kIpv6;
    summary_.agent = std::get<std::string>(make_value(form, agent_));
  }
}

ExportPacket Datagram::decode() {
  ByteReader r(data_);
  header(r);
  // Taken before the loop, as header.count changes its meaning below: from the samples promised to
  // the flows decoded. A datagram of 5 samples, 2 of them flow samples, ends with a count of 2.
  const auto count = static_cast<std::uint32_t>(packet_.header.count);
  for (std::uint32_t i = 0; i < count; ++i) sample(r, i, count);
  // Bytes after the last sample are padding some agents add: not an error.
  packet_.header.count = static_cast<int>(packet_.flows.size());
  packet_.sflow = std::move(summary_);
  // Moves the results out of the object, so decode() can be called just once on a Datagram.
  return std::move(packet_);
}

void Datagram::sample(ByteReader& r, std::uint32_t index, std::uint32_t count) {
  std::uint32_t word = 0;
  ByteReader body = take_tagged(r, Place{"sample", index, count}, word);
  const DataFormat format = data_format(word);
  // Vendor formats are not understood here, and their bytes are already behind `r`, so counting
  // them is enough to go on.
  if (format.enterprise != 0) {
    ++summary_.skipped_samples;
    return;
  }
  switch (format.format) {
    case kFlowSample:
    case kExpandedFlowSample:
      // Checked before the sample is decoded, so the list of flows does not grow past the limit.
      // Counter samples do not count towards it.
      if (packet_.flows.size() >= kMaxRecordsPerExport) malformed("more than 2000 flow samples");
      flow_sample(body, format.format == kExpandedFlowSample);
      return;
    case kCounterSample:
    case kExpandedCounterSample:
      counter_sample(body, format.format == kExpandedCounterSample);
      return;
    default:
      ++summary_.skipped_samples;
  }
}

void Datagram::flow_sample(ByteReader r, bool expanded) {
  // Eight words in the compact form, eleven in the expanded one, which uses two words each for the
  // source, the input and the output where the compact form uses one.
  const std::size_t fixed = expanded ? 44 : 32;
  if (!r.has(fixed)) {
    malformed(std::string(expanded ? "expanded " : "") + "flow sample of " +
              std::to_string(r.remaining()) + " bytes is shorter than its " +
              std::to_string(fixed) + "-byte header");
  }
  SflowSampleSeen seen;
  seen.sequence = r.u32();
  std::uint32_t input_format = 0, output_format = 0, input = 0, output = 0;
  if (expanded) {
    seen.source_class = r.u32();
    seen.source_index = r.u32();
  } else {
    const std::uint32_t source = r.u32();
    // The compact form packs the class into the top 8 bits: 0x02000005 is class 2, index 5.
    seen.source_class = source >> 24;
    seen.source_index = source & 0xFFFFFF;
  }
  const std::uint32_t rate = r.u32();
  const std::uint32_t pool = r.u32();
  seen.drops = r.u32();
  if (expanded) {
    input_format = r.u32();
    input = r.u32();
    output_format = r.u32();
    output = r.u32();
  } else {
    input = r.u32();
    const std::uint32_t word = r.u32();
    // The top 2 bits are the format and the other 30 the value: 0x80000003 is format 2, value 3.
    output_format = word >> 30;
    output = word & 0x3FFFFFFF;
  }
  const std::uint32_t records = r.u32();

  // The reference stays valid because nothing else is added to the flows until this sample is
  // done.
  FlowRecord& flow = packet_.flows.emplace_back();
  flow.data.reserve(32);
  SampleRecord record(flow, options_);
  // A sample stands for one frame, and nothing is scaled up here: at a rate of 512 the record says
  // IN_PKTS 1 and SAMPLING_INTERVAL 512, leaving the multiplication to whoever reads it.
  record.number(column_named("IN_PKTS"), 1);
  record.number(column_named("SAMPLING_INTERVAL"), rate);
  record.number(column_named("SAMPLING_ALGORITHM"), 2);  // random
  // A flow sample carries no time of its own, so both ends of the flow get the uptime from the
  // datagram's header.
  record.number(column_named("FIRST_SWITCHED"), uptime_ms_);
  record.number(column_named("LAST_SWITCHED"), uptime_ms_);
  // 0x3FFFFFFF ("internal") is kept as sent: it is not a port of the agent's, nor to be dropped.
  if (input_format == 0) record.number(column_named("INPUT_SNMP"), input);
  // With another format the value is not an interface index and the column stays unset; format and
  // value are then kept as extra elements below, if those are wanted.
  if (output_format == 0) record.number(column_named("OUTPUT_SNMP"), output);
  if (record.keep_extra()) {
    // Room for the sample's elements made once: the agent and the sample's own fields, and
    // about as many bytes as its records (a raw header's bytes go in whole). Grown as they came,
    // a sample of a 128-byte header took three allocations.
    flow.extra.reserve(ExtraElements::packed_size(agent_.size(), false) +
                       kSampleFieldsExtra * ExtraElements::packed_size(4, true) + r.remaining());
    if (agent_.size() == 4) record.extra(kExporterIpv4, agent_);
    if (agent_.size() == 16) record.extra(kExporterIpv6, agent_);
    record.sflow_extra(SflowExtra::kSubAgent, summary_.sub_agent);
    record.sflow_extra(SflowExtra::kSourceIdClass, seen.source_class);
    record.sflow_extra(SflowExtra::kSourceIdIndex, seen.source_index);
    record.sflow_extra(SflowExtra::kSampleSequence, seen.sequence);
    record.sflow_extra(SflowExtra::kSamplePool, pool);
    record.sflow_extra(SflowExtra::kDrops, seen.drops);
    if (input_format != 0) {
      record.sflow_extra(SflowExtra::kInputFormat, input_format);
      record.sflow_extra(SflowExtra::kInputValue, input);
    }
    if (output_format != 0) {
      record.sflow_extra(SflowExtra::kOutputFormat, output_format);
      record.sflow_extra(SflowExtra::kOutputValue, output);
    }
  }
  // The promised number of records needs no check of its own: each one takes at least 8 bytes, and
  // take_tagged throws once they run out.
  for (std::uint32_t i = 0; i < records; ++i) {
    std::uint32_t word = 0;
    const ByteReader body = take_tagged(r, Place{"flow sample's record", i, records}, word);
    flow_record(record, data_format(word), body);
  }
  // Must follow the last record, since it settles the length, VLANs and masks from all of them.
  record.finish();
  summary_.samples.push_back(seen);
  ++summary_.flow_samples;
}

void Datagram::flow_record(SampleRecord& record, DataFormat format, ByteReader body) {
  if (format.enterprise != 0) {
    ++summary_.skipped_records;
    return;
  }
  switch (format.format) {
    case kRawHeader:
      // A second raw header would overwrite the first one's fields and mix two headers in one
      // flow, so it is counted as skipped and its content is not checked.
      if (record.has_raw_header()) {
        ++summary_.skipped_records;
        return;
      }
      return record.raw_header(body);
    case kEthernetFrame:
      return record.ethernet_frame(body);
    case kIpv4Data:
      return record.ipv4_data(body);
    case kIpv6Data:
      return record.ipv6_data(body);
    case kExtendedSwitch:
      return record.extended_switch(body);
    case kExtendedRouter:
      return record.extended_router(body);
    case kExtendedGateway:
      return record.extended_gateway(body);
    default:
      ++summary_.skipped_records;
  }
}

void Datagram::counter_sample(ByteReader r, bool expanded) {
  // Sequence, source and number of records, with the source in two words when expanded.
  const std::size_t fixed = expanded ? 16 : 12;
  if (!r.has(fixed)) {
    malformed(std::string(expanded ? "expanded " : "") + "counter sample of " +
              std::to_string(r.remaining()) + " bytes is shorter than its " +
              std::to_string(fixed) + "-byte header");
  }
  SflowSampleSeen seen;
  seen.counter = true;
  seen.sequence = r.u32();
  if (expanded) {
    seen.source_class = r.u32();
    seen.source_index = r.u32();
  } else {
    const std::uint32_t source = r.u32();
    seen.source_class = source >> 24;
    seen.source_index = source & 0xFFFFFF;
  }
  const std::uint32_t records = r.u32();
  // Makes no flow record. The two known formats are checked for length, so that a truncated one
  // rejects the datagram, and the rest are counted as skipped.
  for (std::uint32_t i = 0; i < records; ++i) {
    std::uint32_t word = 0;
    const ByteReader body = take_tagged(r, Place{"counter sample's record", i, records}, word);
    const DataFormat format = data_format(word);
    if (format.enterprise == 0 && format.format == kGenericInterfaceCounters) {
      require(body, kGenericInterfaceLength, "generic interface counters");
    } else if (format.enterprise == 0 && format.format == kEthernetCounters) {
      require(body, kEthernetCountersLength, "Ethernet counters");
    } else {
      ++summary_.skipped_records;
    }
  }
  summary_.samples.push_back(seen);
  ++summary_.counter_samples;
}

}  // namespace

// Reads the version as a 32-bit word, which tells sFlow 5 from NetFlow 5: NetFlow's version has 16
// bits, so its datagrams start 00 05 and sFlow's 00 00 00 05. The size test must stay first, as it
// guards the read.
bool is_sflow(std::string_view data) { return data.size() >= 4 && ByteReader(data).u32() == 5; }

ExportHeader read_sflow_header(std::string_view data) {
  // Enough for the version and the address type, which decide how long the rest of the header must
  // be.
  if (data.size() < 8) malformed(std::to_string(data.size()) + " bytes, too short for a header");
  ByteReader r(data);
  const std::uint32_t version = r.u32();
  if (version != 5) {
    throw UnsupportedVersionError("Unsupported sFlow version " + std::to_string(version));
  }
  const std::uint32_t address_type = r.u32();
  if (address_type > 2) {
    malformed("unknown agent address type " + std::to_string(address_type));
  }
  const std::size_t address = address_type == 1 ? 4 : address_type == 2 ? 16 : 0;
  // The 16 bytes are the four words after the address: sub-agent, sequence, uptime and number of
  // samples. The whole header thus takes 24 bytes with no address, 28 with IPv4 and 40 with IPv6.
  if (!r.has(address + 16)) {
    malformed("header of " + std::to_string(data.size()) + " bytes is cut off (" +
              std::to_string(kHeaderLength - 4 + address) + " needed)");
  }
  r.skip(address);
  ExportHeader header;
  header.version = kSflowVersion;
  header.source_id = r.u32();
  header.sequence = r.u32();
  header.uptime_ms = r.u32();
  const std::uint32_t samples = r.u32();
  // Each sample takes at least its 8-byte format and length: a count the datagram cannot hold
  // is a lie, whatever follows.
  if (samples > r.remaining() / 8) {
    malformed("header promises " + std::to_string(samples) + " samples in " +
              std::to_string(r.remaining()) + " bytes");
  }
  // Here the count is of samples of every kind; Datagram::decode later replaces it with the number
  // of flows.
  header.count = static_cast<int>(samples);
  return header;
}

ExportPacket decode_sflow(std::string_view data, DecodeOptions options) {
  return Datagram(data, options).decode();
}

}  // namespace decoder

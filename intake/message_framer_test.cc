/*
 * Checks the framer without a socket: message() builds IPFIX messages, and frame() plays a stream
 * into a framer in chosen read sizes and collects what comes out. The tests compare that with the
 * messages put in, with the error text for bad headers, and with the bytes left over when a stream
 * stops early. The last test also drives a framer by hand to see its state between steps.
 */
#include "intake/message_framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/netflow_builder.h"

namespace collector {
namespace {

using Step = MessageFramer::Step;

// An IPFIX message of `length` bytes: a header, then one set of padding-like bytes numbered so
// that a message cut or joined wrongly shows.
std::string message(std::size_t length, char fill) {
  std::string m;
  test_support::put16(m, 10);
  test_support::put16(m, static_cast<unsigned>(length));
  // Only the version and Length matter to the framer, so the other twelve header bytes stay zero.
  m.resize(MessageFramer::kHeader, '\0');
  while (m.size() < length) m.push_back(static_cast<char>(fill + m.size() % 7));
  return m;
}

// The outcome of one frame() run; after an error, `partial` keeps its 0 because the run returns
// before reading it.
struct Framed {
  std::vector<std::string> messages;
  std::string error;
  std::size_t partial = 0;
};

// Feeds `stream` to a framer as reads of the given sizes in turn (the last repeated), each read
// taking at most what the framer has room for, as a socket read does.
Framed frame(const std::string& stream, const std::vector<std::size_t>& reads) {
  MessageFramer framer;
  Framed out;
  std::size_t at = 0;
  std::size_t turn = 0;
  while (at < stream.size()) {
    // With reads {3, 17, 5} the chunks are 3, 17, 5, 5 and so on to the end of the stream.
    const std::size_t chunk = reads[std::min(turn++, reads.size() - 1)];
    std::size_t left = std::min(chunk, stream.size() - at);
    // One chunk can span several messages, as room() limits each copy: messages of 40, 16 and 1400
    // bytes in one chunk are copied as 16, 24, 16, 16 and 1384 bytes.
    while (left > 0) {
      const auto room = framer.room();
      const std::size_t n = std::min(left, room.size());
      std::memcpy(room.data(), stream.data() + at, n);
      at += n;
      left -= n;
      Step step = framer.advance(n);
      // The step is replaced so that a message of its header alone reaches the next check at once.
      // Left untaken, it would keep room() empty, `n` would be 0 and the loop would not end.
      if (step == Step::kNeedBlock) step = framer.take_block();
      if (step == Step::kMessage) out.messages.push_back(framer.take_message().str());
      if (step == Step::kMalformed) {
        out.error = framer.error();
        return out;
      }
    }
  }
  out.partial = framer.partial();
  return out;
}

TEST(MessageFramer, CutsAStreamIntoItsMessagesHoweverItIsRead) {
  const std::string a = message(40, 'a'), b = message(16, 'b'), c = message(1400, 'c');
  // Its Length is 0xffff, so both bytes have their high bit set and a signed reading of them would
  // show.
  const std::string largest = message(MessageFramer::kMaxMessage, 'z');
  const struct {
    const char* name;
    std::string stream;
    std::vector<std::size_t> reads;
    std::vector<std::string> messages;
  } cases[] = {
      {"one read for all, joined messages", a + b + c, {100000}, {a, b, c}},
      {"a byte at a time", a + b + c, {1}, {a, b, c}},
      {"reads that split headers", a + b + c, {3, 17, 5}, {a, b, c}},
      {"a message of its header alone", b + b, {7}, {b, b}},
      {"the largest message a Length allows", largest + a, {4096}, {largest, a}},
      {"the largest message in one read", a + largest, {70000}, {a, largest}},
  };
  for (const auto& t : cases) {
    const Framed f = frame(t.stream, t.reads);
    EXPECT_EQ(f.messages, t.messages) << t.name;
    EXPECT_EQ(f.error, "") << t.name;
    EXPECT_EQ(f.partial, 0u) << t.name;
  }
}

TEST(MessageFramer, AStreamThatIsNotIpfixIsGivenUpAtItsFirstBadHeader) {
  std::string v9 = message(40, 'a');
  v9[1] = 9;
  std::string short_length = message(40, 'a');
  // Bytes 2 and 3 now say 0x000f, which is 15, one below the smallest Length accepted.
  short_length[2] = 0;
  short_length[3] = 15;
  const struct {
    const char* name;
    std::string stream;
    std::size_t decoded;
    std::string error;
  } cases[] = {
      {"version 9", v9, 0, "a message of version 9, not 10"},
      {"Length below the header", message(40, 'b') + short_length, 1,
       "a message Length of 15, below the header's 16"},
      {"Length 0", std::string(1, '\0') + std::string(1, '\x0a') + std::string(14, '\0'), 0,
       "a message Length of 0, below the header's 16"},
  };
  for (const auto& t : cases) {
    // With reads of 5 the header is complete at the fourth copy (5 + 5 + 5 + 1), and no error can
    // show before that.
    const Framed f = frame(t.stream, {5});
    EXPECT_EQ(f.messages.size(), t.decoded) << t.name;
    EXPECT_EQ(f.error, t.error) << t.name;
  }
}

TEST(MessageFramer, AStreamCutInsideAMessageLeavesItPartialAndHoldsOnlyThatMessage) {
  const std::string m = message(3000, 'p');
  const Framed f = frame(m.substr(0, 1000), {300});
  EXPECT_TRUE(f.messages.empty());
  // The 16 header bytes count too: 16 + 984 of the body.
  EXPECT_EQ(f.partial, 1000u);
  MessageFramer framer;
  const auto room = framer.room();
  ASSERT_EQ(room.size(), MessageFramer::kHeader);  // a read never takes past the header
  std::memcpy(room.data(), m.data(), room.size());
  EXPECT_EQ(framer.advance(room.size()), Step::kNeedBlock);
  EXPECT_EQ(framer.held_bytes(), 0u);  // no memory until the listener gives it
  EXPECT_TRUE(framer.room().empty());
  framer.take_block();
  // At least, not exactly, because the pool hands out blocks in whole steps, which can be longer
  // than the message.
  EXPECT_GE(framer.held_bytes(), 3000u);
  EXPECT_EQ(framer.room().size(), 3000u - MessageFramer::kHeader);  // nor past the message
}

}  // namespace
}  // namespace collector

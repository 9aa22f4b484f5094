// Cuts a TCP stream of IPFIX messages into messages by each header's Length (RFC 7011 section
// 10.4.1: a stream holds nothing but whole messages, one after another). The framer says where
// the next read goes and how much it may take, so that a read never takes bytes past the message
// in hand: what the exporter sent beyond it stays in the kernel, where TCP's flow control holds
// it back, and a connection holds at most one message (kMaxMessage bytes) of flowtap's memory.
//
//   MessageFramer framer;
//   auto room = framer.room();                  // the 16-byte header first
//   switch (framer.advance(recv(fd, room.data(), room.size(), 0))) {
//     case Step::kNeedBlock: framer.take_block(); break;  // once the budget has room for it
//     case Step::kMessage: queue(framer.take_message()); break;
//     ...
//   }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "intake/datagram_pool.h"

namespace collector {

class MessageFramer {
 public:
  static constexpr std::size_t kHeader = 16;
  // The most a message's 16-bit Length can say.
  static constexpr std::size_t kMaxMessage = 65535;
  static constexpr int kIpfixVersion = 10;

  enum class Step {
    kNeedMore,   // read again into room()
    kNeedBlock,  // the header is in: take_block() once there is memory for block_size() bytes
    kMessage,    // a whole message is in: take_message()
    kMalformed,  // the stream is not IPFIX: error() says why; nothing more can be read
  };

  // Where the next read goes: the rest of the header, or of the message. Empty while a block or
  // a message waits to be taken, or after kMalformed.
  std::span<char> room();
  // `n` bytes were read into room().
  Step advance(std::size_t n);
  // The size of the message whose header is in (its whole Length, the header included).
  std::size_t block_size() const { return length_; }
  // Takes the block for the message whose header is in (after kNeedBlock); returns the next step:
  // kMessage for a message of its header alone, else kNeedMore.
  Step take_block();
  // The whole message (after kMessage); the framer then waits for the next header.
  DatagramBytes take_message();

  // What the framer waits for before it can read on: kNeedBlock, kMessage (one to take), or
  // kNeedMore (room() has room), kMalformed once broken.
  Step waiting() const;
  // Gives back the message that take_message gave, when it could not be queued after all.
  void put_back(DatagramBytes message);
  // Bytes of a message in progress: read and not yet taken (0 between messages).
  std::size_t partial() const;
  // The memory the framer holds now: the block of the message in progress, if any.
  std::size_t held_bytes() const { return block_.capacity(); }
  // Why the stream is malformed (after kMalformed).
  const std::string& error() const { return error_; }

 private:
  enum class State { kHeader, kWaitBlock, kBody, kWhole, kBroken };

  Step check_header();

  State state_ = State::kHeader;
  std::array<char, kHeader> header_{};
  std::size_t header_read_ = 0;
  std::size_t length_ = 0;
  DatagramBytes block_;
  std::size_t body_read_ = 0;  // bytes of the block written, the header's included
  std::string error_;
};

}  // namespace collector

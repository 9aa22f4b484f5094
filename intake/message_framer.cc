/*
 * Moves one stream through five states: the header gathers in header_, the framer waits for a
 * block, the body is read straight into that block, and the whole message waits to be taken. The
 * caller alternates room() and advance(), and calls take_block() or take_message() when a step
 * asks for it. Taking the message starts the next header, while a bad header leaves the framer
 * broken with no room to read into.
 */
#include "intake/message_framer.h"

#include <cstring>

namespace collector {

std::span<char> MessageFramer::room() {
  switch (state_) {
    case State::kHeader:
      return {header_.data() + header_read_, kHeader - header_read_};
    case State::kBody:
      return {block_.writable() + body_read_, length_ - body_read_};
    default:
      return {};
  }
}

MessageFramer::Step MessageFramer::advance(std::size_t n) {
  if (state_ == State::kHeader) {
    header_read_ += n;
    if (header_read_ < kHeader) return Step::kNeedMore;
    return check_header();
  }
  if (state_ == State::kBody) {
    body_read_ += n;
    if (body_read_ < length_) return Step::kNeedMore;
    state_ = State::kWhole;
    return Step::kMessage;
  }
  // While a block or a message is due, room() is empty, so `n` is ignored here; waiting() tells
  // which of the two is due.
  return state_ == State::kBroken ? Step::kMalformed : Step::kNeedMore;
}

// The version and Length are all a stream's framing rests on: a wrong one means that no later
// byte can be trusted to start a message, so the stream is given up, not searched.
MessageFramer::Step MessageFramer::check_header() {
  // A plain char may be signed, and a byte from 0x80 up would then spoil the sum: 0x0b 0xb8 must
  // give 2816 + 184 = 3000.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(header_[i]); };
  const unsigned version = (byte(0) << 8) | byte(1);
  length_ = (byte(2) << 8) | byte(3);
  if (version != kIpfixVersion) {
    error_ = "a message of version " + std::to_string(version) + ", not " +
             std::to_string(kIpfixVersion);
  } else if (length_ < kHeader) {
    error_ = "a message Length of " + std::to_string(length_) + ", below the header's " +
             std::to_string(kHeader);
  } else {
    state_ = State::kWaitBlock;
    return Step::kNeedBlock;
  }
  state_ = State::kBroken;
  return Step::kMalformed;
}

MessageFramer::Step MessageFramer::take_block() {
  block_ = DatagramBytes::of_size(length_);
  std::memcpy(block_.writable(), header_.data(), kHeader);
  body_read_ = kHeader;
  // A Length of 16 leaves no body; in kBody the next read would have zero room, and a recv of zero
  // bytes looks like a closed connection.
  if (body_read_ == length_) {
    state_ = State::kWhole;
    return Step::kMessage;
  }
  state_ = State::kBody;
  return Step::kNeedMore;
}

MessageFramer::Step MessageFramer::waiting() const {
  switch (state_) {
    case State::kWaitBlock:
      return Step::kNeedBlock;
    case State::kWhole:
      return Step::kMessage;
    case State::kBroken:
      return Step::kMalformed;
    default:
      return Step::kNeedMore;
  }
}

std::size_t MessageFramer::partial() const {
  switch (state_) {
    case State::kHeader:
      return header_read_;
    case State::kWaitBlock:
      return kHeader;
    default:
      return body_read_;
  }
}

// Restores the state as if the last byte had just arrived. Call it before any byte of the next
// header is read, since take_message() later resets header_read_ and would lose those bytes.
void MessageFramer::put_back(DatagramBytes message) {
  block_ = std::move(message);
  length_ = block_.size();
  body_read_ = length_;
  header_read_ = kHeader;
  state_ = State::kWhole;
}

DatagramBytes MessageFramer::take_message() {
  state_ = State::kHeader;
  header_read_ = 0;
  body_read_ = 0;
  return std::move(block_);
}

}  // namespace collector

// Reading the one line each side of a control-channel connection sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace vesk::ipc {

enum class LineFault {
  kEnded,     // the peer closed (or reset) the stream before a line feed
  kTooLong,   // more than the allowed bytes without a line feed
  kTimedOut,  // the deadline passed first
  kFailed,    // the socket failed otherwise
};

// The bytes up to and including the first line feed, at most `max_bytes` of
// them, however the peer spreads them, before `deadline`. Bytes after the
// line feed are dropped: each side sends one line per connection.
std::expected<std::string, LineFault> read_line(int fd, std::size_t max_bytes,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace vesk::ipc

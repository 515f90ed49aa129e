#pragma once

// Lines of a Channel, read through one buffer: what the clients and the
// endpoint server both read their peer with.

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ambrix_ipc/transport.hpp"

namespace ambrix_ipc::transport {

inline constexpr std::string_view kLineTooLong = "ipc: line exceeds maximum length";

// Reads lines (ended by "\n"; a "\r" right before it is dropped) of at most
// `max_line` bytes before their "\n", the "\r" included. The partly read
// line lives here, not in the operation that reads, so a fill() abandoned in
// a race loses nothing: bytes are kept as soon as a read returns them, and
// the next turn resumes where it stopped.
class LineReader {
  public:
    static constexpr std::size_t kBufferSize = 8192;
    static constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

    explicit LineReader(Channel& channel, std::size_t max_line = kNoLimit)
        : channel_(channel), max_line_(max_line) {}

    // The next buffered line, if a whole one is there. After end of input
    // the unterminated rest is the last line. A line that is not UTF-8 is
    // an invalid-data error, and so is a line longer than the limit, also
    // one whose end came in the same read as its first byte past the limit:
    // it is reported as soon as that byte has been read, after the whole
    // lines before it; from then on every call reports it.
    std::optional<IoResult<std::string>> take_line();

    // One read from the channel into the buffer; 0 means end of input.
    // Reads nothing more once a line has gone past the limit.
    boost::asio::awaitable<IoResult<std::size_t>> fill();

    // Reads until a whole line is there; nothing at end of input.
    boost::asio::awaitable<IoResult<std::optional<std::string>>> read_line();

    bool at_eof() const noexcept { return eof_; }

  private:
    Channel& channel_;
    std::size_t max_line_;
    std::string pending_;
    // Bytes of pending_ already known to hold no line feed.
    std::size_t scanned_ = 0;
    bool eof_ = false;
    bool too_long_ = false;
    std::array<char, kBufferSize> chunk_{};
};

}  // namespace ambrix_ipc::transport

/*
 * Splits the bytes of a channel into lines. fill adds one read to pending_, take_line cuts the
 * first complete line out of it, and read_line alternates the two until a line, end of input or an
 * error comes. scanned_ records how far pending_ has been searched, so each byte is looked at
 * once. too_long_ stays set, so after one over-long line every later call fails the same way.
 */
#include "ambrix_ipc/line_reader.hpp"

#include <utility>

#include "ambrix_core/text.hpp"

namespace ambrix_ipc::transport {

namespace asio = boost::asio;
namespace text = ambrix_core::text;

namespace {

IoError line_too_long() {
    return IoError(IoErrorKind::InvalidData, std::string(kLineTooLong));
}

}  // namespace

std::optional<IoResult<std::string>> LineReader::take_line() {
    if (too_long_) return IoResult<std::string>(std::unexpect, line_too_long());
    std::string line;
    const auto lf = pending_.find('\n', scanned_);
    // The newline's index is the line's length, so with max_line_ 4 the input "abcd\n" passes (lf
    // 4) and "abcde\n" is too long (lf 5).
    if (lf != std::string::npos && lf > max_line_) {
        too_long_ = true;
    } else if (lf != std::string::npos) {
        std::size_t end = lf;
        // A trailing "\r" is dropped, so CRLF and LF lines come out alike.
        if (end > 0 && pending_[end - 1] == '\r') --end;
        line.assign(pending_, 0, end);
        pending_.erase(0, lf + 1);
        scanned_ = 0;
    } else if (pending_.size() > max_line_) {
        // No need to wait for the end of a line that is already too long.
        too_long_ = true;
    } else if (eof_ && !pending_.empty()) {
        // The peer closed in the middle of a line: what came is the last line.
        line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
    } else {
        // The next search starts at the bytes the next fill appends.
        scanned_ = pending_.size();
        return std::nullopt;
    }
    if (too_long_) {
        pending_.clear();
        scanned_ = 0;
        return IoResult<std::string>(std::unexpect, line_too_long());
    }
    // UTF-8 is checked only on a whole line, so a character split across two reads is not
    // rejected.
    if (!text::is_valid_utf8(line)) {
        return IoResult<std::string>(std::unexpect, IoErrorKind::InvalidData,
                                     "stream did not contain valid UTF-8");
    }
    return IoResult<std::string>(std::move(line));
}

asio::awaitable<IoResult<std::size_t>> LineReader::fill() {
    if (too_long_) co_return std::unexpected(line_too_long());
    if (eof_) co_return std::size_t{0};
    auto n = co_await channel_.read_some(chunk_);
    if (!n) co_return n;
    // Kept at once, before anyone may abandon this read.
    if (*n == 0) {
        eof_ = true;
    } else {
        pending_.append(chunk_.data(), *n);
    }
    co_return n;
}

asio::awaitable<IoResult<std::optional<std::string>>> LineReader::read_line() {
    for (;;) {
        if (auto line = take_line()) {
            if (!*line) co_return std::unexpected(std::move(line->error()));
            co_return std::optional<std::string>(std::move(**line));
        }
        // take_line has already returned any partial last line, so here pending_ is empty and the
        // input has simply ended.
        if (eof_) co_return std::optional<std::string>();
        auto n = co_await fill();
        if (!n) co_return std::unexpected(std::move(n.error()));
    }
}

}  // namespace ambrix_ipc::transport

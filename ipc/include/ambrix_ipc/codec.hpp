#pragma once

// The line codec of the local endpoint. A message is one line: its compact
// JSON text (never holding a raw line feed) and a single "\n". The encoder
// returns the text without the line feed; writers append it and never write
// a line that failed to encode.

#include <expected>
#include <string>
#include <string_view>

#include "ambrix_core/json/error.hpp"
#include "ambrix_ipc/message.hpp"

namespace ambrix_ipc::codec {

std::expected<std::string, ambrix_core::json::Error> encode_line(
    const message::ClientMessage& message);
std::expected<std::string, ambrix_core::json::Error> encode_line(
    const message::ServerMessage& message);

// Reads the text of one line, with or without its line feed (or "\r\n").
// The error's `message` is the text to log; it also carries the position.
std::expected<message::ClientMessage, ambrix_core::json::Error> decode_client_line(
    std::string_view line);
std::expected<message::ServerMessage, ambrix_core::json::Error> decode_server_line(
    std::string_view line);

}  // namespace ambrix_ipc::codec

/*
 * Thin wrappers over the JSON layer. Each wire message is one whole JSON text, encoded or decoded
 * in one call, and the newline framing is left to callers such as send.
 */
#include "ambrix_ipc/codec.hpp"

#include "ambrix_core/json/json.hpp"

namespace ambrix_ipc::codec {

namespace json = ambrix_core::json;

std::expected<std::string, json::Error> encode_line(const message::ClientMessage& message) {
    return json::encode(message);
}

std::expected<std::string, json::Error> encode_line(const message::ServerMessage& message) {
    return json::encode(message);
}

std::expected<message::ClientMessage, json::Error> decode_client_line(std::string_view line) {
    return json::decode<message::ClientMessage>(line);
}

std::expected<message::ServerMessage, json::Error> decode_server_line(std::string_view line) {
    return json::decode<message::ServerMessage>(line);
}

}  // namespace ambrix_ipc::codec

#include "ambrix_ipc/payload.hpp"

namespace ambrix_ipc::payload {

namespace json = ambrix_core::json;

std::expected<std::string, json::Error> encode_tagged(const ServiceStatus& status,
                                                      std::string_view tag_key,
                                                      std::string_view tag_value) {
    auto body = json::encode(status);
    if (!body) return body;
    // The plain form is "{...}" with at least one key, so the tag entry goes
    // right after the opening brace, followed by a comma.
    std::string out = "{";
    out += json::write_compact(json::Value(tag_key));
    out += ':';
    out += json::write_compact(json::Value(tag_value));
    out += ',';
    out.append(*body, 1, std::string::npos);
    return out;
}

}  // namespace ambrix_ipc::payload

#include "model/model.hpp"

#include <utility>

namespace ambrix_agent::model {

namespace {

// The writer fails only for paths that are not UTF-8 and for custom codecs;
// the request types have neither.
template <class T>
std::string encode_infallible(const T& value) {
    auto text = json::encode(value);
    return text ? std::move(*text) : std::string();
}

}  // namespace

std::string encode_body(const EnrollRequest& request) {
    return encode_infallible(request);
}
std::string encode_body(const DevicesSyncRequest& request) {
    return encode_infallible(request);
}
std::string encode_body(const HeartbeatRequest& request) {
    return encode_infallible(request);
}
std::string encode_body(const IngestBatch& batch) {
    return encode_infallible(batch);
}
std::string encode_body(const AckRequest& request) {
    return encode_infallible(request);
}

json::Value to_stored(const IngestItem& item) {
    auto value = json::to_value(item);
    return value ? std::move(*value) : json::Value::object();
}

std::expected<IngestItem, json::Error> from_stored(const json::Value& stored) {
    return json::from_value<IngestItem>(stored);
}

}  // namespace ambrix_agent::model

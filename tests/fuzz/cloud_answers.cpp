// The decoders of the cloud's answers (and of the outbox's stored items): any
// body is refused with a positioned error or decoded into a value that
// encodes to a body decoding back equal.
//
// Input: a digit choosing the answer type (0 token, 1 enroll, 2 heartbeat,
// 3 config, 4 commands, 5 ingest, 6 devices, 7 one command, 8 stored item),
// then the body.
#include <cstdint>

#include "ambrix_core/json/json.hpp"
#include "ambrix_core/log.hpp"
#include "fuzz_check.hpp"
#include "model/model.hpp"

namespace json = ambrix_core::json;
namespace model = ambrix_agent::model;

namespace {

template <class T>
void round_trip(std::string_view body) {
    auto v = json::decode<T>(body);
    if (!v) {
        FUZZ_CHECK(!v.error().message.empty(), "an error without a message");
        ambrix_fuzz::refused(v.error().to_string());
        return;
    }
    auto text = json::encode(*v);
    FUZZ_CHECK(text.has_value(), "a decoded answer does not encode");
    auto again = json::decode<T>(*text);
    FUZZ_CHECK(again.has_value(), "an encoded answer does not decode");
    FUZZ_CHECK(*again == *v, "an encoded answer decodes differently");
    (void)json::debug(*v);
}

void stored_item(std::string_view body) {
    auto value = json::parse(body);
    if (!value) return ambrix_fuzz::refused(value.error().to_string());
    auto item = model::from_stored(*value);
    if (!item) return ambrix_fuzz::refused(item.error().to_string());
    auto again = model::from_stored(model::to_stored(*item));
    FUZZ_CHECK(again.has_value(), "a stored item does not read back");
    FUZZ_CHECK(*again == *item, "a stored item reads back differently");
    (void)model::encode_body(model::IngestBatch{.items = {*item}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!ambrix_fuzz::verbose()) ambrix_core::log::set_sinks({});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view body = ambrix_fuzz::text(data + 1, size - 1);
    switch (static_cast<unsigned>(data[0] - '0') % 9) {
        case 0:
            round_trip<model::TokenResponse>(body);
            break;
        case 1:
            round_trip<model::EnrollResponse>(body);
            break;
        case 2:
            round_trip<model::HeartbeatResponse>(body);
            break;
        case 3:
            round_trip<model::ConfigResponse>(body);
            break;
        case 4:
            round_trip<model::CommandsResponse>(body);
            break;
        case 5:
            round_trip<model::IngestResponse>(body);
            break;
        case 6:
            round_trip<model::DevicesSyncResponse>(body);
            break;
        case 7:
            round_trip<model::Command>(body);
            break;
        default:
            stored_item(body);
            break;
    }
    return 0;
}

// Lines from the agent, as its clients read them: refused with an error
// text, or read into a message that encodes to one line that reads back equal.
#include <cstdint>

#include "ambrix_ipc/codec.hpp"
#include "fuzz_check.hpp"

namespace codec = ambrix_ipc::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto m = codec::decode_server_line(ambrix_fuzz::text(data, size));
    if (!m) {
        FUZZ_CHECK(!m.error().message.empty(), "an error without a message");
        ambrix_fuzz::refused(m.error().to_string());
        return 0;
    }
    auto line = codec::encode_line(*m);
    FUZZ_CHECK(line.has_value(), "a message read from a line does not encode");
    FUZZ_CHECK(line->find('\n') == std::string::npos, "an encoded line holds a line feed");
    auto again = codec::decode_server_line(*line);
    FUZZ_CHECK(again.has_value(), "an encoded line does not read back");
    FUZZ_CHECK(*again == *m, "an encoded line reads back as another message");
    return 0;
}

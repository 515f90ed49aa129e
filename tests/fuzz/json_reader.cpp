// The generic JSON reader: any text is either refused with a positioned error
// or read into a value whose compact and pretty forms read back to it.
#include <cstdint>

#include "ambrix_core/json/value.hpp"
#include "fuzz_check.hpp"

namespace json = ambrix_core::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto v = json::parse(ambrix_fuzz::text(data, size));
    if (!v) {
        FUZZ_CHECK(!v.error().message.empty(), "an error without a message");
        ambrix_fuzz::refused(v.error().to_string());
        return 0;
    }
    std::string compact = json::write_compact(*v);
    auto again = json::parse(compact);
    FUZZ_CHECK(again.has_value(), "the compact form does not read back");
    FUZZ_CHECK(json::write_compact(*again) == compact, "the compact form is not stable");
    auto pretty = json::parse(json::write_pretty(*v));
    FUZZ_CHECK(pretty.has_value(), "the pretty form does not read back");
    FUZZ_CHECK(json::write_compact(*pretty) == compact, "the pretty form reads back differently");
    return 0;
}

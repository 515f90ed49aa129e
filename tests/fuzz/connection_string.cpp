// Enrollment connection strings: refused with a reason, or decoded into a URL
// and code that encode back to a string decoding to the same values.
#include <cstdint>

#include "ambrix_ipc/connect.hpp"
#include "fuzz_check.hpp"

namespace connect = ambrix_ipc::connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto d = connect::decode(ambrix_fuzz::text(data, size));
    if (!d) {
        ambrix_fuzz::refused("decode error " + std::to_string(static_cast<int>(d.error())));
        return 0;
    }
    FUZZ_CHECK(connect::validate_code(d->code).has_value(), "a decoded code that is not valid");
    auto host = connect::host_of(d->url);
    FUZZ_CHECK(host.has_value() && *host == d->host, "a decoded host that is not the URL's");
    auto again = connect::decode(connect::encode(d->url, d->code));
    FUZZ_CHECK(again.has_value(), "a re-encoded string does not decode");
    FUZZ_CHECK(*again == *d, "a re-encoded string decodes differently");
    return 0;
}

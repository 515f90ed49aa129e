#include <optional>
#include <utility>

#include "client/blocking.hpp"
#include "enroll/enroll.hpp"

namespace ambrix_agent::enroll {

// Enrollment reads and writes files as well as sending its request, so the
// whole of it runs on the blocking pool.

client::Task<std::expected<Enrolled, EnrollError>> enroll_from_blob(
    EnrollContext context, std::string blob, boost::asio::thread_pool& blocking_pool,
    client::HttpTimings timings) {
    std::optional<std::expected<Enrolled, EnrollError>> out;
    co_await client::run_interruptible(blocking_pool, [&](const std::atomic<bool>& stop) {
        out.emplace(enroll_from_blob_blocking(context, blob, timings, &stop));
    });
    co_return std::move(*out);
}

client::Task<Result<Identity>> ensure_identity(client::CloudClient& client, Settings settings) {
    std::optional<Result<Identity>> out;
    co_await client.with_calls([&](client::CloudCalls& calls, const std::atomic<bool>& stop) {
        out.emplace(ensure_identity_blocking(settings, calls, &stop));
    });
    co_return std::move(*out);
}

}  // namespace ambrix_agent::enroll

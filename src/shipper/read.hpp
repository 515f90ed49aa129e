#pragma once

// One device read with a time limit, as the pass and the watch step make it.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "shipper/clock.hpp"
#include "source/source.hpp"

namespace ambrix_agent::shipper {

// The snapshot of `device_uid`, or none when the device gave none within `limit`; a read that
// runs over is abandoned.
boost::asio::awaitable<std::optional<source::Snapshot>> read_device(
    std::shared_ptr<const source::Source> source, std::string device_uid,
    std::shared_ptr<Clock> clock, Clock::duration limit);

}  // namespace ambrix_agent::shipper

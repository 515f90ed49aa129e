#pragma once

// One device read, and one device list, with a time limit, as the pass and the watch step make
// them.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "model/model.hpp"
#include "shipper/clock.hpp"
#include "source/source.hpp"

namespace ambrix_agent::shipper {

// The snapshot of `device_uid`, or none when the device gave none within `limit`; a read that
// runs over is abandoned.
boost::asio::awaitable<std::optional<source::Snapshot>> read_device(
    std::shared_ptr<const source::Source> source, std::string device_uid,
    std::shared_ptr<Clock> clock, Clock::duration limit);

// The devices the source declares (possibly none), or nothing when it gave no list within
// `limit` or its listing failed: the caller then keeps what it knew. A listing that runs over, or
// whose caller is cancelled, is abandoned.
boost::asio::awaitable<std::optional<std::vector<model::DeviceDecl>>> list_devices(
    std::shared_ptr<const source::Source> source, std::shared_ptr<Clock> clock,
    Clock::duration limit);

}  // namespace ambrix_agent::shipper

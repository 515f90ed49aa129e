#pragma once

// Shared by the one-shot requests and the streaming client: whole-buffer
// writes and the mapping of Asio errors.

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "ambrix_ipc/transport.hpp"

namespace ambrix_ipc::transport::detail {

IoError from_error_code(const boost::system::error_code& ec);

// Repeats writes until every byte is accepted; a write that accepts no
// bytes fails with the kind write zero.
boost::asio::awaitable<IoResult<void>> write_all(Channel& channel, std::string_view data);

}  // namespace ambrix_ipc::transport::detail

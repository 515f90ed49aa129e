/*
 * Sends a shutdown ignore for `episode` through the one-shot client on an io_context of its own,
 * and reports "ok", the error's variant index, or the index of any answer other than Ok.
 */
#include "ipc_answer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ambrix_ipc/oneshot.hpp"

namespace outage {

std::string send_ignore(std::uint64_t episode) {
    namespace message = ambrix_ipc::message;
    boost::asio::io_context io;
    auto answer = boost::asio::co_spawn(
        io, ambrix_ipc::oneshot::request(message::Request{message::ShutdownIgnore{episode}}),
        boost::asio::use_future);
    // Runs the coroutine to completion on this thread; the future is fulfilled only then, so
    // `answer.get()` before this would block forever.
    io.run();
    const auto result = answer.get();
    if (!result) return "failed: error case " + std::to_string(result.error().index());
    if (!std::holds_alternative<message::Ok>(*result))
        return "answer case " + std::to_string(result->index());
    return "ok";
}

}  // namespace outage

#pragma once

// A stand-in for the one-shot request operation: it records every request
// and answers from a script, so a command's conversation with the agent can
// be checked request by request.

#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "ambrix_core/json/json.hpp"
#include "cli_client/mod.hpp"

namespace ambrix_agent::cli_client::testing {

class FakeRequests {
  public:
    using Answer = oneshot::Result;

    // Answers, in order, one per request; a request beyond them fails the
    // test and gets a transport failure.
    explicit FakeRequests(std::vector<Answer> answers = {})
        : answers_(answers.begin(), answers.end()) {}

    RequestFn fn() {
        return [this](const message::Request& r) -> boost::asio::awaitable<Answer> {
            seen_.push_back(r);
            if (answers_.empty()) {
                ADD_FAILURE() << "unexpected request " << ambrix_core::json::debug(r);
                co_return std::unexpected(oneshot::Transport{"no answer scripted"});
            }
            auto a = std::move(answers_.front());
            answers_.pop_front();
            co_return a;
        };
    }

    const std::vector<message::Request>& seen() const { return seen_; }
    std::vector<std::string> seen_names() const {
        std::vector<std::string> out;
        for (const auto& r : seen_) {
            auto text = ambrix_core::json::debug(r);
            out.push_back(text.substr(0, text.find_first_of(" ({")));
        }
        return out;
    }
    std::size_t left() const { return answers_.size(); }

  private:
    std::deque<Answer> answers_;
    std::vector<message::Request> seen_;
};

template <class T>
T run(boost::asio::awaitable<T> op) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
    io.run();
    return result.get();
}

inline oneshot::Result answer(message::Response r) {
    return oneshot::Result(std::move(r));
}
inline oneshot::Result failure(oneshot::OneShotError e) {
    return std::unexpected(std::move(e));
}

}  // namespace ambrix_agent::cli_client::testing

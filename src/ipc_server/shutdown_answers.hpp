#pragma once

// The queue of local clients' answers to a countdown, from the endpoint to the sampling loop.
// Any local user may answer, as fast as they like, so the queue must stay small whatever comes.
// The loop tells the queue which episode's countdown runs. Applied in the order they came, only
// the first defer and the first ignore of that countdown can change it: every other answer
// (another episode, no countdown, a second defer or ignore) would change nothing. So the queue
// keeps exactly those two, in the order they came, and drops the rest as it comes; nothing that
// can change the outcome, or whom it is attributed to, is ever pushed out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/runtime/queue.hpp"

namespace ambrix_agent::ipc_server::backend {

// A local client's answer to a countdown: defer it (true) or ignore it (false).
struct ShutdownAnswer {
    std::uint64_t episode = 0;
    bool defer = false;
    std::uint32_t uid = 0;  // the user id of the client that answered

    friend bool operator==(const ShutdownAnswer&, const ShutdownAnswer&) = default;
};

namespace detail {
class AnswerCore;
}

class ShutdownAnswerReceiver;

// The endpoint's end; copied to get more senders.
class ShutdownAnswerSender {
  public:
    ShutdownAnswerSender(const ShutdownAnswerSender& other);
    ShutdownAnswerSender(ShutdownAnswerSender&& other) noexcept;
    ShutdownAnswerSender& operator=(ShutdownAnswerSender other) noexcept;
    ~ShutdownAnswerSender();

    // Queues the answer when it is the first defer or the first ignore waiting for the
    // countdown that runs; any other is dropped, as applying it would change nothing. Fails
    // only when the receiver is gone.
    std::expected<void, ambrix_core::runtime::Closed> send(ShutdownAnswer answer) const;

    // How many answers wait for the receiver.
    std::size_t waiting() const;

  private:
    friend std::pair<ShutdownAnswerSender, ShutdownAnswerReceiver> shutdown_answer_queue();
    explicit ShutdownAnswerSender(std::shared_ptr<detail::AnswerCore> core);
    void release();

    std::shared_ptr<detail::AnswerCore> core_;
};

// The sampling loop's end.
class ShutdownAnswerReceiver {
  public:
    ShutdownAnswerReceiver(ShutdownAnswerReceiver&& other) noexcept;
    ShutdownAnswerReceiver& operator=(ShutdownAnswerReceiver other) noexcept;
    ~ShutdownAnswerReceiver();

    // The episode whose countdown runs, none while none does. Set after every step of the
    // supervisor, before its notice reaches a client, so that an answer is judged by the
    // state it came in. Answers already waiting stay.
    void set_countdown(std::optional<std::uint64_t> episode);

    // Every answer waiting, in the order they came, once there is at least one; nullopt once every
    // sender is gone and nothing waits. A cancelled wait takes nothing. The receiver must outlive
    // the wait.
    boost::asio::awaitable<std::optional<std::vector<ShutdownAnswer>>> async_recv_all();

    // Every answer waiting, without waiting; Empty or Closed when there is none.
    std::expected<std::vector<ShutdownAnswer>, ambrix_core::runtime::TryRecvError> try_recv_all();

    // Closes the queue and takes what waits, at once: every answer a sender was told was
    // queued is among them, and every later send fails.
    std::vector<ShutdownAnswer> close();

  private:
    friend std::pair<ShutdownAnswerSender, ShutdownAnswerReceiver> shutdown_answer_queue();
    explicit ShutdownAnswerReceiver(std::shared_ptr<detail::AnswerCore> core);

    std::shared_ptr<detail::AnswerCore> core_;
};

// A queue with no countdown running yet.
std::pair<ShutdownAnswerSender, ShutdownAnswerReceiver> shutdown_answer_queue();

}  // namespace ambrix_agent::ipc_server::backend

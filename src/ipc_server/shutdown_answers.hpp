#pragma once

// The queue of local clients' answers to a countdown, from the endpoint to the sampling loop.
// Any local user may answer, as fast as they like, so the queue is bounded. Answers stay in the
// order they came and the loop takes everything waiting in one go, so they take effect as if
// applied one by one: an ignore is never lost to a later defer.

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

// How many answers may wait at once.
inline constexpr std::size_t kPendingAnswers = 64;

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

    // Queues the answer after those waiting; a repeat of an answer the same user has waiting
    // (same episode, same kind) is dropped, as applying it would change nothing. When the queue
    // is full, the oldest answer of the user with the most waiting makes room. Fails only when
    // the receiver is gone.
    std::expected<void, ambrix_core::runtime::Closed> send(ShutdownAnswer answer) const;

    // How many answers wait for the receiver.
    std::size_t waiting() const;

  private:
    friend std::pair<ShutdownAnswerSender, ShutdownAnswerReceiver> shutdown_answer_queue(
        std::size_t capacity);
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
    friend std::pair<ShutdownAnswerSender, ShutdownAnswerReceiver> shutdown_answer_queue(
        std::size_t capacity);
    explicit ShutdownAnswerReceiver(std::shared_ptr<detail::AnswerCore> core);

    std::shared_ptr<detail::AnswerCore> core_;
};

std::pair<ShutdownAnswerSender, ShutdownAnswerReceiver> shutdown_answer_queue(
    std::size_t capacity = kPendingAnswers);

}  // namespace ambrix_agent::ipc_server::backend

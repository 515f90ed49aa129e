#pragma once

// Unbounded multi-producer, single-consumer queue. Senders are copied to get more producers; the
// receiver learns when the last sender is gone, and senders learn when the receiver is gone.

#include "ambrix_core/runtime/detail/wait_list.hpp"
#include "ambrix_core/runtime/errors.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace ambrix_core::runtime {

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
class QueueCore final : public WaitCore {
  public:
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class UnboundedSender;
template <class T>
class UnboundedReceiver;
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_queue();

template <class T>
class UnboundedSender {
  public:
    UnboundedSender(const UnboundedSender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lk(core_->mtx);
            ++core_->senders;
        }
    }
    UnboundedSender(UnboundedSender&& other) noexcept : core_(std::move(other.core_)) {}
    UnboundedSender& operator=(UnboundedSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~UnboundedSender() { release(); }

    // Queues `value`, or hands it back if the receiver is gone.
    std::expected<void, SendError<T>> send(T value) const {
        if (!core_) return std::unexpected(SendError<T>{std::move(value)});
        std::vector<detail::WaitNodePtr> wake;
        {
            std::lock_guard lk(core_->mtx);
            if (!core_->receiver_alive) return std::unexpected(SendError<T>{std::move(value)});
            core_->items.push_back(std::move(value));
            core_->waiters.take_all(wake);
        }
        detail::complete_all(wake);
        return {};
    }

    // True once the receiver is gone: every later send fails.
    bool is_closed() const {
        if (!core_) return true;
        std::lock_guard lk(core_->mtx);
        return !core_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_queue();
    explicit UnboundedSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

    void release() {
        if (!core_) return;
        std::vector<detail::WaitNodePtr> wake;
        {
            std::lock_guard lk(core_->mtx);
            if (--core_->senders == 0) core_->waiters.take_all(wake);
        }
        detail::complete_all(wake);
        core_.reset();
    }

    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
class UnboundedReceiver {
  public:
    UnboundedReceiver(UnboundedReceiver&& other) noexcept : core_(std::move(other.core_)) {}
    UnboundedReceiver& operator=(UnboundedReceiver other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~UnboundedReceiver() { release(); }

    // The next item; nullopt once every sender is gone and the queue is drained. A receive that
    // is cancelled (a lost race, an aborted task) takes no item: the item stays queued.
    // The receiver must outlive the wait.
    boost::asio::awaitable<std::optional<T>> async_recv() {
        auto core = core_;
        if (!core) co_return std::nullopt;
        for (;;) {
            if (auto item = take(*core)) co_return std::move(*item);
            auto ready = [raw = core.get()] { return !raw->items.empty() || raw->senders == 0; };
            co_await detail::park(core, 0, ready);
            co_await detail::throw_if_cancelled_after_wake();
        }
    }

    std::expected<T, TryRecvError> try_recv() {
        if (!core_) return std::unexpected(TryRecvError::Closed);
        std::lock_guard lk(core_->mtx);
        if (!core_->items.empty()) {
            T value = std::move(core_->items.front());
            core_->items.pop_front();
            return value;
        }
        return std::unexpected(core_->senders == 0 ? TryRecvError::Closed : TryRecvError::Empty);
    }

  private:
    template <class U>
    friend std::pair<UnboundedSender<U>, UnboundedReceiver<U>> unbounded_queue();
    explicit UnboundedReceiver(std::shared_ptr<detail::QueueCore<T>> core)
        : core_(std::move(core)) {}

    // An item if one is queued, nullopt-in-optional once closed and drained, nothing otherwise.
    static std::optional<std::optional<T>> take(detail::QueueCore<T>& core) {
        std::lock_guard lk(core.mtx);
        if (!core.items.empty()) {
            std::optional<T> value(std::move(core.items.front()));
            core.items.pop_front();
            return value;
        }
        if (core.senders == 0) return std::optional<T>();
        return std::nullopt;
    }

    void release() {
        if (!core_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard lk(core_->mtx);
            core_->receiver_alive = false;
            dropped.swap(core_->items);
        }
        core_.reset();
    }

    std::shared_ptr<detail::QueueCore<T>> core_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_queue() {
    auto core = std::make_shared<detail::QueueCore<T>>();
    return {UnboundedSender<T>(core), UnboundedReceiver<T>(core)};
}

}  // namespace ambrix_core::runtime

#pragma once

// Broadcast ring of fixed capacity. Every receiver gets every item sent after it subscribed,
// as long as it keeps within the ring; a receiver that falls further behind is told how many
// items it missed and continues with the oldest one still held. Senders never wait.

#include "ambrix_core/runtime/detail/wait_list.hpp"
#include "ambrix_core/runtime/errors.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ambrix_core::runtime {

// The receiver fell behind and `skipped` items were overwritten before it read them.
struct Lagged {
    std::uint64_t skipped;
    friend bool operator==(Lagged, Lagged) = default;
};

using BroadcastError = std::variant<Lagged, Closed>;

namespace detail {

template <class T>
class BroadcastCore final : public WaitCore {
  public:
    explicit BroadcastCore(std::size_t capacity) : ring(capacity) {}

    std::vector<std::optional<T>> ring;  // item n lives at n % capacity
    std::uint64_t next = 0;              // number of the next item sent
    std::size_t senders = 1;
    std::size_t receivers = 0;
};

}  // namespace detail

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;
template <class T>
BroadcastSender<T> broadcast_channel(std::size_t capacity);

template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : core_(std::move(other.core_)), pos_(other.pos_) {}
    BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
        std::swap(core_, other.core_);
        std::swap(pos_, other.pos_);
        return *this;
    }
    ~BroadcastReceiver() {
        if (!core_) return;
        std::lock_guard lk(core_->mtx);
        --core_->receivers;
    }

    // The next item, Lagged{n} if n items were lost (the next call returns the oldest held
    // item), or Closed once every sender is gone and all held items were read. A cancelled
    // receive reads nothing. The receiver must outlive the wait.
    // A moved-from receiver reports Closed.
    boost::asio::awaitable<std::expected<T, BroadcastError>> async_recv() {
        auto core = core_;
        if (!core) co_return std::unexpected(BroadcastError(Closed{}));
        for (;;) {
            if (auto outcome = take(*core)) co_return std::move(*outcome);
            auto ready = [raw = core.get(), pos = pos_] {
                return raw->next != pos || raw->senders == 0;
            };
            co_await detail::park(core, 0, ready);
            co_await detail::throw_if_cancelled_after_wake();
        }
    }

  private:
    friend class BroadcastSender<T>;
    // The caller has already counted this receiver in core->receivers.
    BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core, std::uint64_t pos)
        : core_(std::move(core)), pos_(pos) {}

    std::optional<std::expected<T, BroadcastError>> take(detail::BroadcastCore<T>& core) {
        std::lock_guard lk(core.mtx);
        const std::uint64_t cap = core.ring.size();
        if (core.next - pos_ > cap) {
            const std::uint64_t oldest = core.next - cap;
            const std::uint64_t skipped = oldest - pos_;
            pos_ = oldest;
            return std::expected<T, BroadcastError>(std::unexpect, Lagged{skipped});
        }
        if (pos_ != core.next) {
            std::expected<T, BroadcastError> out(*core.ring[pos_ % cap]);
            ++pos_;
            return out;
        }
        if (core.senders == 0) return std::expected<T, BroadcastError>(std::unexpect, Closed{});
        return std::nullopt;
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::uint64_t pos_;  // number of the next item to read
};

template <class T>
class BroadcastSender {
  public:
    BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
        if (core_) {
            std::lock_guard lk(core_->mtx);
            ++core_->senders;
        }
    }
    BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Stores `value` for every current receiver and returns how many there are. With no
    // receiver, or from a moved-from sender, the value is dropped and handed back.
    std::expected<std::size_t, SendError<T>> send(T value) const {
        if (!core_) return std::unexpected(SendError<T>{std::move(value)});
        std::vector<detail::WaitNodePtr> wake;
        std::optional<T> overwritten;  // destroyed outside the lock
        std::size_t receivers = 0;
        {
            std::lock_guard lk(core_->mtx);
            if (core_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
            auto& slot = core_->ring[core_->next % core_->ring.size()];
            overwritten.swap(slot);
            slot.emplace(std::move(value));
            ++core_->next;
            receivers = core_->receivers;
            core_->waiters.take_all(wake);
        }
        detail::complete_all(wake);
        return receivers;
    }

    // A receiver that starts with the next item sent; from a moved-from sender, a receiver that
    // reports Closed.
    BroadcastReceiver<T> subscribe() const {
        if (!core_) return BroadcastReceiver<T>(nullptr, 0);
        std::lock_guard lk(core_->mtx);
        ++core_->receivers;
        return BroadcastReceiver<T>(core_, core_->next);
    }

  private:
    template <class U>
    friend BroadcastSender<U> broadcast_channel(std::size_t capacity);
    explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core)
        : core_(std::move(core)) {}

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

    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// A broadcast holding the last `capacity` items (a capacity of 0 is taken as 1). It starts
// without receivers; they come from subscribe().
template <class T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
    return BroadcastSender<T>(
        std::make_shared<detail::BroadcastCore<T>>(std::max<std::size_t>(capacity, 1)));
}

}  // namespace ambrix_core::runtime

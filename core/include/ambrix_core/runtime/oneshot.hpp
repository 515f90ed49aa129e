#pragma once

// One-shot reply channel: one value from one sender to one receiver. The sender can tell that
// the receiver has gone; the receiver tells a reply from a dropped sender and from a time-out.

#include "ambrix_core/runtime/detail/wait_list.hpp"
#include "ambrix_core/runtime/errors.hpp"
#include "ambrix_core/runtime/race.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace ambrix_core::runtime {

enum class OneshotError {
    Closed,    // the sender was dropped without sending
    TimedOut,  // no reply within the time limit
};

namespace detail {

template <class T>
class OneshotCore final : public WaitCore {
  public:
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    bool sent = false;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T>
class OneshotSender {
  public:
    OneshotSender(OneshotSender&& other) noexcept : core_(std::move(other.core_)) {}
    OneshotSender& operator=(OneshotSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~OneshotSender() { release(); }

    // Delivers the reply; hands it back if the receiver is gone or a reply was already sent.
    std::expected<void, SendError<T>> send(T value) {
        if (!core_) return std::unexpected(SendError<T>{std::move(value)});
        std::vector<detail::WaitNodePtr> wake;
        {
            std::lock_guard lk(core_->mtx);
            if (!core_->receiver_alive || core_->sent)
                return std::unexpected(SendError<T>{std::move(value)});
            core_->value.emplace(std::move(value));
            core_->sent = true;
            core_->waiters.take_all(wake);
        }
        detail::complete_all(wake);
        return {};
    }

    // True once the receiver is gone (it gave up waiting or was dropped).
    bool is_closed() const {
        if (!core_) return true;
        std::lock_guard lk(core_->mtx);
        return !core_->receiver_alive;
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotCore<T>> core) : core_(std::move(core)) {}

    void release() {
        if (!core_) return;
        std::vector<detail::WaitNodePtr> wake;
        {
            std::lock_guard lk(core_->mtx);
            core_->sender_alive = false;
            core_->waiters.take_all(wake);
        }
        detail::complete_all(wake);
        core_.reset();
    }

    std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver(OneshotReceiver&& other) noexcept : core_(std::move(other.core_)) {}
    OneshotReceiver& operator=(OneshotReceiver other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~OneshotReceiver() { release(); }

    // Waits for the reply without a time limit. A cancelled wait leaves a reply in place.
    boost::asio::awaitable<std::expected<T, OneshotError>> recv() {
        auto core = core_;
        if (!core) co_return std::unexpected(OneshotError::Closed);
        for (;;) {
            if (auto outcome = take(*core)) co_return std::move(*outcome);
            auto ready = [raw = core.get()] { return raw->value || !raw->sender_alive; };
            co_await detail::park(core, 0, ready);
            co_await detail::throw_if_cancelled_after_wake();
        }
    }

    // Waits at most `limit` for the reply. A reply that arrives later stays receivable.
    template <class Rep, class Period>
    boost::asio::awaitable<std::expected<T, OneshotError>> recv_for(
        std::chrono::duration<Rep, Period> limit) {
        auto outcome = co_await with_timeout(recv(), limit);
        if (!outcome) co_return std::unexpected(OneshotError::TimedOut);
        co_return std::move(*outcome);
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotCore<T>> core)
        : core_(std::move(core)) {}

    static std::optional<std::expected<T, OneshotError>> take(detail::OneshotCore<T>& core) {
        std::lock_guard lk(core.mtx);
        if (core.value) {
            std::expected<T, OneshotError> out(std::move(*core.value));
            core.value.reset();
            return out;
        }
        // Also covers a second receive after the reply was taken.
        if (!core.sender_alive || core.sent)
            return std::expected<T, OneshotError>(std::unexpect, OneshotError::Closed);
        return std::nullopt;
    }

    void release() {
        if (!core_) return;
        std::optional<T> dropped;
        {
            std::lock_guard lk(core_->mtx);
            core_->receiver_alive = false;
            dropped.swap(core_->value);
        }
        core_.reset();
    }

    std::shared_ptr<detail::OneshotCore<T>> core_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto core = std::make_shared<detail::OneshotCore<T>>();
    return {OneshotSender<T>(core), OneshotReceiver<T>(core)};
}

}  // namespace ambrix_core::runtime

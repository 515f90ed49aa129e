#pragma once

// Latest-value channel. The sender stores a value and bumps a version; each receiver remembers
// the version it has seen and can wait for a newer one. Receivers only ever see the newest value.

#include "ambrix_core/runtime/detail/wait_list.hpp"
#include "ambrix_core/runtime/errors.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace ambrix_core::runtime {

namespace detail {

template <class T>
class WatchCore final : public WaitCore {
  public:
    explicit WatchCore(T initial) : value(std::move(initial)) {}

    // Lock order: value_mtx before mtx. `value` is guarded by value_mtx, the rest by mtx.
    std::shared_mutex value_mtx;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 1;
    bool sender_alive = true;
};

}  // namespace detail

// Shared read access to the current value. Holds a read lock on the channel: keep it short and
// never across a co_await, or a sender on another thread stalls.
template <class T>
class WatchRef {
  public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

  private:
    template <class>
    friend class WatchSender;
    template <class>
    friend class WatchReceiver;
    WatchRef(std::shared_mutex& m, const T& value) : lock_(m), value_(&value) {}

    std::shared_lock<std::shared_mutex> lock_;
    const T* value_;
};

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial);

template <class T>
class WatchReceiver {
  public:
    WatchReceiver(const WatchReceiver& other) : core_(other.core_), seen_(other.seen_) {
        if (!core_) return;
        std::lock_guard lk(core_->mtx);
        ++core_->receivers;
    }
    WatchReceiver(WatchReceiver&& other) noexcept
        : core_(std::move(other.core_)), seen_(other.seen_) {}
    WatchReceiver& operator=(WatchReceiver other) noexcept {
        std::swap(core_, other.core_);
        std::swap(seen_, other.seen_);
        return *this;
    }
    ~WatchReceiver() {
        if (!core_) return;
        std::lock_guard lk(core_->mtx);
        --core_->receivers;
    }

    // A receiver that was moved from (or subscribed from a moved-from sender) has no value:
    // borrow() and get() throw logic_error, changed() reports Closed.
    WatchRef<T> borrow() const {
        if (!core_) detail::throw_moved_from("WatchReceiver");
        return WatchRef<T>(core_->value_mtx, core_->value);
    }
    T get() const { return *borrow(); }

    // Whether a version newer than the one this receiver has seen exists.
    bool has_changed() const {
        if (!core_) return false;
        std::lock_guard lk(core_->mtx);
        return core_->version != seen_;
    }

    // Counts the current version as seen.
    void mark_seen() {
        if (!core_) return;
        std::lock_guard lk(core_->mtx);
        seen_ = core_->version;
    }

    // Counts the current version as not seen: the next changed() completes at once.
    void mark_changed() {
        if (!core_) return;
        std::lock_guard lk(core_->mtx);
        seen_ = core_->version - 1;  // versions only grow, so any other number means "newer"
    }

    // Completes when a version newer than the seen one exists and marks it seen. Reports Closed
    // once the sender is gone and every version has been seen. A cancelled wait marks nothing.
    // The receiver must outlive the wait.
    boost::asio::awaitable<std::expected<void, Closed>> changed() {
        auto core = core_;
        if (!core) co_return std::unexpected(Closed{});
        for (;;) {
            {
                std::lock_guard lk(core->mtx);
                if (core->version != seen_) {
                    seen_ = core->version;
                    co_return std::expected<void, Closed>();
                }
                if (!core->sender_alive) co_return std::unexpected(Closed{});
            }
            auto ready = [raw = core.get(), seen = seen_] {
                return raw->version != seen || !raw->sender_alive;
            };
            co_await detail::park(core, 0, ready);
            co_await detail::throw_if_cancelled_after_wake();
        }
    }

  private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
    // The caller has already counted this receiver in core->receivers.
    WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, std::uint64_t seen)
        : core_(std::move(core)), seen_(seen) {}

    std::shared_ptr<detail::WatchCore<T>> core_;
    std::uint64_t seen_;
};

template <class T>
class WatchSender {
  public:
    WatchSender(WatchSender&& other) noexcept : core_(std::move(other.core_)) {}
    WatchSender& operator=(WatchSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~WatchSender() { release(); }

    // Stores `value` and wakes the receivers, but only while at least one receiver exists;
    // returns false (nothing stored) otherwise, and from a moved-from sender.
    bool send(T value) {
        if (!core_) return false;
        std::vector<detail::WaitNodePtr> wake;
        {
            std::unique_lock vlk(core_->value_mtx);
            std::lock_guard lk(core_->mtx);
            if (core_->receivers == 0) return false;
            core_->value = std::move(value);
            ++core_->version;
            core_->waiters.take_all(wake);
        }
        detail::complete_all(wake);
        return true;
    }

    // Stores `value` whether or not a receiver exists, and wakes the receivers even if the value
    // equals the previous one. Returns the previous value.
    T send_replace(T value) {
        send_modify([&value](T& current) { std::swap(current, value); });
        return value;
    }

    // Changes the stored value in place, then wakes the receivers, as send_replace does.
    // `modify` runs under the channel's write lock and must not use the channel.
    // send_replace, send_modify, borrow and get throw logic_error on a moved-from sender.
    template <class F>
    void send_modify(F&& modify) {
        if (!core_) detail::throw_moved_from("WatchSender");
        std::vector<detail::WaitNodePtr> wake;
        {
            std::unique_lock vlk(core_->value_mtx);
            std::forward<F>(modify)(core_->value);
            std::lock_guard lk(core_->mtx);
            ++core_->version;
            core_->waiters.take_all(wake);
        }
        detail::complete_all(wake);
    }

    WatchRef<T> borrow() const {
        if (!core_) detail::throw_moved_from("WatchSender");
        return WatchRef<T>(core_->value_mtx, core_->value);
    }
    T get() const { return *borrow(); }

    // A new receiver that counts the current value as seen; from a moved-from sender, a
    // receiver that reports Closed.
    WatchReceiver<T> subscribe() const {
        if (!core_) return WatchReceiver<T>(nullptr, 0);
        std::lock_guard lk(core_->mtx);
        ++core_->receivers;
        return WatchReceiver<T>(core_, core_->version);
    }

  private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch_channel(U initial);
    explicit WatchSender(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {}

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

    std::shared_ptr<detail::WatchCore<T>> core_;
};

// A channel holding `initial`; the receiver returned counts it as seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
    auto core = std::make_shared<detail::WatchCore<T>>(std::move(initial));
    return {WatchSender<T>(core), WatchReceiver<T>(core, 0)};
}

}  // namespace ambrix_core::runtime

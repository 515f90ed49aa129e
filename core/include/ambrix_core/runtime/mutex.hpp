#pragma once

// Asynchronous locks: a waiting task yields instead of blocking its thread. Both hand the lock
// directly to the longest waiting task (FIFO), so no waiter starves. Guards may be held across
// co_await and released on any thread; they keep the lock's state alive on their own.

#include "ambrix_core/runtime/detail/wait_list.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace ambrix_core::runtime {

template <class T>
class RwLock;

namespace detail {

class MutexCore final : public WaitCore {
  public:
    bool locked = false;

    void unlock() {
        for (;;) {
            WaitNodePtr next;
            {
                std::lock_guard lk(mtx);
                if (waiters.empty()) {
                    locked = false;
                    return;
                }
                next = waiters.pop_front();  // stays locked: ownership passes to `next`
            }
            if (next->complete({})) return;
            // Its waiter went with its context: the lock passes on.
        }
    }
};

}  // namespace detail

class MutexGuard {
  public:
    MutexGuard(MutexGuard&&) noexcept = default;
    MutexGuard& operator=(MutexGuard&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~MutexGuard() { release(); }

  private:
    friend class Mutex;
    explicit MutexGuard(std::shared_ptr<detail::MutexCore> core) : core_(std::move(core)) {}
    void release() {
        if (core_) std::exchange(core_, nullptr)->unlock();
    }
    std::shared_ptr<detail::MutexCore> core_;
};

// A mutex that guards no data of its own; it serialises the work done while a guard lives.
class Mutex {
  public:
    Mutex() : core_(std::make_shared<detail::MutexCore>()) {}
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    boost::asio::awaitable<MutexGuard> lock() {
        if (auto guard = try_lock()) co_return std::move(*guard);
        auto core = core_;
        auto take = [raw = core.get()] {
            if (raw->locked) return false;
            raw->locked = true;
            return true;
        };
        co_await detail::park(core, 0, take);
        co_return MutexGuard(core);
    }

    std::optional<MutexGuard> try_lock() {
        std::lock_guard lk(core_->mtx);
        if (core_->locked) return std::nullopt;
        core_->locked = true;
        return MutexGuard(core_);
    }

  private:
    std::shared_ptr<detail::MutexCore> core_;
};

namespace detail {

template <class T>
class RwLockCore final : public WaitCore {
  public:
    static constexpr int kRead = 0;
    static constexpr int kWrite = 1;

    template <class... Args>
    explicit RwLockCore(Args&&... args) : data(std::forward<Args>(args)...) {}

    T data;
    std::size_t readers = 0;
    bool writer = false;

    // Whether a new request may take the lock at once (mtx held). A queued request goes first,
    // so a waiting writer holds back new readers and cannot be starved by them.
    bool try_take(int kind) {
        if (writer || !waiters.empty()) return false;
        if (kind == kRead) {
            ++readers;
            return true;
        }
        if (readers != 0) return false;
        writer = true;
        return true;
    }

    // Hands the lock to the waiters at the head of the queue that may now hold it (mtx held):
    // one writer, or every reader up to the next queued writer.
    void grant(std::vector<WaitNodePtr>& wake) {
        while (!waiters.empty() && !writer) {
            if (waiters.front().kind == kRead) {
                ++readers;
                wake.push_back(waiters.pop_front());
            } else {
                if (readers != 0) break;
                writer = true;
                wake.push_back(waiters.pop_front());
            }
        }
    }

    void on_waiter_cancelled(std::vector<WaitNodePtr>& wake) override { grant(wake); }

    void release(int kind) {
        std::vector<WaitNodePtr> wake;
        {
            std::lock_guard lk(mtx);
            if (kind == kRead)
                --readers;
            else
                writer = false;
            grant(wake);
        }
        hand_over(wake);
    }

    // Completes granted waiters; a grant whose waiter went with its context is given back.
    void hand_over(std::vector<WaitNodePtr>& wake) override {
        for (auto& node : wake)
            if (!node->complete({})) release(node->kind);
        wake.clear();
    }
};

template <class T, bool Write>
class RwGuard {
  public:
    RwGuard(RwGuard&&) noexcept = default;
    RwGuard& operator=(RwGuard&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~RwGuard() { release(); }

    std::conditional_t<Write, T&, const T&> operator*() const { return core_->data; }
    std::conditional_t<Write, T*, const T*> operator->() const { return &core_->data; }

  private:
    template <class>
    friend class runtime::RwLock;
    explicit RwGuard(std::shared_ptr<RwLockCore<T>> core) : core_(std::move(core)) {}
    void release() {
        if (core_)
            std::exchange(core_, nullptr)
                ->release(Write ? RwLockCore<T>::kWrite : RwLockCore<T>::kRead);
    }
    std::shared_ptr<RwLockCore<T>> core_;
};

}  // namespace detail

template <class T>
using ReadGuard = detail::RwGuard<T, false>;
template <class T>
using WriteGuard = detail::RwGuard<T, true>;

// A read-write lock around a value of T: many readers or one writer at a time.
template <class T>
class RwLock {
  public:
    template <class... Args>
    explicit RwLock(Args&&... args)
        : core_(std::make_shared<detail::RwLockCore<T>>(std::forward<Args>(args)...)) {}
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    boost::asio::awaitable<ReadGuard<T>> read() { return acquire<ReadGuard<T>>(Core::kRead); }
    boost::asio::awaitable<WriteGuard<T>> write() { return acquire<WriteGuard<T>>(Core::kWrite); }

    std::optional<ReadGuard<T>> try_read() {
        std::lock_guard lk(core_->mtx);
        if (!core_->try_take(Core::kRead)) return std::nullopt;
        return ReadGuard<T>(core_);
    }

    std::optional<WriteGuard<T>> try_write() {
        std::lock_guard lk(core_->mtx);
        if (!core_->try_take(Core::kWrite)) return std::nullopt;
        return WriteGuard<T>(core_);
    }

  private:
    using Core = detail::RwLockCore<T>;

    template <class Guard>
    boost::asio::awaitable<Guard> acquire(int kind) {
        {
            std::unique_lock lk(core_->mtx);
            if (core_->try_take(kind)) {
                lk.unlock();
                co_return Guard(core_);
            }
        }
        auto core = core_;
        auto take = [raw = core.get(), kind] { return raw->try_take(kind); };
        co_await detail::park(core, kind, take);
        co_return Guard(std::move(core));  // granted: the guard now owns the lock
    }

    std::shared_ptr<Core> core_;
};

}  // namespace ambrix_core::runtime

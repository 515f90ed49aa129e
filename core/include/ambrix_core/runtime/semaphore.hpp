#pragma once

// Counting semaphore with asynchronous acquire. A released permit goes straight to the longest
// waiting task, so waiters are served in order.

#include "ambrix_core/runtime/detail/wait_list.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

namespace ambrix_core::runtime {

namespace detail {

class SemaphoreCore final : public WaitCore {
  public:
    explicit SemaphoreCore(std::size_t permits) : permits(permits) {}

    std::size_t permits;

    void release() {
        for (;;) {
            WaitNodePtr next;
            {
                std::lock_guard lk(mtx);
                if (waiters.empty()) {
                    ++permits;
                    return;
                }
                next = waiters.pop_front();  // the permit passes to `next` directly
            }
            if (next->complete({})) return;
            // Its waiter went with its context: the permit passes on.
        }
    }
};

}  // namespace detail

// One permit, given back when destroyed.
class SemaphorePermit {
  public:
    SemaphorePermit(SemaphorePermit&&) noexcept = default;
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~SemaphorePermit() { release(); }

  private:
    friend class Semaphore;
    explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core)
        : core_(std::move(core)) {}
    void release() {
        if (core_) std::exchange(core_, nullptr)->release();
    }
    std::shared_ptr<detail::SemaphoreCore> core_;
};

class Semaphore {
  public:
    explicit Semaphore(std::size_t permits)
        : core_(std::make_shared<detail::SemaphoreCore>(permits)) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    boost::asio::awaitable<SemaphorePermit> acquire() {
        if (auto permit = try_acquire()) co_return std::move(*permit);
        auto core = core_;
        auto take = [raw = core.get()] {
            if (raw->permits == 0 || !raw->waiters.empty()) return false;
            --raw->permits;
            return true;
        };
        co_await detail::park(core, 0, take);
        co_return SemaphorePermit(core);
    }

    // A permit if one is free and nobody is queued for it.
    std::optional<SemaphorePermit> try_acquire() {
        std::lock_guard lk(core_->mtx);
        if (core_->permits == 0 || !core_->waiters.empty()) return std::nullopt;
        --core_->permits;
        return SemaphorePermit(core_);
    }

    // Permits free at this moment.
    std::size_t available() const {
        std::lock_guard lk(core_->mtx);
        return core_->permits;
    }

  private:
    std::shared_ptr<detail::SemaphoreCore> core_;
};

}  // namespace ambrix_core::runtime

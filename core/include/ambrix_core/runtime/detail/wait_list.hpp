#pragma once

// Parking of asynchronous waiters, shared by the channels and locks of this runtime.
//
// A primitive keeps its state and a WaitList behind one std::mutex (WaitCore). A task that must
// wait is parked as a WaitNode; whoever takes the node out of the list (a notifier, or the
// cancellation handler) completes it, so every node completes exactly once. Completion is always
// posted to the waiter's own executor, never run inline under a lock.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ambrix_core::runtime::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

class WaitNode {
  public:
    virtual ~WaitNode() = default;
    // Resumes the waiter with `ec` on its executor. Called at most once, without locks held.
    virtual void complete(error_code ec) = 0;

    int kind = 0;  // what the waiter waits for, when a primitive has more than one kind
};

using WaitNodePtr = std::shared_ptr<WaitNode>;

// FIFO of parked waiters; guarded by the owning WaitCore's mutex.
class WaitList {
  public:
    bool empty() const { return nodes_.empty(); }
    const WaitNode& front() const { return *nodes_.front(); }
    void push(WaitNodePtr node) { nodes_.push_back(std::move(node)); }

    WaitNodePtr pop_front() {
        WaitNodePtr node = std::move(nodes_.front());
        nodes_.pop_front();
        return node;
    }

    bool remove(const WaitNode* node) {
        auto it = std::find_if(nodes_.begin(), nodes_.end(),
                               [node](const WaitNodePtr& n) { return n.get() == node; });
        if (it == nodes_.end()) return false;
        nodes_.erase(it);
        return true;
    }

    void take_all(std::vector<WaitNodePtr>& out) {
        for (auto& n : nodes_) out.push_back(std::move(n));
        nodes_.clear();
    }

  private:
    std::deque<WaitNodePtr> nodes_;
};

class WaitCore {
  public:
    WaitCore() = default;
    WaitCore(const WaitCore&) = delete;
    WaitCore& operator=(const WaitCore&) = delete;
    virtual ~WaitCore() = default;

    // Called with `mtx` held after a waiter left the list through cancellation, so that a
    // primitive can hand on what the departed waiter was blocking (the read-write lock).
    virtual void on_waiter_cancelled(std::vector<WaitNodePtr>& wake) { (void)wake; }

    std::mutex mtx;
    WaitList waiters;
};

inline void complete_all(std::vector<WaitNodePtr>& nodes, error_code ec = {}) {
    for (auto& n : nodes) n->complete(ec);
    nodes.clear();
}

template <class Handler>
class HandlerNode final : public WaitNode {
    using Executor = decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                           asio::execution::outstanding_work.tracked));

  public:
    explicit HandlerNode(Handler handler)
        : work_(asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    void complete(error_code ec) override {
        asio::post(work_, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
    }

  private:
    Executor work_;  // keeps the waiter's context running while it is parked
    Handler handler_;
};

// Installed in the waiter's cancellation slot. It only ever acts on a node that is still parked,
// so a late signal after a notifier took the node is harmless, and a parked waiter that is
// cancelled has consumed nothing.
class ParkCancel {
  public:
    ParkCancel(std::weak_ptr<WaitCore> core, std::weak_ptr<WaitNode> node)
        : core_(std::move(core)), node_(std::move(node)) {}

    void operator()(asio::cancellation_type_t type) {
        if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                     asio::cancellation_type::total)) == asio::cancellation_type::none)
            return;
        auto core = core_.lock();
        auto node = node_.lock();
        if (!core || !node) return;
        std::vector<WaitNodePtr> wake;
        {
            std::lock_guard lk(core->mtx);
            if (!core->waiters.remove(node.get())) return;
            core->on_waiter_cancelled(wake);
        }
        node->complete(asio::error::operation_aborted);
        complete_all(wake);
    }

  private:
    std::weak_ptr<WaitCore> core_;
    std::weak_ptr<WaitNode> node_;
};

// Completes at once if `ready()` (called with core->mtx held) returns true, otherwise parks the
// caller in core->waiters until a notifier completes it. Completes with operation_aborted if the
// wait is cancelled while parked.
// Callers pass `ready` as a named object: g++ 12 destroys the captures of a lambda written inside
// a co_await expression twice.
template <class Ready, class Token>
auto async_park(std::shared_ptr<WaitCore> core, int kind, Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<WaitCore> core, int kind, Ready ready) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto node =
                std::make_shared<HandlerNode<std::decay_t<decltype(handler)>>>(std::move(handler));
            node->kind = kind;
            {
                std::unique_lock lk(core->mtx);
                if (!ready()) {
                    core->waiters.push(node);
                    lk.unlock();
                    if (slot.is_connected()) slot.template emplace<ParkCancel>(core, node);
                    return;
                }
            }
            node->complete({});
        },
        token, std::move(core), kind, std::move(ready));
}

// A receive that was woken but whose task has meanwhile been cancelled must not take its item:
// it leaves it where it is and reports the cancellation instead.
// Follows the task's throw_if_cancelled setting, like any other co_await after a cancellation.
inline asio::awaitable<void> throw_if_cancelled_after_wake() {
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    const auto state = co_await asio::this_coro::cancellation_state;
    if (throws && state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace ambrix_core::runtime::detail

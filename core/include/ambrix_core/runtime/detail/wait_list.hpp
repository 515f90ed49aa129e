#pragma once

// Parking of asynchronous waiters, shared by the channels and locks of this runtime.
//
// A primitive keeps its state and a WaitList behind one std::mutex (WaitCore). A task that must
// wait is parked as a WaitNode; whoever takes the node out of the list (a notifier, or the
// cancellation handler) completes it, so every node completes exactly once. Completion is always
// posted to the waiter's own executor, never run inline under a lock.
//
// A parked waiter belongs to the execution context of its executor, as Asio's own pending
// operations do: when the context shuts down (~io_context), PendingService destroys the waiter
// without running it, so the waiting coroutine is destroyed and its RAII cleanup runs. The
// channel then keeps only an empty node, so frame and channel do not keep each other alive, and
// a later notification finds nothing to post into the dead context.

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ambrix_core::runtime::detail {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// Ownership by the execution context

// Something that holds a handler of an execution context outside the context's own queue.
class PendingOp {
  public:
    virtual ~PendingOp() = default;
    // Destroys the handler without running it; called once, when the context shuts down.
    virtual void abandon() noexcept = 0;
};

// Per execution context: the pending operations whose handlers it must destroy at shutdown.
class PendingService final : public asio::execution_context::service {
  public:
    inline static asio::execution_context::id id;

    explicit PendingService(asio::execution_context& ctx) : service(ctx) {}

    void add(const std::shared_ptr<PendingOp>& op) {
        std::lock_guard lk(mtx_);
        ops_.insert_or_assign(op.get(), op);
    }

    void remove(const PendingOp* op) {
        std::lock_guard lk(mtx_);
        ops_.erase(op);
    }

  private:
    void shutdown() override {
        std::vector<std::shared_ptr<PendingOp>> ops;
        {
            std::lock_guard lk(mtx_);
            for (auto& [raw, weak] : ops_)
                if (auto op = weak.lock()) ops.push_back(std::move(op));
            ops_.clear();
        }
        // Outside the lock: destroying a coroutine may wake or drop other waiters.
        for (auto& op : ops) op->abandon();
    }

    std::mutex mtx_;
    std::unordered_map<const PendingOp*, std::weak_ptr<PendingOp>> ops_;
};

template <class Executor>
asio::execution_context& context_of(const Executor& ex) {
    if constexpr (asio::can_query<const Executor&, asio::execution::context_t>::value)
        return asio::query(ex, asio::execution::context);
    else
        return ex.context();
}

template <class Handler>
using tracked_executor_t =
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>;

// A handler kept for later completion on its own executor. While it is kept, it holds work on
// that executor (the waiter keeps its context running) and is registered with the context.
template <class Handler>
class KeptHandler {
  public:
    explicit KeptHandler(Handler handler)
        : service_(&asio::use_service<PendingService>(
              context_of(asio::get_associated_executor(handler)))),
          work_(asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked)),
          handler_(std::move(handler)) {}

    PendingService& service() const { return *service_; }

    // Posts `make(handler)` to the handler's executor, once; false if the handler is gone
    // (completed before, or abandoned by its context). The caller holds the owner's lock, so a
    // concurrent shutdown of the context either abandons the handler first or finds the
    // completion already queued, where the context destroys it.
    template <class Make>
    bool post(const PendingOp* owner, Make&& make) {
        if (!handler_) return false;
        service_->remove(owner);
        auto work = std::move(*work_);
        work_.reset();
        auto fn = std::forward<Make>(make)(std::move(*handler_));
        handler_.reset();
        asio::post(work, std::move(fn));
        return true;
    }

    // Moves the handler (and the work it holds) into `out`, to be destroyed outside the lock.
    void take(std::optional<Handler>& out_handler,
              std::optional<tracked_executor_t<Handler>>& out_work) {
        if (!handler_) return;
        out_handler.emplace(std::move(*handler_));
        handler_.reset();
        out_work.emplace(std::move(*work_));
        work_.reset();
    }

    bool has_handler() const { return handler_.has_value(); }

  private:
    PendingService* service_;  // valid while a handler is kept: the context abandons it first
    std::optional<tracked_executor_t<Handler>> work_;
    std::optional<Handler> handler_;
};

// ---------------------------------------------------------------------------------------------
// Wait lists

class WaitNode {
  public:
    virtual ~WaitNode() = default;
    // Resumes the waiter with `ec` on its executor. Called at most once, without locks held.
    // False if the waiter is gone with its context: whatever was handed to it (a lock, a
    // permit) must be passed on.
    virtual bool complete(error_code ec) = 0;

    int kind = 0;  // what the waiter waits for, when a primitive has more than one kind

    // Guarded by the owning WaitCore's mutex.
    bool published = false;        // the parking step has run (the node may be in the list)
    bool cancelled_early = false;  // cancelled before the parking step ran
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

    // Completes the waiters that on_waiter_cancelled() let in (without `mtx` held).
    virtual void hand_over(std::vector<WaitNodePtr>& wake) {
        for (auto& node : wake) node->complete({});
        wake.clear();
    }

    std::mutex mtx;
    WaitList waiters;
};

inline void complete_all(std::vector<WaitNodePtr>& nodes, error_code ec = {}) {
    for (auto& n : nodes) n->complete(ec);
    nodes.clear();
}

template <class Handler>
class HandlerNode final : public WaitNode, public PendingOp {
  public:
    // A node registered with the context of the handler's executor.
    static std::shared_ptr<HandlerNode> make(Handler handler) {
        auto node = std::make_shared<HandlerNode>(std::move(handler));
        node->kept_.service().add(node);
        return node;
    }

    explicit HandlerNode(Handler handler) : kept_(std::move(handler)) {}

    ~HandlerNode() override {
        // Dropped while still holding its waiter (the primitive went away with it parked):
        // the waiter is destroyed, as it would be at shutdown.
        std::optional<Handler> handler;
        std::optional<tracked_executor_t<Handler>> work;
        {
            std::lock_guard lk(mtx_);
            if (kept_.has_handler()) kept_.service().remove(this);
            kept_.take(handler, work);
        }
    }

    bool complete(error_code ec) override {
        std::lock_guard lk(mtx_);
        return kept_.post(this, [ec](Handler h) {
            return [h = std::move(h), ec]() mutable { std::move(h)(ec); };
        });
    }

    void abandon() noexcept override {
        std::optional<Handler> handler;
        std::optional<tracked_executor_t<Handler>> work;
        {
            std::lock_guard lk(mtx_);
            kept_.take(handler, work);
        }
        // Destroyed here, outside the lock.
    }

  private:
    std::mutex mtx_;
    KeptHandler<Handler> kept_;
};

// Installed in the waiter's cancellation slot before the waiter is parked. It only ever acts on
// a node that is still parked, so a late signal after a notifier took the node is harmless, and
// a parked waiter that is cancelled has consumed nothing. A signal that comes before the parking
// step is remembered, and the parking step then completes the wait as cancelled.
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
            if (!node->published) {
                node->cancelled_early = true;
                return;
            }
            if (!core->waiters.remove(node.get())) return;
            core->on_waiter_cancelled(wake);
        }
        node->complete(asio::error::operation_aborted);
        core->hand_over(wake);
    }

  private:
    std::weak_ptr<WaitCore> core_;
    std::weak_ptr<WaitNode> node_;
};

// Completes at once if `ready()` (called with core->mtx held) returns true, otherwise parks the
// caller in core->waiters until a notifier completes it. Completes with operation_aborted if the
// wait is cancelled while parked.
//
// The cancel handler is installed before the node is parked: from that moment another thread
// may complete the node and resume the waiter, which then owns its cancellation slot again, so
// the initiation touches neither slot nor handler after parking.
// Callers pass `ready` as a named object: g++ 12 destroys the captures of a lambda written inside
// a co_await expression twice.
template <class Ready, class Token>
auto async_park(std::shared_ptr<WaitCore> core, int kind, Ready ready, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [](auto handler, std::shared_ptr<WaitCore> core, int kind, Ready ready) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto node = HandlerNode<std::decay_t<decltype(handler)>>::make(std::move(handler));
            node->kind = kind;
            if (slot.is_connected()) slot.template emplace<ParkCancel>(core, node);
            error_code outcome;
            {
                std::lock_guard lk(core->mtx);
                node->published = true;
                if (node->cancelled_early) {
                    outcome = asio::error::operation_aborted;
                } else if (!ready()) {
                    core->waiters.push(std::move(node));
                    return;
                }
            }
            node->complete(outcome);
        },
        token, std::move(core), kind, std::move(ready));
}

inline bool is_operation_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// Throws operation_aborted if the calling task has been cancelled, whatever its
// throw_if_cancelled setting: a cancellation that came before a wait is not forgotten by it.
inline asio::awaitable<void> throw_if_task_cancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// async_park for a coroutine: a task that is already cancelled does not park.
template <class Ready>
asio::awaitable<void> park(std::shared_ptr<WaitCore> core, int kind, Ready ready) {
    co_await throw_if_task_cancelled();
    co_await async_park(std::move(core), kind, std::move(ready), asio::use_awaitable);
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

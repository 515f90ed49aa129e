#pragma once

// Cancellation token tree. Cancelling a token cancels every token derived from it through
// child(), never its parent or siblings. Tokens are cheap handles to shared state and may be
// copied to and cancelled from any thread.

#include "ambrix_core/runtime/detail/wait_list.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

namespace ambrix_core::runtime {

namespace detail {

class CancelNode final : public WaitCore {
  public:
    CancelNode() { arm(); }

    // Keeps `parent` alive, so that a token whose own handle was dropped still passes the
    // cancellation of its ancestors on to its children.
    explicit CancelNode(std::shared_ptr<CancelNode> parent) : parent_(std::move(parent)) {
        arm();
        // Runs at once if the parent is already cancelled.
        parent_link_.emplace(parent_->source.get_token(), Propagate{this});
    }

    std::stop_source source;

  private:
    struct Propagate {
        CancelNode* self;
        void operator()() const noexcept { self->source.request_stop(); }
    };
    struct WakeWaiters {
        CancelNode* self;
        void operator()() const noexcept {
            std::vector<WaitNodePtr> wake;
            {
                std::lock_guard lk(self->mtx);
                self->waiters.take_all(wake);
            }
            complete_all(wake);
        }
    };

    void arm() { wake_.emplace(source.get_token(), WakeWaiters{this}); }

    std::shared_ptr<CancelNode> parent_;

    // Declared last so they are unregistered first: a stop_callback's destructor waits for a
    // callback running on another thread, which still uses `source` and the wait list.
    std::optional<std::stop_callback<WakeWaiters>> wake_;
    std::optional<std::stop_callback<Propagate>> parent_link_;
};

}  // namespace detail

// Keeps a callback registered with a token; unregisters it when destroyed. Destruction waits
// for the callback if it is running on another thread at that moment.
class CancelRegistration {
  public:
    CancelRegistration() = default;

  private:
    friend class CancelToken;
    using Callback = std::stop_callback<std::function<void()>>;
    explicit CancelRegistration(std::unique_ptr<Callback> cb) : cb_(std::move(cb)) {}
    std::unique_ptr<Callback> cb_;
};

class CancelToken {
  public:
    // A new root token.
    CancelToken() : node_(std::make_shared<detail::CancelNode>()) {}

    // A token cancelled with this one (and with its ancestors) but cancellable on its own.
    // The child of a cancelled token starts cancelled.
    CancelToken child() const { return CancelToken(std::make_shared<detail::CancelNode>(node_)); }

    void cancel() const { node_->source.request_stop(); }
    bool is_cancelled() const { return node_->source.stop_requested(); }

    // Completes once the token is cancelled (at once if it already is). Cancelling the wait
    // itself ends it with operation_aborted.
    boost::asio::awaitable<void> cancelled() const {
        auto node = node_;
        return detail::park(node, 0, [raw = node.get()] { return raw->source.stop_requested(); });
    }

    // Runs `callback` on the cancelling thread when the token is cancelled, or at once on this
    // thread if it already is. The callback must not throw.
    [[nodiscard]] CancelRegistration on_cancel(std::function<void()> callback) const {
        return CancelRegistration(std::make_unique<CancelRegistration::Callback>(
            node_->source.get_token(), std::move(callback)));
    }

  private:
    explicit CancelToken(std::shared_ptr<detail::CancelNode> node) : node_(std::move(node)) {}
    std::shared_ptr<detail::CancelNode> node_;
};

}  // namespace ambrix_core::runtime

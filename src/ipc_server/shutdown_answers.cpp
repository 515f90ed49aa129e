/*
 * Implements the answer queue as one core guarded by its mutex, which every sender and the
 * receiver hold by shared pointer. Senders are counted, so the last one to go wakes a parked
 * receiver, and the receiver's liveness decides whether sends still succeed. send filters each
 * answer through put, checking it against the countdown the receiver set, and then wakes every
 * waiter. The receiver takes the whole pending list at once: without waiting, by parking until
 * something arrives or every sender is gone, or by closing.
 */
#include "ipc_server/shutdown_answers.hpp"

#include <algorithm>
#include <mutex>

#include "ambrix_core/runtime/detail/wait_list.hpp"

namespace ambrix_agent::ipc_server::backend {

namespace rt = ambrix_core::runtime;

namespace detail {

class AnswerCore final : public rt::detail::WaitCore {
  public:
    AnswerCore() { pending.reserve(2); }

    // Called with `mtx` held. Only the first defer and the first ignore of the running
    // countdown can change it; both wait in the order they came. Everything else is dropped:
    // applied, it would change nothing.
    void put(ShutdownAnswer answer) {
        // With countdown 7, the answers (7, defer, uid 1), (7, defer, uid 2), (7, ignore, uid 3)
        // and (6, defer, uid 4) leave pending as uid 1 then uid 3. The second defer matches an
        // earlier one, and episode 6 is not running.
        if (!countdown || answer.episode != *countdown) return;
        const bool second = std::any_of(pending.begin(), pending.end(), [&](const auto& a) {
            return a.episode == answer.episode && a.defer == answer.defer;
        });
        if (!second) pending.push_back(answer);
    }

    // At most two per countdown the receiver has named since it last took them.
    std::vector<ShutdownAnswer> pending;
    // Written only by set_countdown; while it is none, put drops every answer.
    std::optional<std::uint64_t> countdown;
    // Starts at one for the sender shutdown_answer_queue makes. Copies add one, moves carry the
    // pointer without counting, and release subtracts one.
    std::size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

// ---------------------------------------------------------------- sender

ShutdownAnswerSender::ShutdownAnswerSender(std::shared_ptr<detail::AnswerCore> core)
    : core_(std::move(core)) {}

ShutdownAnswerSender::ShutdownAnswerSender(const ShutdownAnswerSender& other) : core_(other.core_) {
    if (core_) {
        std::lock_guard lk(core_->mtx);
        ++core_->senders;
    }
}

ShutdownAnswerSender::ShutdownAnswerSender(ShutdownAnswerSender&& other) noexcept
    : core_(std::move(other.core_)) {}

// Taking the argument by value and swapping hands the old core to `other`, whose destructor
// releases it and lowers that queue's sender count.
ShutdownAnswerSender& ShutdownAnswerSender::operator=(ShutdownAnswerSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
}

ShutdownAnswerSender::~ShutdownAnswerSender() {
    release();
}

void ShutdownAnswerSender::release() {
    if (!core_) return;
    std::vector<rt::detail::WaitNodePtr> wake;
    {
        std::lock_guard lk(core_->mtx);
        // Only the last sender wakes the waiters, so a parked async_recv_all looks again and
        // reports the queue closed once nothing waits.
        if (--core_->senders == 0) core_->waiters.take_all(wake);
    }
    rt::detail::complete_all(wake);
    core_.reset();
}

std::expected<void, rt::Closed> ShutdownAnswerSender::send(ShutdownAnswer answer) const {
    if (!core_) return std::unexpected(rt::Closed{});
    std::vector<rt::detail::WaitNodePtr> wake;
    {
        std::lock_guard lk(core_->mtx);
        // A dropped answer still reports success; only a gone receiver fails the send.
        if (!core_->receiver_alive) return std::unexpected(rt::Closed{});
        core_->put(answer);
        // Waiters are woken even when put dropped the answer. async_recv_all then gets Empty and
        // parks again.
        core_->waiters.take_all(wake);
    }
    rt::detail::complete_all(wake);
    return {};
}

std::size_t ShutdownAnswerSender::waiting() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->mtx);
    return core_->pending.size();
}

// ---------------------------------------------------------------- receiver

ShutdownAnswerReceiver::ShutdownAnswerReceiver(std::shared_ptr<detail::AnswerCore> core)
    : core_(std::move(core)) {}

ShutdownAnswerReceiver::ShutdownAnswerReceiver(ShutdownAnswerReceiver&& other) noexcept
    : core_(std::move(other.core_)) {}

ShutdownAnswerReceiver& ShutdownAnswerReceiver::operator=(ShutdownAnswerReceiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
}

ShutdownAnswerReceiver::~ShutdownAnswerReceiver() {
    if (!core_) return;
    std::lock_guard lk(core_->mtx);
    core_->receiver_alive = false;
    // Waiting answers are discarded and later sends fail; close does the same but hands the
    // answers over.
    core_->pending.clear();
}

std::expected<std::vector<ShutdownAnswer>, rt::TryRecvError>
ShutdownAnswerReceiver::try_recv_all() {
    if (!core_) return std::unexpected(rt::TryRecvError::Closed);
    std::lock_guard lk(core_->mtx);
    // Closed is reported only when nothing waits, so answers queued before the last sender went
    // are still handed out first.
    if (core_->pending.empty())
        return std::unexpected(core_->senders == 0 ? rt::TryRecvError::Closed
                                                   : rt::TryRecvError::Empty);
    std::vector<ShutdownAnswer> out;
    // Swapping in a vector reserved for two leaves the core's list ready for the next answers
    // without regrowing.
    out.reserve(2);
    out.swap(core_->pending);
    return out;
}

void ShutdownAnswerReceiver::set_countdown(std::optional<std::uint64_t> episode) {
    if (!core_) return;
    std::lock_guard lk(core_->mtx);
    core_->countdown = episode;
}

std::vector<ShutdownAnswer> ShutdownAnswerReceiver::close() {
    std::vector<ShutdownAnswer> out;
    if (!core_) return out;
    std::lock_guard lk(core_->mtx);
    core_->receiver_alive = false;
    out.swap(core_->pending);
    return out;
}

boost::asio::awaitable<std::optional<std::vector<ShutdownAnswer>>>
ShutdownAnswerReceiver::async_recv_all() {
    // The local copy is what park is given, and it keeps alive the object the predicate's raw
    // pointer refers to while suspended.
    auto core = core_;
    if (!core) co_return std::nullopt;
    for (;;) {
        auto taken = try_recv_all();
        if (taken) co_return std::move(*taken);
        if (taken.error() == rt::TryRecvError::Closed) co_return std::nullopt;
        // The same two conditions that let try_recv_all return something other than Empty.
        auto ready = [raw = core.get()] { return !raw->pending.empty() || raw->senders == 0; };
        co_await rt::detail::park(core, 0, ready);
        co_await rt::detail::throw_if_cancelled_after_wake();
    }
}

std::pair<ShutdownAnswerSender, ShutdownAnswerReceiver> shutdown_answer_queue() {
    auto core = std::make_shared<detail::AnswerCore>();
    return {ShutdownAnswerSender(core), ShutdownAnswerReceiver(core)};
}

}  // namespace ambrix_agent::ipc_server::backend

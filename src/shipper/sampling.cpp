/*
 * Starts one loop task on the first hand() and feeds it through queues from then on. That first
 * call installs the endpoint's answer and notice-query queues on the shared state and opens a
 * queue of run parts. It then spawns a task that owns a Protector over the process's supervisor
 * and runs local_loop under a child token. stop() cancels that token, drops the parts queue and
 * joins the task, logging rather than rethrowing any failure.
 */
#include "shipper/sampling.hpp"

#include <exception>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "ambrix_core/log.hpp"
#include "ipc_server/shared_state.hpp"
#include "shipper/protector.hpp"
#include "shutdown/supervisor.hpp"

namespace ambrix_agent::shipper {

namespace log = ambrix_core::log;
namespace rt = ambrix_core::runtime;
using ipc_server::backend::SharedState;
using ipc_server::backend::ShutdownAnswerReceiver;
using ipc_server::backend::ShutdownNoticeQuery;

namespace {

constexpr const char* kLogTarget = "ambrix_agent::shipper";

// The task owns the protector, so nothing the loop borrows can go before it.
boost::asio::awaitable<void> sampling_task(std::shared_ptr<SharedState> shared,
                                           std::unique_ptr<Protector> protector, RunParts first,
                                           rt::CancelToken token,
                                           rt::UnboundedReceiver<RunParts> runs,
                                           ShutdownAnswerReceiver answers,
                                           rt::UnboundedReceiver<ShutdownNoticeQuery> queries) {
    co_await local_loop(std::move(shared), *protector, std::move(first), std::move(token),
                        std::move(runs), std::move(answers), std::move(queries));
}

// Turns a caught failure into log text: the exception's message, or a fixed phrase for anything
// not derived from std::exception.
std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

Sampling::Sampling(std::shared_ptr<SharedState> shared,
                   std::shared_ptr<shutdown::supervisor::Supervisor> supervisor,
                   const ServiceEnv& env, rt::CancelToken root)
    : shared_(std::move(shared)),
      supervisor_(std::move(supervisor)),
      clock_(env.clock),
      timings_(env.timings.sampling),
      token_(root.child()) {}

Sampling::~Sampling() {
    // stop() has joined the task; should it not have, the task ends on its own.
    token_.cancel();
}

boost::asio::awaitable<void> Sampling::hand(RunParts parts) {
    // Once the loop runs, parts only join its queue; a send that fails because the loop has gone
    // is ignored.
    if (runs_) {
        (void)runs_->send(std::move(parts));
        co_return;
    }
    // After stop() the sender is gone and the token cancelled, so a late hand-over spawns no task
    // that nobody would join.
    if (token_.is_cancelled()) co_return;
    auto [answer_tx, answer_rx] = ipc_server::backend::shutdown_answer_queue();
    co_await shared_->set_shutdown_answer_sender(std::move(answer_tx));
    auto [query_tx, query_rx] = rt::unbounded_queue<ShutdownNoticeQuery>();
    co_await shared_->set_shutdown_notice_query_sender(std::move(query_tx));
    auto [runs_tx, runs_rx] = rt::unbounded_queue<RunParts>();
    runs_.emplace(std::move(runs_tx));
    // Built with no outbox, as a not-enrolled run has; the task owns it from here.
    auto protector = std::make_unique<Protector>(supervisor_, shared_, nullptr, clock_, timings_);
    auto ex = co_await boost::asio::this_coro::executor;
    task_.emplace(rt::spawn(
        ex, sampling_task(shared_, std::move(protector), std::move(parts), token_,
                          std::move(runs_rx), std::move(answer_rx), std::move(query_rx))));
}

boost::asio::awaitable<void> Sampling::stop() {
    token_.cancel();
    // With the sender reset, a later hand() takes the cancelled path above.
    runs_.reset();
    if (!task_) co_return;
    std::exception_ptr failure;
    try {
        // A failure of the loop is caught so that task_ is still reset and stop() itself never
        // throws it.
        co_await task_->join();
    } catch (...) {
        failure = std::current_exception();
    }
    task_.reset();
    if (failure)
        log::error(kLogTarget, "the local sampling loop ended abnormally",
                   {{"error", describe(failure)}});
}

}  // namespace ambrix_agent::shipper

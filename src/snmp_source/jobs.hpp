#pragma once

// Blocking SNMP work on a thread pool (or strands of one), awaited by a
// task. The jobs of one batch run at once, each on its executor; each is handed a stop flag that is
// set when the waiting task goes away (a time-out, a cancelled pass), so an abandoned job closes
// its client and returns at once. Include only where Asio is wanted.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "ambrix_core/runtime/oneshot.hpp"

namespace ambrix_agent::snmp_source {

template <class R>
using Job = std::function<R(const std::atomic<bool>& stop)>;

namespace detail {

template <class R>
struct Batch {
    Batch(std::size_t n, ambrix_core::runtime::OneshotSender<bool> tx)
        : results(n), remaining(n), done(std::move(tx)) {}
    std::vector<std::optional<R>> results;
    std::atomic<std::size_t> remaining;
    std::atomic<bool> stop{false};
    ambrix_core::runtime::OneshotSender<bool> done;  // sent by the job that finishes last
};

template <class R>
struct StopOnExit {
    Batch<R>* batch;
    ~StopOnExit() { batch->stop.store(true); }
};

}  // namespace detail

// Runs every job on its executor and yields their results in order, once all have returned.
// A job that throws leaves its result empty.
template <class R, class Executor>
boost::asio::awaitable<std::vector<std::optional<R>>> run_jobs_on(
    std::vector<std::pair<Executor, Job<R>>> jobs) {
    if (jobs.empty()) co_return std::vector<std::optional<R>>{};
    auto [tx, rx] = ambrix_core::runtime::oneshot<bool>();
    auto batch = std::make_shared<detail::Batch<R>>(jobs.size(), std::move(tx));
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        auto work = [batch, i, job = std::move(jobs[i].second)]() {
            try {
                batch->results[i].emplace(job(batch->stop));
            } catch (...) {
            }
            if (batch->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1)
                (void)batch->done.send(true);
        };
        boost::asio::post(jobs[i].first, std::move(work));
    }
    detail::StopOnExit<R> guard{batch.get()};
    (void)co_await rx.recv();
    co_return std::move(batch->results);
}

// The same, every job on `pool`.
template <class R>
boost::asio::awaitable<std::vector<std::optional<R>>> run_jobs(boost::asio::thread_pool& pool,
                                                               std::vector<Job<R>> jobs) {
    std::vector<std::pair<boost::asio::thread_pool::executor_type, Job<R>>> placed;
    placed.reserve(jobs.size());
    for (auto& job : jobs) placed.emplace_back(pool.get_executor(), std::move(job));
    co_return co_await run_jobs_on(std::move(placed));
}

}  // namespace ambrix_agent::snmp_source

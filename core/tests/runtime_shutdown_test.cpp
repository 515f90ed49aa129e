// Pending waits belong to their execution context, and the service's stop order.

#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/broadcast.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/mutex.hpp"
#include "ambrix_core/runtime/oneshot.hpp"
#include "ambrix_core/runtime/queue.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "ambrix_core/runtime/semaphore.hpp"
#include "ambrix_core/runtime/watch.hpp"
#include "runtime_harness.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace rt = ambrix_core::runtime;
using namespace std::chrono_literals;
using runtime_test::Mode;

// An io_context run by kThreads threads, on which tasks are started as the suite's mode says.
class Context {
  public:
    explicit Context(Mode mode) : mode_(mode) {}

    void start(asio::awaitable<void> task) {
        auto& signal = signals_.emplace_back();
        runtime_test::start(mode_, ioc, std::move(task), signal, asio::detached);
    }

    void run_threads() {
        for (int i = 0; i < runtime_test::kThreads; ++i)
            threads_.emplace_back([this] { ioc.run(); });
    }

    void stop_and_join() {
        ioc.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

    ~Context() {
        if (!threads_.empty()) stop_and_join();
    }

  private:
    Mode mode_;
    std::list<asio::cancellation_signal> signals_;  // outlive the context, declared before it

  public:
    asio::io_context ioc;

  private:
    std::vector<std::thread> threads_;
};

void wait_for(const std::atomic<int>& counter, int value) {
    for (int i = 0; i < 5000 && counter.load() < value; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(counter.load(), value);
}

// Stands for a task's RAII cleanup.
struct Cleanup {
    std::atomic<int>* done;
    ~Cleanup() { ++*done; }
};

// Each waits forever in one primitive; the primitives' other ends outlive the context.
struct Others {
    rt::UnboundedSender<int> queue_tx;
    rt::UnboundedReceiver<int> queue_rx;
    rt::OneshotSender<int> oneshot_tx;
    rt::OneshotReceiver<int> oneshot_rx;
    rt::WatchSender<int> watch_tx;
    rt::WatchReceiver<int> watch_rx;
    rt::BroadcastSender<int> broadcast_tx;
    rt::Mutex mutex;
    std::optional<rt::MutexGuard> held;
    rt::Semaphore semaphore{0};
    rt::CancelToken token;

    Others() : Others(rt::unbounded_queue<int>(), rt::oneshot<int>(), rt::watch_channel<int>(0)) {}
    Others(std::pair<rt::UnboundedSender<int>, rt::UnboundedReceiver<int>> q,
           std::pair<rt::OneshotSender<int>, rt::OneshotReceiver<int>> o,
           std::pair<rt::WatchSender<int>, rt::WatchReceiver<int>> w)
        : queue_tx(std::move(q.first)),
          queue_rx(std::move(q.second)),
          oneshot_tx(std::move(o.first)),
          oneshot_rx(std::move(o.second)),
          watch_tx(std::move(w.first)),
          watch_rx(std::move(w.second)),
          broadcast_tx(rt::broadcast_channel<int>(4)) {}
};

asio::awaitable<void> park_on_queue(rt::UnboundedReceiver<int> rx, std::atomic<int>* parked,
                                    std::atomic<int>* cleaned) {
    Cleanup c{cleaned};
    ++*parked;
    co_await rx.async_recv();  // owns its receiver: the frame holds the channel, not vice versa
    ADD_FAILURE() << "woken";
}

asio::awaitable<void> park_everywhere(Others* o, int which, std::atomic<int>* parked,
                                      std::atomic<int>* cleaned) {
    Cleanup c{cleaned};
    auto rx = o->broadcast_tx.subscribe();
    ++*parked;
    switch (which) {
        case 0:
            co_await o->queue_rx.async_recv();
            break;
        case 1:
            co_await o->oneshot_rx.recv();
            break;
        case 2:
            co_await o->watch_rx.changed();
            break;
        case 3:
            co_await rx.async_recv();
            break;
        case 4:
            co_await o->mutex.lock();
            break;
        case 5:
            co_await o->semaphore.acquire();
            break;
        case 6:
            co_await o->token.cancelled();
            break;
        case 7:
            co_await rt::with_timeout(o->queue_rx.async_recv(), 1h);
            break;
    }
    ADD_FAILURE() << "woken: " << which;
}

class Shutdown : public runtime_test::RuntimeTest {};
INSTANTIATE_TEST_SUITE_P(, Shutdown, ::testing::Values(Mode::Strand, Mode::Threaded),
                         runtime_test::ModeName{});

TEST_P(Shutdown, DestroyingTheContextDestroysParkedTasks) {
    auto [tx, rx] = rt::unbounded_queue<int>();
    Others others;
    others.held = others.mutex.try_lock();
    std::atomic<int> parked{0}, cleaned{0};
    constexpr int kWaits = 8;
    {
        Context ctx(GetParam());
        ctx.start(park_on_queue(std::move(rx), &parked, &cleaned));
        for (int i = 0; i < kWaits; ++i) ctx.start(park_everywhere(&others, i, &parked, &cleaned));
        ctx.run_threads();
        wait_for(parked, kWaits + 1);
        ctx.stop_and_join();
        EXPECT_EQ(cleaned.load(), 0);
    }
    EXPECT_EQ(cleaned.load(), kWaits + 1);
    EXPECT_TRUE(tx.is_closed());  // the frame that owned the receiver is gone

    // Waking the destroyed waiters posts nothing into the dead context.
    EXPECT_TRUE(others.queue_tx.send(1));
    EXPECT_TRUE(others.oneshot_tx.send(2));
    EXPECT_TRUE(others.watch_tx.send(3));
    EXPECT_FALSE(others.broadcast_tx.send(4));  // its receivers went with their frames
    others.held.reset();
    others.token.cancel();
    // Nothing was consumed by them either.
    EXPECT_EQ(others.queue_rx.try_recv(), 1);
    EXPECT_TRUE(others.mutex.try_lock());
}

asio::awaitable<void> blocking_in_frame(asio::thread_pool* pool, std::atomic<int>* started,
                                        std::atomic<bool>* saw_stop, std::atomic<int>* cleaned) {
    Cleanup c{cleaned};
    int in_frame = 0;  // the job writes into the awaiting frame
    auto work = [&in_frame, started, saw_stop](const rt::StopFlag& stop) {
        ++*started;
        while (!stop.load()) std::this_thread::yield();
        in_frame = 1;
        saw_stop->store(true);
    };
    co_await rt::spawn_blocking(*pool, std::move(work));
    ADD_FAILURE() << "resumed";
}

asio::awaitable<void> blocking_never_started(asio::thread_pool* pool, std::atomic<int>* queued,
                                             std::atomic<bool>* ran) {
    ++*queued;
    auto work = [ran] { ran->store(true); };
    co_await rt::spawn_blocking(*pool, std::move(work));
}

// Out of the stop order: the context goes while blocking work of its tasks is still out. A job
// that runs is stopped and waited for before its task's frame goes; one that has not started
// never starts.
TEST_P(Shutdown, DestroyingTheContextWaitsForRunningBlockingWork) {
    asio::thread_pool pool(1);
    std::atomic<int> started{0}, queued{0}, cleaned{0};
    std::atomic<bool> saw_stop{false}, ran{false};
    {
        Context ctx(GetParam());
        ctx.start(blocking_in_frame(&pool, &started, &saw_stop, &cleaned));
        ctx.run_threads();
        wait_for(started, 1);
        ctx.start(blocking_never_started(&pool, &queued, &ran));  // queued behind the first
        wait_for(queued, 1);
        std::this_thread::sleep_for(1ms);
        ctx.stop_and_join();
    }
    EXPECT_TRUE(saw_stop.load());
    EXPECT_EQ(cleaned.load(), 1);
    pool.join();
    EXPECT_FALSE(ran.load());
}

// The service's stop order: cancel the root token, let every task end and join it, stop the
// io_context, join the blocking pool. Every task ends through its token, its cleanup done
// before the context stops, and nothing is left for the context or the pool to throw away.
struct Service {
    asio::thread_pool pool{2};
    rt::CancelToken root;
    std::atomic<int> running{0}, cleaned{0}, cancelled{0};
    rt::UnboundedSender<int> jobs_tx;
    rt::UnboundedReceiver<int> jobs_rx;
    rt::WatchSender<int> state_tx;
    rt::WatchReceiver<int> state_rx;

    Service() : Service(rt::unbounded_queue<int>(), rt::watch_channel<int>(0)) {}
    Service(std::pair<rt::UnboundedSender<int>, rt::UnboundedReceiver<int>> q,
            std::pair<rt::WatchSender<int>, rt::WatchReceiver<int>> w)
        : jobs_tx(std::move(q.first)),
          jobs_rx(std::move(q.second)),
          state_tx(std::move(w.first)),
          state_rx(std::move(w.second)) {}
};

asio::awaitable<void> consumer(Service* s, rt::CancelToken token) {
    Cleanup c{&s->cleaned};
    ++s->running;
    for (;;) {
        auto item = co_await rt::until_cancelled(token, s->jobs_rx.async_recv());
        if (!item) break;
    }
    ++s->cancelled;
}

asio::awaitable<void> watcher(Service* s, rt::CancelToken token) {
    Cleanup c{&s->cleaned};
    auto rx = s->state_rx;
    ++s->running;
    for (;;) {
        auto changed = co_await rt::until_cancelled(token, rx.changed());
        if (!changed) break;
    }
    ++s->cancelled;
}

asio::awaitable<void> blocker(Service* s, rt::CancelToken token) {
    Cleanup c{&s->cleaned};
    // Counted as running once the job runs, so the token fires while the job is out.
    auto work = [s](const rt::StopFlag& stop) {
        ++s->running;
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
        return true;
    };
    auto r = co_await rt::until_cancelled(token, rt::spawn_blocking(s->pool, std::move(work)));
    // The job hands its result back even though the token won.
    if (r && *r) ++s->cancelled;
}

asio::awaitable<void> supervisor(Service* s, std::vector<rt::JoinHandle<void>>* tasks,
                                 std::atomic<bool>* stopped) {
    while (s->running.load() < static_cast<int>(tasks->size())) co_await runtime_test::sleep(1ms);
    s->jobs_tx.send(1);
    s->state_tx.send(1);
    s->root.cancel();                          // 1. cancel the root token
    for (auto& t : *tasks) co_await t.join();  // 2. let every task end and join it
    stopped->store(true);
}

TEST_P(Shutdown, ServiceStopOrder) {
    Service s;
    std::vector<rt::JoinHandle<void>> tasks;
    std::atomic<bool> joined{false};
    {
        Context ctx(GetParam());
        auto ex = ctx.ioc.get_executor();
        tasks.push_back(rt::spawn(ex, consumer(&s, s.root.child())));
        tasks.push_back(rt::spawn(ex, watcher(&s, s.root.child())));
        tasks.push_back(rt::spawn(ex, blocker(&s, s.root.child())));
        tasks.push_back(rt::spawn(ex, blocker(&s, s.root.child().child())));
        ctx.start(supervisor(&s, &tasks, &joined));
        ctx.run_threads();
        for (int i = 0; i < 5000 && !joined.load(); ++i) std::this_thread::sleep_for(1ms);
        ASSERT_TRUE(joined.load());
        EXPECT_EQ(s.cleaned.load(), 4);  // every task's cleanup ran before the context stops
        EXPECT_EQ(s.cancelled.load(), 4);
        ctx.stop_and_join();  // 3. stop the io_context
    }
    s.pool.join();  // 4. join the blocking pool
    for (auto& t : tasks) EXPECT_TRUE(t.is_finished());
}

}  // namespace

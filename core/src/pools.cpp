#include "ambrix_core/runtime/pools.hpp"

#include <pthread.h>

#include <array>
#include <latch>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ambrix_core::runtime {

namespace {

constexpr std::array<const char*, WorkPools::kKinds> kNames = {"cloud", "outbox", "config",
                                                               "probe"};
// Probes of two targets may run side by side; the rest is one at a time.
constexpr std::array<std::size_t, WorkPools::kKinds> kThreads = {1, 1, 1, 2};

}  // namespace

// One naming job per thread, each held until all have started, so every
// thread takes exactly one.
void name_threads(boost::asio::thread_pool& pool, std::size_t threads, const char* name) {
    auto started = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads));
    for (std::size_t i = 0; i < threads; ++i) {
        boost::asio::post(pool, [started, name] {
            ::pthread_setname_np(::pthread_self(), name);
            started->arrive_and_wait();
        });
    }
}

struct WorkPools::Impl {
    std::mutex mtx;
    std::array<std::unique_ptr<boost::asio::thread_pool>, kKinds> pools;
};

WorkPools::WorkPools() : impl_(std::make_unique<Impl>()) {}

WorkPools::~WorkPools() {
    for (auto& pool : impl_->pools) {
        if (pool) pool->join();
    }
}

std::size_t WorkPools::threads_of(Kind kind) {
    return kThreads[static_cast<std::size_t>(kind)];
}

boost::asio::thread_pool& WorkPools::get(Kind kind) {
    const auto i = static_cast<std::size_t>(kind);
    std::lock_guard lk(impl_->mtx);
    auto& pool = impl_->pools[i];
    if (!pool) {
        pool = std::make_unique<boost::asio::thread_pool>(kThreads[i]);
        name_threads(*pool, kThreads[i], kNames[i]);
    }
    return *pool;
}

}  // namespace ambrix_core::runtime

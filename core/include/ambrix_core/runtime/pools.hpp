#pragma once

// Blocking work of the service, one pool per kind, so that work of one kind
// (a hung SNMP target, a slow cloud, an outbox sync) never keeps work of
// another kind waiting for a thread. Each pool starts its threads when it is
// first asked for, so a process that never needs one pays nothing for it.
// Whoever awaits work on a pool keeps the pools alive (shared ownership), and
// they must not be destroyed from one of their own threads.

#include <cstddef>
#include <memory>

namespace boost::asio {
class thread_pool;
}

namespace ambrix_core::runtime {

// Gives each of the pool's `threads` threads the name `name` (as shown by ps and top).
void name_threads(boost::asio::thread_pool& pool, std::size_t threads, const char* name);

class WorkPools {
  public:
    enum class Kind : std::size_t {
        cloud,   // the cloud client's requests, one at a time
        outbox,  // the cloud loop's outbox statements (each may sync to disk)
        config,  // configuration reads and merge-writes for the local endpoint
        probe,   // SNMP probes of the local endpoint, with their name look-ups
    };
    static constexpr std::size_t kKinds = 4;

    WorkPools();
    // Joins every pool that was started: work already queued still runs.
    ~WorkPools();
    WorkPools(const WorkPools&) = delete;
    WorkPools& operator=(const WorkPools&) = delete;

    boost::asio::thread_pool& get(Kind kind);
    boost::asio::thread_pool& cloud() { return get(Kind::cloud); }
    boost::asio::thread_pool& outbox() { return get(Kind::outbox); }
    boost::asio::thread_pool& config() { return get(Kind::config); }
    boost::asio::thread_pool& probe() { return get(Kind::probe); }

    // Threads each pool gets.
    static std::size_t threads_of(Kind kind);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ambrix_core::runtime

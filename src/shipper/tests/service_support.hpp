#pragma once

// The whole service in-process: run_agent on a multi-threaded io_context against the loopback
// test cloud, with every loop's timings shortened. Either the shared state is captured through
// the endpoint starter, so tests can act as the endpoint does, or the real endpoint serves a
// socket in the test's directory and tests talk to it with the one-shot client.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_ipc/oneshot.hpp"
#include "cloud/test_cloud.hpp"
#include "config/config.hpp"
#include "identity/identity.hpp"
#include "ipc_server/shared_state.hpp"
#include "shipper/service.hpp"
#include "shutdown/halt.hpp"

namespace ambrix_agent::shipper::testing {

using namespace std::chrono_literals;

// Refuses every power-off, like a process that is not armed.
class RefusingHalt final : public shutdown::halt::Halt {
  public:
    std::expected<void, std::string> power_off(std::string_view) override {
        return std::unexpected(std::string("not armed"));
    }
};

// Waits (polling) until `pred` holds; false after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

inline ServiceTimings fast_timings() {
    ServiceTimings t;
    t.sampling.not_enrolled_interval = 40ms;
    t.sampling.min_interval = 20ms;
    t.sampling.max_interval = 40ms;
    t.sampling.watch_period = 20ms;
    t.sampling.device_limit = 500ms;
    t.cloud.default_interval = 40ms;
    t.cloud.cloud_second = 20ms;  // the test cloud's 1 s interval lasts 20 ms
    t.cloud.startup_retry = 20ms;
    t.cloud.startup_retry_max = 200ms;
    t.cloud.command_limit = 300ms;
    t.http.request = 1500ms;
    t.http.connect = 1000ms;
    return t;
}

class ServiceHarness {
  public:
    explicit ServiceHarness(ambrix_test::TestCloud& cloud) : cloud_(cloud) {
        dir_ = std::filesystem::temp_directory_path() /
               ("svc-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(dir_);
        cfg.cloud_url = cloud.base_url();
        cfg.identity_path = dir_ / "identity.json";
        cfg.buffer_path = dir_ / "buffer.db";
        cfg.source = config::SourceKind::Mock;
        cfg.ipc_enabled = false;
        timings = fast_timings();
        ambrix_test::CloudConfig cc = cloud.config();
        cc.heartbeat_interval_s = 1;
        cloud.set_config(cc);
    }
    ~ServiceHarness() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    std::filesystem::path config_path() const { return dir_ / "config.json"; }
    const std::filesystem::path& dir() const { return dir_; }

    void write_config() {
        std::ofstream out(config_path(), std::ios::trunc);
        out << config_text(cfg);
    }

    // An identity for an agent the cloud knows.
    void enroll_with_cloud(const std::string& agent_id = "agent-1") {
        ambrix_test::Agent a{agent_id, "client-" + agent_id, "secret-" + agent_id};
        cloud_.add_agent(a);
        const identity::Identity id{a.agent_id, a.client_id, a.client_secret};
        ASSERT_TRUE(id.save(cfg.identity_path));
    }

    std::filesystem::path socket_path() const { return dir_ / "agent.sock"; }

    // The real endpoint on socket_path() instead of the captured shared state.
    void serve_socket() {
        cfg.ipc_enabled = true;
        cfg.ipc_socket_path = socket_path();
    }

    void start() {
        write_config();
        ServiceEnv env{.blocking_pool = pool_};
        env.timings = timings;
        env.halt = [] { return std::make_shared<RefusingHalt>(); };
        env.make_source = make_source;
        env.source_override = source_override;
        if (!cfg.ipc_enabled) {
            env.start_endpoint = [this](const config::AgentConfig&,
                                        std::shared_ptr<ipc_server::backend::SharedState> state,
                                        ambrix_core::runtime::CancelToken) {
                std::lock_guard lk(mtx_);
                shared_ = std::move(state);
            };
        }
        done_ = boost::asio::co_spawn(io_, run_agent(cfg, config_path(), root_, std::move(env)),
                                      boost::asio::use_future);
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
        if (cfg.ipc_enabled) {
            ASSERT_TRUE(eventually([this] { return accepts(); }));
        } else {
            ASSERT_TRUE(eventually([this] { return shared() != nullptr; }));
        }
    }

    // One request on the socket, as a local client process makes it: on a runtime of its own.
    ambrix_ipc::oneshot::Result request(ambrix_ipc::message::Request req) {
        boost::asio::io_context client;
        auto answer = boost::asio::co_spawn(
            client, ambrix_ipc::oneshot::request_at(socket_path().string(), std::move(req), 15s),
            boost::asio::use_future);
        client.run();
        return answer.get();
    }

    // The service status as a client reads it.
    std::optional<ambrix_ipc::payload::ServiceStatus> status_on_socket() {
        auto answer = request(ambrix_ipc::message::GetServiceStatus{});
        if (!answer) return std::nullopt;
        auto* status = std::get_if<ambrix_ipc::payload::ServiceStatus>(&*answer);
        if (!status) return std::nullopt;
        return *status;
    }

    // Cancels the root token and returns run_agent's result.
    ambrix_core::Result<void> stop() {
        if (threads_.empty()) return {};
        root_.cancel();
        auto r = finish();
        return r;
    }

    // Waits for run_agent to return by itself.
    ambrix_core::Result<void> finish(std::chrono::milliseconds limit = 15s) {
        ambrix_core::Result<void> r = std::unexpected(ambrix_core::Error("run_agent did not end"));
        if (done_.wait_for(limit) == std::future_status::ready)
            r = done_.get();
        else
            root_.cancel();
        for (auto& t : threads_) t.join();
        threads_.clear();
        pool_.join();
        return r;
    }

    std::shared_ptr<ipc_server::backend::SharedState> shared() const {
        std::lock_guard lk(mtx_);
        return shared_;
    }

    // Runs `f` (a coroutine) on the io_context and waits for it.
    template <class F>
    auto on_io(F f) {
        return boost::asio::co_spawn(io_, f(), boost::asio::use_future).get();
    }

    std::optional<ipc_server::backend::ServiceStatus> status() {
        auto st = shared();
        if (!st) return std::nullopt;
        auto fn =
            [st]() -> boost::asio::awaitable<std::optional<ipc_server::backend::ServiceStatus>> {
            auto guard = co_await st->status.read();
            co_return *guard;
        };
        return on_io(fn);
    }

    config::AgentConfig cfg;
    ServiceTimings timings;
    SourceFactory make_source;  // empty: source::from_config
    std::optional<config::SourceKind> source_override;  // as --source gives it

  private:
    bool accepts() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_path().c_str(), sizeof addr.sun_path - 1);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return up;
    }

    static int& counter() {
        static int n = 0;
        return n;
    }
    ambrix_test::TestCloud& cloud_;
    std::filesystem::path dir_;
    boost::asio::io_context io_;
    boost::asio::thread_pool pool_{4};
    ambrix_core::runtime::CancelToken root_;
    std::future<ambrix_core::Result<void>> done_;
    std::vector<std::thread> threads_;
    mutable std::mutex mtx_;
    std::shared_ptr<ipc_server::backend::SharedState> shared_;
};

}  // namespace ambrix_agent::shipper::testing

#pragma once

// Test helpers for the endpoint server: a multi-threaded runtime, a blocking
// client on a real unix socket, a scripted backend and a listener that
// stands a chosen identity in for the real one.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "ambrix_core/runtime/broadcast.hpp"
#include "ambrix_core/runtime/cancel.hpp"
#include "ambrix_core/runtime/oneshot.hpp"
#include "ambrix_ipc/codec.hpp"
#include "ambrix_ipc/message.hpp"
#include "config/tests/test_support.hpp"
#include "ipc_server/ipc_backend.hpp"
#include "ipc_server/mod.hpp"
#include "ipc_server/unix.hpp"

namespace ambrix_agent::ipc_server::testing {

namespace asio = boost::asio;
namespace msg = ambrix_ipc::message;
namespace payload = ambrix_ipc::payload;
using namespace std::chrono_literals;
using ambrix_agent::testing::TempDir;

// An io_context run by four threads, and a blocking pool.
class Runtime {
  public:
    explicit Runtime(int threads = 4) : guard_(io.get_executor()) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
    }
    ~Runtime() { stop(); }
    // Lets the tasks still winding down (connections closing after a cancel)
    // finish before the context goes, so none is left parked.
    void stop() {
        if (threads_.empty()) return;
        guard_.reset();
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!io.stopped() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        io.stop();
        for (auto& t : threads_) t.join();
        threads_.clear();
        pool.join();
    }

    // Runs `task` on the io_context and waits for its result.
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }

    asio::io_context io;
    asio::thread_pool pool{2};

  private:
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

// A blocking client on a real socket; every wait has a limit so a test fails
// instead of hanging.
class Client {
  public:
    explicit Client(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    bool send_line(std::string_view line) { return send(std::string(line) + "\n"); }

    // The next line, or none at end of stream or when `limit` passes.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (auto lf = buf_.find('\n'); lf != std::string::npos) {
                std::string line = buf_.substr(0, lf);
                buf_.erase(0, lf + 1);
                return line;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // True when the server closes the connection within `limit` with no
    // further byte (bytes already read count as written).
    bool closed_silently(std::chrono::milliseconds limit = 5s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (buf_.empty()) {
            if (!fill(deadline)) return eof_ && buf_.empty();
        }
        return false;
    }

    // True when nothing arrives for `quiet`.
    bool silent_for(std::chrono::milliseconds quiet) {
        if (!buf_.empty()) return false;
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
    }

    bool eof() const { return eof_; }

    // Sends hello and checks the welcome.
    std::optional<msg::Welcome> greet() {
        if (!send_line(R"({"t":"hello","protocol_version":1})")) return std::nullopt;
        auto line = read_line();
        if (!line) return std::nullopt;
        auto m = ambrix_ipc::codec::decode_server_line(*line);
        if (!m) return std::nullopt;
        if (const auto* w = std::get_if<msg::Welcome>(&*m)) return *w;
        return std::nullopt;
    }

    // Sends one request and reads the next server line.
    std::optional<msg::ServerMessage> call(std::uint64_t id, const msg::Request& req) {
        auto line =
            ambrix_ipc::codec::encode_line(msg::ClientMessage{msg::RequestMessage{id, req}});
        if (!line || !send_line(*line)) return std::nullopt;
        return next();
    }

    std::optional<msg::ServerMessage> next(std::chrono::milliseconds limit = 5s) {
        auto line = read_line(limit);
        if (!line) return std::nullopt;
        auto m = ambrix_ipc::codec::decode_server_line(*line);
        if (!m) return std::nullopt;
        return *m;
    }

  private:
    bool fill(std::chrono::steady_clock::time_point deadline) {
        if (eof_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

// A client that got its welcome; retried for a while, since a permit freed
// by a closing connection comes back a moment after the close.
inline std::unique_ptr<Client> welcomed_client(const std::filesystem::path& path,
                                               std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto c = std::make_unique<Client>(path);
        if (c->greet()) return c;
        if (std::chrono::steady_clock::now() > deadline) return nullptr;
        std::this_thread::sleep_for(5ms);
    }
}

// The response of a server line, if it is one.
inline std::optional<msg::ResponseMessage> as_response(const std::optional<msg::ServerMessage>& m) {
    if (!m) return std::nullopt;
    if (const auto* r = std::get_if<msg::ResponseMessage>(&*m)) return *r;
    return std::nullopt;
}

inline bool is_denied(const std::optional<msg::ServerMessage>& m, std::uint64_t id,
                      msg::DenyReason reason) {
    auto r = as_response(m);
    return r && r->id == id && r->res == msg::Response{msg::Denied{reason}};
}

// A backend whose answers are set by the test; it records every call.
class FakeBackend final : public IpcBackend {
  public:
    std::mutex mtx;
    std::vector<std::string> calls;
    std::vector<payload::DeviceView> devices;
    std::string raw = "{}";
    Outcome command_outcome{};
    WarnOutcome config_outcome{};
    // When set, send_command waits on this timer-free gate until released.
    std::shared_ptr<std::promise<void>> command_gate_promise;
    std::shared_future<void> command_gate;

    void record(std::string call) {
        std::lock_guard lk(mtx);
        calls.push_back(std::move(call));
    }
    void forget() {
        std::lock_guard lk(mtx);
        calls.clear();
    }
    std::vector<std::string> recorded() {
        std::lock_guard lk(mtx);
        return calls;
    }

    asio::awaitable<std::vector<payload::DeviceView>> snapshot() override {
        record("snapshot");
        co_return devices;
    }
    asio::awaitable<payload::ServiceStatus> service_status() override {
        record("service_status");
        payload::ServiceStatus s;
        s.agent_version = "0.4.3";
        co_return s;
    }
    asio::awaitable<std::string> config_raw() override {
        record("config_raw");
        co_return raw;
    }
    asio::awaitable<Outcome> send_command(std::string device_uid, std::uint8_t kind) override {
        record("send_command " + device_uid + " " + std::to_string(kind));
        if (command_gate.valid()) {
            // Wait without blocking an io thread.
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (command_gate.wait_for(0s) != std::future_status::ready) {
                t.expires_after(2ms);
                co_await t.async_wait(asio::use_awaitable);
            }
        }
        co_return command_outcome;
    }
    asio::awaitable<void> audit_denied_command(std::uint32_t, std::string device_uid,
                                               std::uint8_t kind) override {
        record("audit " + device_uid + " " + std::to_string(kind));
        co_return;
    }
    asio::awaitable<WarnOutcome> enroll(std::string blob) override {
        record("enroll " + blob);
        co_return config_outcome;
    }
    asio::awaitable<std::expected<ambrix_ipc::config::ConfigView, std::string>> config_view()
        override {
        record("config_view");
        ambrix_ipc::config::ConfigView v;
        v.based_on = "0123456789abcdef";
        co_return v;
    }
    asio::awaitable<WarnOutcome> set_config(const ambrix_ipc::config::ConfigPatch& patch) override {
        record("set_config " + patch.based_on);
        co_return config_outcome;
    }
    asio::awaitable<std::expected<ambrix_ipc::config::SnmpProbeResult, std::string>>
    test_snmp_target(const ambrix_ipc::config::SnmpTargetPatch& target,
                     std::string based_on) override {
        record("test_snmp_target " + target.host + " " + based_on);
        ambrix_ipc::config::SnmpProbeResult r;
        r.outcome = ambrix_ipc::config::ProbeOutcome::NoResponse;
        co_return r;
    }
    asio::awaitable<Outcome> answer_shutdown(std::uint64_t episode, bool defer,
                                             std::uint32_t peer_uid) override {
        record("answer_shutdown " + std::to_string(episode) + (defer ? " defer" : " ignore") +
               " uid=" + std::to_string(peer_uid));
        co_return Outcome{};
    }
    asio::awaitable<std::expected<std::optional<ambrix_ipc::shutdown::ShutdownNotice>, std::string>>
    shutdown_notice() override {
        record("shutdown_notice");
        co_return std::optional<ambrix_ipc::shutdown::ShutdownNotice>{};
    }
};

// Accepts on a real socket but gives every peer the identity the test chose.
class PeerOverride final : public IpcListener {
  public:
    PeerOverride(std::unique_ptr<IpcListener> inner, PeerIdentity peer)
        : inner_(std::move(inner)), peer_(std::move(peer)) {}
    asio::awaitable<IoResult<Accepted>> accept() override {
        auto a = co_await inner_->accept();
        if (a) a->peer = peer_;
        co_return a;
    }

  private:
    std::unique_ptr<IpcListener> inner_;
    PeerIdentity peer_;
};

// Accepts on a real socket and gives the peers the identities a test sets, one per accept in
// turn (the last one repeats).
class PeersInTurn final : public IpcListener {
  public:
    PeersInTurn(std::unique_ptr<IpcListener> inner,
                std::shared_ptr<std::vector<PeerIdentity>> peers)
        : inner_(std::move(inner)), peers_(std::move(peers)) {}
    asio::awaitable<IoResult<Accepted>> accept() override {
        auto a = co_await inner_->accept();
        if (a && !peers_->empty()) {
            a->peer = (*peers_)[std::min(next_, peers_->size() - 1)];
            ++next_;
        }
        co_return a;
    }

  private:
    std::unique_ptr<IpcListener> inner_;
    std::shared_ptr<std::vector<PeerIdentity>> peers_;
    std::size_t next_ = 0;
};

// A server on a socket in a temporary directory, stopped by its token.
class Server {
  public:
    explicit Server(Runtime& rt, std::shared_ptr<IpcBackend> backend,
                    std::optional<PeerIdentity> peer = std::nullopt, ServeTimings timings = {},
                    std::string group = "ambrix",
                    std::shared_ptr<std::vector<PeerIdentity>> in_turn = nullptr)
        : push(ambrix_core::runtime::broadcast_channel<payload::Push>(256)) {
        path = dir.path() / "agent.sock";
        auto bound = UnixIpcListener::bind(rt.io.get_executor(), path, std::move(group));
        if (!bound) throw std::runtime_error("bind: " + bound.error().to_string());
        std::unique_ptr<IpcListener> listener = std::move(*bound);
        if (peer) listener = std::make_unique<PeerOverride>(std::move(listener), *peer);
        if (in_turn) listener = std::make_unique<PeersInTurn>(std::move(listener), in_turn);
        done_ = asio::co_spawn(
            rt.io, serve(std::move(listener), std::move(backend), push, "0.4.3", token, timings),
            asio::use_future);
    }
    ~Server() { stop(); }
    void stop() {
        token.cancel();
        if (done_.valid()) done_.wait_for(5s);
    }

    TempDir dir;
    std::filesystem::path path;
    ambrix_core::runtime::CancelToken token;
    conn::PushSender push;

  private:
    std::future<void> done_;
};

}  // namespace ambrix_agent::ipc_server::testing

#pragma once

// Shutdown protection inside the sampling loop: the Protector feeds the supervisor every
// reading, runs the watch step between passes while an episode is open, publishes each change
// of the episode to local clients and records finished steps in the outbox (or only logs them
// when the agent is not enrolled).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ambrix_core/runtime/oneshot.hpp"
#include "ambrix_ipc/shutdown.hpp"
#include "buffer/buffer.hpp"
#include "ipc_server/shutdown_answers.hpp"
#include "model/model.hpp"
#include "shipper/clock.hpp"
#include "shutdown/supervisor.hpp"

namespace ambrix_agent::source {
class Source;
}
namespace ambrix_agent::ipc_server::backend {
class SharedState;
}

namespace ambrix_agent::shipper {

using namespace std::chrono_literals;

// Every fixed duration of the sampling loop and its watch step.
struct SamplingTimings {
    Clock::duration not_enrolled_interval = 30s;  // between passes while not enrolled
    Clock::duration min_interval = 2s;            // the heartbeat interval is clamped to these
    Clock::duration max_interval = 30s;
    Clock::duration watch_period = 2s;   // watch steps while an episode is open
    Clock::duration device_limit = 15s;  // one device read
    // The last reading of the protected UPS at a countdown's deadline: short, so that an
    // expiry still comes within two seconds of the deadline.
    Clock::duration final_read = 1s;
    // Any read while a countdown runs: shorter than a pass's, so that a hung UPS holds neither
    // the next watch step nor the expiry's fresh reading for long.
    Clock::duration countdown_read = 8s;
};

// The supervisor's view of an episode in its wire form (same fields, same numbers).
ambrix_ipc::shutdown::ShutdownNotice notice_to_wire(
    const shutdown::supervisor::EpisodeNotice& notice);

// The outbox item (kind 2, type 11) that records one episode step.
model::IngestItem shutdown_ingest_item(const shutdown::halt::ShutdownEvent& event);

// The enrolled run's recorder: every outcome becomes an outbox item.
class BufferShutdownRecorder final : public shutdown::halt::ShutdownRecorder {
  public:
    explicit BufferShutdownRecorder(std::shared_ptr<buffer::Buffer> buffer)
        : buffer_(std::move(buffer)) {}
    void record(const shutdown::halt::ShutdownEvent& event) override;

  private:
    std::shared_ptr<buffer::Buffer> buffer_;
};

class Protector {
  public:
    // `buffer` is null when the agent is not enrolled.
    Protector(shutdown::supervisor::Supervisor supervisor,
              std::shared_ptr<ipc_server::backend::SharedState> shared,
              std::shared_ptr<buffer::Buffer> buffer, std::shared_ptr<Clock> clock = system_clock(),
              SamplingTimings timings = {});
    // A supervisor that outlives this protector: the service keeps one for the process, so an
    // episode goes on whatever happens to the protector. Only one protector may use it at a time.
    Protector(std::shared_ptr<shutdown::supervisor::Supervisor> supervisor,
              std::shared_ptr<ipc_server::backend::SharedState> shared,
              std::shared_ptr<buffer::Buffer> buffer, std::shared_ptr<Clock> clock = system_clock(),
              SamplingTimings timings = {});

    // The local clients' answers. Every step of the supervisor first applies the answers that
    // came before it, so an expiry or a cancellation never passes over an answer that waits.
    void take_answers(ipc_server::backend::ShutdownAnswerReceiver answers);
    // Applies answers as they come, until the race it runs in cuts it; nothing once the queue
    // is closed.
    boost::asio::awaitable<void> serve_answers();
    // Applies what waits and closes the queue: later answers fail, none is lost.
    void close_answers();

    // Where outcomes are recorded from now on: the outbox of an enrolled run, or none.
    void set_outbox(std::shared_ptr<buffer::Buffer> buffer);

    // One reading of one device.
    void feed(const std::string& device_uid, std::uint32_t status_flags, std::int64_t now);

    // The watch step: re-broadcasts a running countdown, reads the armed device once and lets
    // the supervisor's clock advance. Nothing happens while the shutdown is not armed.
    boost::asio::awaitable<void> watch(std::shared_ptr<const source::Source> source);

    // Lets the supervisor's clock advance to now; the loop also calls it after every pass, so
    // a countdown runs out even when no watch step runs between passes.
    void tick();

    // Hands a local client's answer to the supervisor; who answered is logged with what came
    // of it.
    void answer(const ipc_server::backend::ShutdownAnswer& answer);

    // Broadcasts the report's notice and records its event.
    void publish(const shutdown::supervisor::Report& report);

    // Answers a notice query; an asker that has gone is ignored.
    void query(
        ambrix_core::runtime::OneshotSender<std::optional<ambrix_ipc::shutdown::ShutdownNotice>>
            reply) const;

    // How long a device read may take now: the device limit, but never past the deadline of a
    // running countdown, so a slow UPS cannot hold the expiry back; at or after the deadline
    // the short final read.
    Clock::duration read_limit() const;

    bool episode_open() const;

    // When a running countdown's deadline comes on the monotonic clock; none without a
    // countdown, or while the shutdown is not armed (no watch step would end it).
    std::optional<Clock::time_point> countdown_deadline();

    shutdown::supervisor::Supervisor& supervisor() { return *supervisor_; }
    const std::shared_ptr<Clock>& clock() const { return clock_; }
    const SamplingTimings& timings() const { return timings_; }

  private:
    void apply_waiting_answers();
    // Tells the answer queue which countdown runs now; called after every step.
    void stepped();

    std::shared_ptr<shutdown::supervisor::Supervisor> supervisor_;
    std::shared_ptr<ipc_server::backend::SharedState> shared_;
    std::shared_ptr<buffer::Buffer> buffer_;
    std::shared_ptr<Clock> clock_;
    SamplingTimings timings_;
    std::optional<ipc_server::backend::ShutdownAnswerReceiver> answers_;
};

}  // namespace ambrix_agent::shipper

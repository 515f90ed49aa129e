/*
 * Handles downlink commands one at a time. fetch_and_process fetches a batch and passes each
 * command, through to_the_end, to handle_and_ack. handle_and_ack stamps the time, gets an Outcome
 * from process_one and sends it as the acknowledgement. process_one turns run's result into a done
 * or refused outcome. run applies its checks in a fixed order (duplicate, known device, signature
 * and expiry, then parameters or type) and then calls carry_out, which runs on_device in a spawned
 * task bounded by limits_.execution. processed_ and known_devices_ persist between batches, and
 * executor_ is shared with any task that outlived its limit.
 */
#include "command/processor.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/rfc3339.hpp"
#include "ambrix_core/runtime/blocking.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "client/cloud_client.hpp"
#include "command/command_map.hpp"
#include "command/verify.hpp"

namespace ambrix_agent::command {

namespace json = ambrix_core::json;
namespace log = ambrix_core::log;

namespace {

constexpr std::string_view kLogTarget = "ambrix_agent::command";
// Set-var commands carry this code and have no row in command_map, so each branch on the type
// tests for it before consulting the table.
constexpr std::uint8_t kSetVarType = 7;

using Carried = std::expected<json::Value, std::string>;

json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
    json::Value v = json::Value::object();
    for (const auto& [key, value] : members) v.set(std::string(key), value);
    return v;
}

// What the device does for a command that passed every check.
boost::asio::awaitable<Carried> on_device(std::shared_ptr<CommandExecutor> executor,
                                          model::Command command) {
    using Fail = std::unexpected<std::string>;
    // These unchecked dereferences rely on run, which refuses a set-var whose var or value is
    // absent or not a string before carry_out is reached.
    if (command.type == kSetVarType) {
        std::string name = *command.params.find("var")->as_string();
        std::string text = *command.params.find("value")->as_string();
        auto written = co_await executor->set_var(name, text);
        if (!written) co_return Fail(std::move(written.error()));
        if (!*written)
            co_return Fail("device did not persist the write: set '" + text +
                           "', var absent on re-read");
        // The comparison is on exact text, so writing '50.0' and reading back '50' is a failure.
        if (**written != text)
            co_return Fail("device did not persist the write: set '" + text + "', read back '" +
                           **written + "'");
        co_return object_of({{"value", text}, {"var", name}});
    }
    // Safe to dereference: run refuses any other type that has no row, and code 7 took the branch
    // above.
    std::string name(*command_map::ctype_to_instcmd(command.type));
    auto supported = co_await executor->supported_instcmds();
    // An empty supported list refuses every instant command.
    if (std::find(supported.begin(), supported.end(), name) == supported.end())
        co_return Fail("device does not support '" + name + "'");
    auto done = co_await executor->execute(name);
    if (!done) co_return Fail(std::move(done.error()));
    co_return object_of({{"executed", name}});
}

// Runs `work` in a task of its own and waits for it whatever happens to the caller: a
// cancellation of the caller does not reach the task, and the caller resumes only once the
// task has ended.
boost::asio::awaitable<void> to_the_end(boost::asio::awaitable<void> work) {
    auto ex = co_await boost::asio::this_coro::executor;
    // Binding an empty cancellation slot keeps the caller's cancellation from being forwarded to
    // the spawned work. Awaiting the spawn makes the caller wait until that work completes.
    co_await boost::asio::co_spawn(
        ex, std::move(work),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                            boost::asio::use_awaitable));
}

}  // namespace

CommandProcessor::CommandProcessor(std::string agent_id, std::optional<std::string> public_key,
                                   std::unique_ptr<CommandExecutor> executor, WallClock now,
                                   CommandLimits limits)
    : agent_id_(std::move(agent_id)),
      pubkey_(std::move(public_key)),
      executor_(std::move(executor)),
      now_(now ? std::move(now) : WallClock([] { return std::chrono::system_clock::now(); })),
      limits_(limits) {
    if (!pubkey_)
        log::warn(kLogTarget,
                  "no command_signing_public_key configured; all downlink commands will be "
                  "rejected as unverifiable");
}

void CommandProcessor::set_pubkey(std::string key) {
    // Re-adopting an identical key neither stores nor logs anything, so repeated calls with the
    // same key log only once.
    if (pubkey_ && *pubkey_ == key) return;
    pubkey_ = std::move(key);
    log::info(kLogTarget, "adopted command-signing public key from cloud config");
}

void CommandProcessor::update_known_devices(const std::vector<std::string>& device_uids) {
    // Replaces the whole set. Duplicate uids collapse into one entry, and an empty list switches
    // the device check off again.
    known_devices_ = std::set<std::string>(device_uids.begin(), device_uids.end());
}

boost::asio::awaitable<ambrix_core::Result<void>> CommandProcessor::fetch_and_process(
    client::CloudClient& client, identity::Identity identity, std::uint32_t wait,
    ambrix_core::runtime::CancelToken stop) {
    auto fetched = co_await client.get_commands(identity, wait);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // An empty batch returns before the info log, so an empty fetch logs nothing.
    if (fetched->commands.empty()) co_return ambrix_core::Result<void>{};
    log::info(kLogTarget, "processing downlink commands", {{"count", fetched->commands.size()}});
    std::size_t begun = 0;
    for (model::Command& command : fetched->commands) {
        // Not begun, not acknowledged: the cloud hands it out again to the next run.
        if (stop.is_cancelled()) break;
        // begun counts the commands handed to to_the_end, so a value below the batch size means
        // the loop broke on stop.
        ++begun;
        // Commands are awaited one at a time, so each is acknowledged before the next begins, and
        // to_the_end keeps the caller's cancellation away from that.
        co_await to_the_end(handle_and_ack(client, identity, std::move(command)));
    }
    if (begun < fetched->commands.size())
        log::info(kLogTarget, "stopping; downlink commands left for the next run",
                  {{"count", fetched->commands.size() - begun}});
    co_return ambrix_core::Result<void>{};
}

boost::asio::awaitable<void> CommandProcessor::handle_and_ack(client::CloudClient& client,
                                                              const identity::Identity& identity,
                                                              model::Command command) {
    // Copied before command is moved into process_one, for ack_command and every log line.
    std::string id = command.command_id;
    try {
        // Taken before processing, so the acknowledgement's timestamp records when handling began,
        // not when it ended.
        std::string ts = ambrix_core::rfc3339::format(now_());
        Outcome outcome = co_await process_one(std::move(command));
        model::AckRequest ack{outcome.status, std::move(outcome.result), std::move(ts)};
        auto acked = co_await ambrix_core::runtime::with_timeout(
            client.ack_command(identity, id, std::move(ack)), limits_.ack);
        // An empty result from with_timeout means limits_.ack passed. A present result that holds
        // an error is a failed ack request. Neither case is retried.
        if (!acked)
            log::warn(
                kLogTarget, "ack failed",
                {{"command_id", id}, {"error", "no answer within the acknowledgement's limit"}});
        else if (!*acked)
            log::warn(kLogTarget, "ack failed", {{"command_id", id}, {"error", acked->error()}});
    } catch (const std::exception& e) {
        // Catching here keeps one command's exception from ending the batch loop in
        // fetch_and_process.
        log::warn(kLogTarget, "ack failed", {{"command_id", id}, {"error", e.what()}});
    }
}

boost::asio::awaitable<Outcome> CommandProcessor::process_one(model::Command command) {
    auto result = co_await run(command);
    if (!result) {
        log::warn(kLogTarget, "command rejected/failed",
                  {{"command_id", command.command_id}, {"reason", result.error()}});
        co_return Outcome{model::ack_status::refused, object_of({{"reason", result.error()}})};
    }
    co_return Outcome{model::ack_status::done, std::move(*result)};
}

boost::asio::awaitable<Carried> CommandProcessor::run(const model::Command& command) {
    using Fail = std::unexpected<std::string>;
    // The clock is read once, before any check, and that reading is what verify measures the
    // expiry against.
    auto now = now_();
    // Recorded first, so a command is handled at most once whatever follows.
    if (!processed_.insert(command.command_id).second)
        co_return Fail("duplicate command (already processed)");
    // An empty known_devices_ means nothing has been declared yet. A uid outside a non-empty set
    // is refused, with its id already recorded above.
    if (!known_devices_.empty() && !known_devices_.contains(command.device_uid))
        co_return Fail("unknown device");
    if (auto ok = verify::verify(command, agent_id_, pubkey_, now); !ok)
        co_return Fail(std::string(verify::reason_text(ok.error())));

    // Set-var parameters are checked only after signature verification, so a command with a bad
    // signature is refused for that reason even if its parameters are also malformed.
    if (command.type == kSetVarType) {
        const json::Value* var = command.params.find("var");
        if (!var || !var->is_string()) co_return Fail("set-var: missing 'var'");
        const json::Value* value = command.params.find("value");
        if (!value || !value->is_string()) co_return Fail("set-var: missing 'value'");
    } else if (!command_map::ctype_to_instcmd(command.type)) {
        // Codes 0 and 8 upward land here; for example, type 9 gives 'unsupported command type 9'.
        // unsigned{} makes the code print as a number rather than as a character.
        co_return Fail("unsupported command type " + std::to_string(unsigned{command.type}));
    }
    co_return co_await carry_out(command);
}

boost::asio::awaitable<Carried> CommandProcessor::carry_out(model::Command command) {
    auto ex = co_await boost::asio::this_coro::executor;
    // on_device gets its own copy of the shared executor, so an abandoned task keeps the executor
    // alive even after the processor is gone.
    auto task = ambrix_core::runtime::spawn(ex, on_device(executor_, std::move(command)));
    // An empty outcome means limits_.execution passed before the task finished.
    auto outcome = co_await ambrix_core::runtime::with_timeout(task.join(), limits_.execution);
    if (!outcome) {
        // Abandoned: the device may still carry it out; the executor stays with the task.
        task.abort();
        co_return std::unexpected(std::string(kExecutionTimedOut));
    }
    co_return std::move(*outcome);
}

}  // namespace ambrix_agent::command

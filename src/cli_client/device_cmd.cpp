/*
 * Sends one UPS command through the running service and prints the result. device_command takes
 * the Command alternative of the action, opens a one-shot request function and hands off to
 * device_command_with. That function refuses a battery test that lacks --yes, then takes the UID
 * from --device or from a snapshot that lists exactly one device, then sends SendCommand and
 * accepts only Ok. label and device_line supply the texts for its messages.
 */
#include "cli_client/device_cmd.hpp"

#include <fmt/format.h>

#include "cli_client/output.hpp"
#include "cli_client/render.hpp"

namespace ambrix_agent::cli_client::device_cmd {

namespace payload = ambrix_ipc::payload;
using cli::DeviceCommand;

std::string_view label(DeviceCommand command) {
    switch (command) {
        case DeviceCommand::BeeperEnable:
            return "Enable beeper";
        case DeviceCommand::BeeperDisable:
            return "Disable beeper";
        case DeviceCommand::BeeperMute:
            return "Mute beeper";
        case DeviceCommand::BatteryTestQuick:
            return "Quick battery test";
        case DeviceCommand::BatteryTestDeep:
            return "Deep battery test";
        case DeviceCommand::BatteryTestCancel:
            // The cancel case breaks out, so it shares the final return with any value outside the
            // listed enumerators; the function always returns some text.
            break;
    }
    return "Cancel battery test";
}

std::string device_line(const payload::DeviceView& device) {
    const auto name = render::display_label(device);
    // When display_label falls back to the UID itself, the UID is printed once instead of twice;
    // both parts go through harmless before reaching the terminal.
    if (name == device.device_uid) return "  " + harmless(device.device_uid);
    return "  " + harmless(device.device_uid) + " (" + harmless(name) + ")";
}

boost::asio::awaitable<CliOutcome> device_command(cli::DeviceAction action) {
    // The action must hold the Command alternative; std::get throws std::bad_variant_access for
    // any other.
    auto& command = std::get<cli::device_action::Command>(action);
    auto request = oneshot_request();
    co_return co_await device_command_with(std::move(request), std::move(command.args));
}

boost::asio::awaitable<CliOutcome> device_command_with(RequestFn request,
                                                       cli::DeviceCommandArgs args) {
    const auto name = label(args.command);
    // Only the quick and deep tests need confirmation; cancelling a test and the beeper commands
    // are sent at once.
    const bool battery_test = args.command == DeviceCommand::BatteryTestQuick ||
                              args.command == DeviceCommand::BatteryTestDeep;
    if (battery_test && !args.yes) {
        co_return CliOutcome::failure(fmt::format(
            "{} was not sent. A battery test transfers the load onto the battery: if this UPS "
            "powers equipment that matters - including the machine you are typing on - a battery "
            "that fails during the test takes it down. Add \"--yes\" to run it anyway.",
            name));
    }

    std::string uid;
    if (args.device) {
        uid = *args.device;  // exactly as typed; the service answers for an unknown one
    } else {
        const message::Request snapshot_req = message::GetSnapshot{};
        auto answer = co_await request(snapshot_req);
        if (!answer) co_return outcome_from(std::move(answer.error()));
        auto* snapshot = std::get_if<payload::SnapshotPayload>(&*answer);
        // The request succeeded but returned some other payload type, which is reported by name
        // rather than read.
        if (snapshot == nullptr) co_return unexpected_answer_named("GetSnapshot", *answer);
        const auto& devices = snapshot->devices;
        if (devices.empty()) {
            co_return CliOutcome::failure(
                "The agent sees no UPS, so there is nothing to send a command to. \"ambrix-agent "
                "status\" says what it is reading.");
        }
        // With two or more units no guess is made; each UID (and its name) gets its own line in
        // the failure text.
        if (devices.size() > 1) {
            std::string lines;
            for (const auto& d : devices) {
                if (!lines.empty()) lines += '\n';
                lines += device_line(d);
            }
            co_return CliOutcome::failure(fmt::format(
                "The agent sees {} UPS units, so say which one with \"--device <UID>\":\n{}",
                devices.size(), lines));
        }
        uid = devices.front().device_uid;
    }

    // The command is sent as its enumerator's numeric value narrowed to one byte.
    const message::Request command_req =
        message::SendCommand{uid, static_cast<std::uint8_t>(args.command)};
    auto answer = co_await request(command_req);
    if (!answer) co_return outcome_from(std::move(answer.error()));
    // Any answer but plain Ok, OkWithWarning included, is reported as unexpected, and the success
    // line is not printed.
    if (!std::holds_alternative<message::Ok>(*answer)) {
        co_return unexpected_answer_named("SendCommand", *answer);
    }
    output::out(fmt::format("{} succeeded on {}.\n", name, harmless(uid)));
    co_return CliOutcome::success();
}

}  // namespace ambrix_agent::cli_client::device_cmd

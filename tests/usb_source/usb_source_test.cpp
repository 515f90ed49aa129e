// The USB source over the real driver and libusb, against emulated UPS units:
// no UPS, a UPS whose node cannot be opened, stale data, unplug and replug, a
// frozen UPS, two devices on the bus, and the end of the reader thread.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "ambrix_core/log.hpp"
#include "ambrix_core/runtime/race.hpp"
#include "common.hpp"
#include "emulated_ups.hpp"
#include "hid_builder.hpp"
#include "reader_env.hpp"
#include "source/tests/run_support.hpp"
#include "source/usb.hpp"
#include "usb_transport.hpp"

namespace ambrix_agent::source::usb {
namespace {

namespace log = ambrix_core::log;
using ambrix_agent::testing::run_task;
using ambrix_driver::test::EmulatedDevice;
using ambrix_driver::test::EmulatedUps;
using ::testing::Contains;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// The driver's clock, moved by the test while the reader thread reads it.
class TestClock final : public ambrix_driver::Clock {
  public:
    // Reads the atomic second count, so the reader thread sees what the test thread set with
    // advance(); it starts at 1000.
    std::time_t now() override { return t.load(); }
    // Returns at once, so driver waits cost no wall time in these tests.
    void sleep_ms(int) override {}
    void advance(std::time_t s) { t += s; }
    std::atomic<std::time_t> t{1000};
};

// Defaults give one supported unit on port 1 with serial EMU0001;
// TwoDevicesDeclaresTheOneTheDriverOpened passes product 0xFFFF to make a unit the driver passes
// over.
EmulatedDevice ups_device(int port = 1, std::string serial = "EMU0001",
                          std::uint16_t product = 0x0501) {
    EmulatedDevice d;
    d.report_descriptor = ambrix_driver::test::synthetic_ups_descriptor();
    d.port = port;
    d.serial = std::move(serial);
    d.product_id = product;
    return d;
}

// Each vector is one feature report whose first byte is its id (1 to 8). The tests tie some bytes
// to results: report 1's 87 comes back as battery_charge 87.0, report 3's 0x05 as OL|CHRG, and
// beeper.disable shows up as a write of {5, 1}.
void fill_reports(EmulatedUps& ups) {
    ups.set_feature({1, 87, 0x10, 0x0E, 42});
    ups.set_feature({2, 0xE6, 0x00, 0x9C, 0x5A});
    ups.set_feature({3, 0x05});
    ups.set_feature({4, 0x14, 0x00, 0x1E, 0x00});
    ups.set_feature({5, 2});
    ups.set_feature({6, 0x2A, 0x01, 0x50, 0xFF});
    ups.set_feature({7, 6, 150});
    ups.set_feature({8, 0xE5, 0x00, 0x07});
}

// A fresh driver per test, and a source whose thread end can be awaited.
class UsbSourceTest : public ::testing::Test {
  protected:
    // Installs a fresh driver for each test: a factory for libusb transports, the test clock, and
    // an interrupt timeout of 20 ms so that frozen or unplugged units fail quickly.
    UsbSourceTest() {
        ambrix_driver::DriverTimings timings;
        timings.interrupt_timeout_ms = 20;
        ambrix_driver::reader_reset_for_testing(
            {[] { return ambrix_driver::make_libusb_transport(); }, &clock, {}, timings});
    }
    // The order matters: the source is dropped first so its reader thread can end, the test then
    // waits up to 10 s for the end callback, and only after that is the driver replaced with an
    // empty setup.
    ~UsbSourceTest() override {
        source.reset();
        if (ended.valid()) {
            EXPECT_EQ(ended.wait_for(10s), std::future_status::ready);
        }
        ambrix_driver::reader_reset_for_testing({});
    }

    // The end callback owns the promise and the fixture keeps the future, so the destructor and
    // ThreadEndsWithTheLastHandleAndClosesTheDriver can see when the thread is gone. The fixture
    // also keeps a handle, so a test must reset both that handle and its own copy before the
    // thread can end.
    std::shared_ptr<UsbSource> start() {
        auto done = std::make_shared<std::promise<void>>();
        ended = done->get_future();
        source = UsbSource::create([done] { done->set_value(); });
        return source;
    }

    // Keeps only warn-level records from the ambrix_agent::source::usb target, so other
    // components' logs never change the counts the tests assert.
    std::vector<log::Record> warnings(const log::Capture& cap) {
        std::vector<log::Record> out;
        for (auto& r : cap.records()) {
            if (r.level == log::Level::warn && r.target == "ambrix_agent::source::usb")
                out.push_back(r);
        }
        return out;
    }

    // Must outlive the source, because the driver set up in the constructor holds its address.
    TestClock clock;
    std::shared_ptr<UsbSource> source;
    std::future<void> ended;
};

// The testbed starts with no device. Each query fails, yet one warning is logged in all. A unit
// plugged in afterwards is then found, which shows the failed open left nothing behind that would
// block a later one.
TEST_F(UsbSourceTest, NoUpsOnTheBusThenOnePluggedIn) {
    UMockdevTestbed* bus = umockdev_testbed_new();
    log::Capture cap;
    auto src = start();
    auto exec = src->command_executor();
    ASSERT_TRUE(exec);

    EXPECT_TRUE(run_task(src->devices()).empty());
    EXPECT_FALSE(run_task(src->snapshot("usb:serial:EMU0001")));
    EXPECT_TRUE(run_task(exec->supported_instcmds()).empty());
    EXPECT_EQ(run_task(exec->execute("beeper.enable")).error(), "device not open");
    EXPECT_EQ(run_task(exec->set_var("ups.delay.shutdown", "30")).error(), "device not open");
    auto w = warnings(cap);
    ASSERT_EQ(w.size(), 1u);  // logged once, not at every one of the six attempts
    for (const auto& r : w) {
        EXPECT_EQ(r.message, "UsbReader::open failed");
        EXPECT_EQ(r.field("error"), "no matching HID UPS found");
    }

    // Nothing was initialised: a UPS plugged in later opens.
    EmulatedUps ups(ups_device(), bus);
    // Fills the reports before the first query, so the open and the first poll have data to read.
    fill_reports(ups);
    auto devices = run_task(src->devices());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_uid, "usb:serial:EMU0001");
    EXPECT_TRUE(run_task(src->snapshot("usb:serial:EMU0001")));
    exec.reset();
    g_object_unref(bus);
}

// Unlinking the device node under the testbed root leaves the unit visible to the scan but
// impossible to open. The source then logs a permission hint instead of the generic failure, and
// logs it once across the three requests.
TEST_F(UsbSourceTest, UpsPresentButItsNodeCannotBeOpened) {
    EmulatedUps ups(ups_device());
    gchar* dir = umockdev_testbed_get_root_dir(ups.testbed());
    std::filesystem::path root = dir;
    g_free(dir);
    ASSERT_EQ(::unlink((root / "dev/bus/usb/001/002").c_str()), 0);
    log::Capture cap;
    auto src = start();
    EXPECT_TRUE(run_task(src->devices()).empty());
    EXPECT_FALSE(run_task(src->snapshot("anything")));
    EXPECT_FALSE(run_task(src->snapshot("anything")));
    auto w = warnings(cap);
    ASSERT_EQ(w.size(), 1u);  // the hint once, not at every request
    for (const auto& r : w) {
        EXPECT_THAT(r.message, ::testing::StartsWith("a UPS is present on the USB bus but the "
                                                     "agent cannot open it -- almost always a "
                                                     "permission problem"));
        EXPECT_EQ(r.field("error"), "no matching HID UPS found");
    }
}

// The failure changes from no UPS to a UPS that cannot be opened. Three snapshots of each kind
// raise the warning count from 1 to 2, not to 6.
TEST_F(UsbSourceTest, AnOpenFailureIsLoggedAgainOnlyWhenItChanges) {
    UMockdevTestbed* bus = umockdev_testbed_new();
    log::Capture cap;
    auto src = start();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_task(src->snapshot("usb:serial:EMU0001")));
    ASSERT_EQ(warnings(cap).size(), 1u);

    // A UPS appears whose node cannot be opened: another failure, logged once more.
    EmulatedUps ups(ups_device(), bus);
    gchar* dir = umockdev_testbed_get_root_dir(ups.testbed());
    std::filesystem::path root = dir;
    g_free(dir);
    ASSERT_EQ(::unlink((root / "dev/bus/usb/001/002").c_str()), 0);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(run_task(src->snapshot("usb:serial:EMU0001")));
    auto w = warnings(cap);
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].message, "UsbReader::open failed");
    EXPECT_THAT(w[1].message, ::testing::StartsWith("a UPS is present on the USB bus but the "
                                                    "agent cannot open it"));
    g_object_unref(bus);
}

TEST_F(UsbSourceTest, DeclaresReadsAndCommandsTheUps) {
    EmulatedUps ups(ups_device());
    fill_reports(ups);
    log::Capture cap;
    auto src = start();

    auto devices = run_task(src->devices());
    ASSERT_EQ(devices.size(), 1u);
    const auto& d = devices[0];
    EXPECT_EQ(d.device_uid, "usb:serial:EMU0001");
    // With a serial present, the uid is built from the serial ("usb:serial:EMU0001"), and this
    // test expects identity method 1.
    EXPECT_EQ(d.identity_method, 1);
    EXPECT_EQ(d.vid_pid, "0764:0501");
    EXPECT_EQ(d.port_path, "bus-1/port-1");
    EXPECT_EQ(d.vendor, "ACME");
    EXPECT_EQ(d.model, "Emulated UPS");
    ASSERT_TRUE(d.capabilities);
    EXPECT_THAT(*d.capabilities, Contains("beeper_disable"));
    ASSERT_TRUE(d.metric_caps);
    EXPECT_EQ(d.metric_caps->at("battery.charge").type, "number");
    EXPECT_FALSE(d.metric_caps->at("battery.charge").rw);
    EXPECT_EQ(d.metric_caps->at("ups.beeper.status").type, "string");  // "enabled"
    EXPECT_TRUE(d.metric_caps->contains("ups.status"));
    EXPECT_TRUE(warnings(cap).empty());

    auto snap = run_task(src->snapshot("usb:serial:EMU0001"));
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->battery_charge, 87.0);
    EXPECT_EQ(snap->status_flags, status::OL | status::CHRG);
    // A value with a field of its own, such as battery charge, is not repeated in the extra map;
    // vendor strings such as ups.mfr are kept there.
    EXPECT_FALSE(snap->extra.contains("battery.charge"));
    EXPECT_EQ(snap->extra.at("ups.mfr"), ambrix_core::json::Value("ACME"));
    EXPECT_FALSE(cap.find("usb reader poll ok").empty());
    // A uid other than the opened unit's gets no snapshot.
    EXPECT_FALSE(run_task(src->snapshot("usb:serial:OTHER")));

    auto exec = src->command_executor();
    EXPECT_THAT(run_task(exec->supported_instcmds()), Contains("beeper.disable"));
    EXPECT_TRUE(run_task(exec->execute("beeper.disable")));
    EXPECT_THAT(ups.written(), Contains(std::vector<std::uint8_t>{5, 1}));
    EXPECT_EQ(run_task(exec->execute("no.such.command")).error(), "bad argument");
    // The explicit length of 14 keeps the embedded NUL, and a name with a NUL inside is refused
    // rather than cut short to "beeper".
    EXPECT_EQ(run_task(exec->execute(std::string("beeper\0disable", 14))).error(), "bad argument");
    // This unit has no writable variable: the driver refuses every write.
    EXPECT_EQ(run_task(exec->set_var("battery.charge", "50")).error(), "bad argument");
    EXPECT_EQ(run_task(exec->set_var("no.such.var", "1")).error(), "bad argument");
    // A value with a trailing NUL is refused in the same way.
    EXPECT_EQ(run_task(exec->set_var("battery.charge", std::string("3\0", 2))).error(),
              "bad argument");
}

// Sixteen coroutines share one io_context run by two threads, so requests reach the source from
// both threads at once. Odd indexes read a snapshot, even ones list commands and devices, and
// every one must get a correct answer.
TEST_F(UsbSourceTest, ConcurrentRequestsFromManyThreadsAreServedOneByOne) {
    EmulatedUps ups(ups_device());
    fill_reports(ups);
    auto src = start();
    ASSERT_EQ(run_task(src->devices()).size(), 1u);

    boost::asio::io_context io;
    std::vector<std::future<bool>> answers;
    // The source is taken by value, so each coroutine keeps it alive until it finishes.
    auto read = [](std::shared_ptr<UsbSource> s) -> boost::asio::awaitable<bool> {
        auto snap = co_await s->snapshot("usb:serial:EMU0001");
        co_return snap && snap->battery_charge == 87.0;
    };
    auto list = [](std::shared_ptr<UsbSource> s) -> boost::asio::awaitable<bool> {
        auto exec = s->command_executor();
        auto names = co_await exec->supported_instcmds();
        auto devices = co_await s->devices();
        co_return !names.empty() && devices.size() == 1;
    };
    for (int i = 0; i < 16; ++i)
        answers.push_back(
            boost::asio::co_spawn(io, i % 2 ? read(src) : list(src), boost::asio::use_future));
    std::thread a([&] { io.run(); });
    std::thread b([&] { io.run(); });
    a.join();
    b.join();
    for (auto& f : answers) EXPECT_TRUE(f.get());
}

// While the unit is frozen, the snapshot holds the reader in a transfer. The command queued behind
// it times out after 300 ms, before the reader is free again. Once the unit thaws, the absence of
// the {5, 1} write shows that the abandoned command was dropped.
TEST_F(UsbSourceTest, RequestsWhoseRequesterWentAreDroppedNotCarriedOut) {
    EmulatedUps ups(ups_device());
    fill_reports(ups);
    auto src = start();
    auto exec = src->command_executor();
    ASSERT_EQ(run_task(src->devices()).size(), 1u);

    // Frozen: the reader is held in a transfer by the first read; the command queued behind
    // it is given up by its requester before the reader is free again.
    ups.set_frozen(true);
    // Advancing past the cached data's age makes the next poll read every report, so the frozen
    // unit is actually touched.
    clock.advance(60);  // the next poll reads every report again
    EXPECT_FALSE(
        run_task(ambrix_core::runtime::with_timeout(src->snapshot("usb:serial:EMU0001"), 300ms)));
    EXPECT_FALSE(
        run_task(ambrix_core::runtime::with_timeout(exec->execute("beeper.disable"), 300ms)));
    ups.set_frozen(false);
    EXPECT_TRUE(run_task(src->snapshot("usb:serial:EMU0001")));
    EXPECT_THAT(ups.written(), ::testing::Not(Contains(std::vector<std::uint8_t>{5, 1})));
    // A command whose requester waits is carried out.
    EXPECT_TRUE(run_task(exec->execute("beeper.disable")));
    EXPECT_THAT(ups.written(), Contains(std::vector<std::uint8_t>{5, 1}));
}

// A command the reader has begun is carried out whatever its requester does: one that stops
// waiting then (a stop cutting a local command) is still given the UPS's answer.
TEST_F(UsbSourceTest, ACommandBegunWhenItsRequesterStopsWaitingIsStillAnswered) {
    EmulatedUps ups(ups_device());
    fill_reports(ups);
    auto src = start();
    auto exec = src->command_executor();
    ASSERT_EQ(run_task(src->devices()).size(), 1u);

    // The 1 s write delay keeps the command in progress long enough for the cancellation to arrive
    // mid-write.
    ups.set_write_delay(1s);
    boost::asio::io_context io;
    boost::asio::cancellation_signal cut;
    auto answer = boost::asio::co_spawn(
        io, exec->execute("beeper.disable"),
        boost::asio::bind_cancellation_slot(cut.slot(), boost::asio::use_future));
    std::thread runner([&] { io.run(); });
    const auto taken = [&] {
        const auto w = ups.written();
        return std::find(w.begin(), w.end(), std::vector<std::uint8_t>{5, 1}) != w.end();
    };
    // Polls every 1 ms, for at most 10 s, until the write shows up, so the cancellation is sent
    // only after the reader has begun the command.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!taken() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_THAT(ups.written(), Contains(std::vector<std::uint8_t>{5, 1}));  // under way
    // Emitted through post, so the signal fires on the io_context's own thread, where the
    // coroutine runs.
    boost::asio::post(io, [&] { cut.emit(boost::asio::cancellation_type::all); });
    runner.join();
    EXPECT_TRUE(answer.get());
}

// While the unit is unplugged, the clock advances 2 s before each of four snapshots, until the
// cached data is old enough to be skipped as stale. After the replug, changed reports 1 and 3 must
// come back as charge 64 and OB|DISCHRG on the handle that was already open.
TEST_F(UsbSourceTest, StaleDataUnplugAndReplug) {
    EmulatedUps ups(ups_device());
    fill_reports(ups);
    log::Capture cap;
    auto src = start();
    ASSERT_EQ(run_task(src->devices()).size(), 1u);
    ASSERT_TRUE(run_task(src->snapshot("usb:serial:EMU0001")));

    ups.set_unplugged(true);
    int stale = 0;
    for (int i = 0; i < 4; ++i) {
        clock.advance(2);
        if (!run_task(src->snapshot("usb:serial:EMU0001"))) ++stale;
    }
    EXPECT_GE(stale, 1);
    EXPECT_FALSE(cap.find("reader data is stale; skipping snapshot this tick").empty());

    ups.set_unplugged(false);
    ups.set_feature({1, 64, 0x10, 0x0E, 42});
    ups.set_feature({3, 0x02});
    std::optional<Snapshot> back;
    for (int i = 0; i < 4 && !back; ++i) {
        clock.advance(2);
        back = run_task(src->snapshot("usb:serial:EMU0001"));
    }
    ASSERT_TRUE(back);
    EXPECT_EQ(back->battery_charge, 64.0);
    EXPECT_EQ(back->status_flags, status::OB | status::DISCHRG);
    // The declaration and the handle stayed as they were: no reopen was tried.
    EXPECT_TRUE(cap.find("UsbReader::open failed").empty());
    EXPECT_EQ(run_task(src->devices())[0].device_uid, "usb:serial:EMU0001");
}

TEST_F(UsbSourceTest, TwoDevicesDeclaresTheOneTheDriverOpened) {
    // The unit listed first has a known UPS vendor id but no supported product
    // id, so the driver passes it over and opens the other one.
    EmulatedUps ups(ups_device(1, "EMU0002"));
    // Shares the first unit's testbed, so both sit on one bus; only the first gets reports.
    EmulatedUps other(ups_device(2, "OTHER001", 0xFFFF), ups.testbed());
    fill_reports(ups);
    auto src = start();
    auto devices = run_task(src->devices());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].device_uid, "usb:serial:EMU0002");
    EXPECT_EQ(devices[0].port_path, "bus-1/port-1");
    EXPECT_EQ(devices[0].vid_pid, "0764:0501");
    EXPECT_TRUE(run_task(src->snapshot("usb:serial:EMU0002")));
    EXPECT_FALSE(run_task(src->snapshot("usb:serial:OTHER001")));

    // Picked from the scan alone, the declaration would name the other unit.
    auto scan = usb_reader::scan();
    ASSERT_TRUE(scan);
    ASSERT_EQ(scan->size(), 2u);
    EXPECT_EQ((*scan)[0].serial, "OTHER001");
    EXPECT_EQ(decl_from_device((*scan)[*choose_candidate(*scan)]).device_uid,
              "usb:serial:OTHER001");
}

// The driver opens only once per process, so a second source gets no devices and logs the re-open
// refusal. The reader thread then outlives every source handle for as long as a command executor
// exists, and the driver closes only after that executor is released.
TEST_F(UsbSourceTest, ThreadEndsWithTheLastHandleAndClosesTheDriver) {
    EmulatedUps ups(ups_device());
    fill_reports(ups);
    log::Capture cap;
    auto src = start();
    auto exec = src->command_executor();
    ASSERT_EQ(run_task(src->devices()).size(), 1u);
    ASSERT_NE(ambrix_driver::reader_driver_for_testing(), nullptr);

    // A second source in the same process cannot open the driver again.
    {
        auto done = std::make_shared<std::promise<void>>();
        auto second_ended = done->get_future();
        auto second = UsbSource::create([done] { done->set_value(); });
        EXPECT_TRUE(run_task(second->devices()).empty());
        second.reset();
        ASSERT_EQ(second_ended.wait_for(10s), std::future_status::ready);
    }
    auto w = warnings(cap);
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back().field("error"), "reader already open / re-open forbidden in-process");

    // Both the fixture's handle and the local copy must go; after that, only the executor keeps
    // the thread alive.
    source.reset();
    src.reset();
    EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);  // the executor holds it
    // Still served with no source handle left, because the executor keeps the reader going.
    EXPECT_TRUE(run_task(exec->execute("beeper.enable")));
    exec.reset();
    ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ambrix_driver::reader_driver_for_testing(), nullptr);
}

}  // namespace
}  // namespace ambrix_agent::source::usb

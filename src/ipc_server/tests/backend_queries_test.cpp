#include <gtest/gtest.h>

#include "ipc_server/state_backend.hpp"
#include "ipc_server/tests/support.hpp"

namespace ambrix_agent::ipc_server::backend {
namespace {

using namespace ipc_server::testing;

struct QueriesTest : ::testing::Test {
    Runtime rt;
    std::shared_ptr<SharedState> state = SharedState::create();
    BackendTimings timings = [] {
        BackendTimings t;
        // Long enough that an answer given at once always makes it on a loaded machine; the
        // cases that wait for the limit cost it once each.
        t.reply = 2s;
        return t;
    }();
    StateBackend ops{state, rt.pool, {}, timings};

    template <class T>
    T run(asio::awaitable<T> task) {
        return rt.run(std::move(task));
    }
};

TEST_F(QueriesTest, DefaultsBeforeTheServiceSetsAnything) {
    EXPECT_TRUE(run(ops.snapshot()).empty());
    EXPECT_EQ(run(ops.config_raw()), "{}");

    run(state->set_brand(Brand{"Acme UPS", "#ff0000"}));
    state->set_shutdown_settings(ShutdownSettings{true, " ups-1 ", 10, 60});
    auto status = run(ops.service_status());
    EXPECT_EQ(status.agent_version, "0.4.3");
    EXPECT_FALSE(status.enrolled);
    EXPECT_EQ(status.cloud_url, "");
    EXPECT_EQ(status.source, "");
    EXPECT_EQ(status.buffer_depth, 0u);
    EXPECT_EQ(status.tick_interval_s, 0u);
    EXPECT_EQ(status.branding, (Brand{"Acme UPS", "#ff0000"}));
    ASSERT_TRUE(status.shutdown);
    EXPECT_EQ(*status.shutdown, (ShutdownStatus{true, " ups-1 "}));
}

TEST_F(QueriesTest, AStoredStatusIsAnsweredExactlyAsStored) {
    ServiceStatus s;
    s.agent_version = "0.4.3";
    s.enrolled = true;
    s.cloud_url = "https://cloud";
    s.source = "usb";
    run(state->set_service_status(s));
    const auto stored = run(ops.service_status());
    // A later change of the settings is not stamped into it.
    state->set_shutdown_settings(ShutdownSettings{true, "ups-1", 10, 60});
    EXPECT_EQ(run(ops.service_status()), stored);
    EXPECT_EQ(stored.cloud_url, "https://cloud");

    std::vector<DeviceView> views(2);
    views[0].device_uid = "a";
    views[1].device_uid = "b";
    run(state->set_devices(views));
    EXPECT_EQ(run(ops.snapshot()), views);
}

TEST_F(QueriesTest, UpsCommandsTravelToTheCloudLoopAndBack) {
    // Not enrolled yet: refused at once, nothing queued.
    EXPECT_EQ(run(ops.send_command("ups-1", 1)).error(), kNotYetEnrolled);

    auto [tx, rx] = rt::unbounded_queue<LocalCommand>();
    run(state->set_command_sender(tx));
    // The cloud loop answers: success, a failure text, or drops the reply.
    auto loop = [](rt::UnboundedReceiver<LocalCommand>& rx) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
            auto cmd = co_await rx.async_recv();
            if (!cmd) co_return;
            if (cmd->kind == 1) (void)cmd->reply.send(CommandReply{});
            if (cmd->kind == 2) (void)cmd->reply.send(std::unexpected(std::string("device busy")));
            // kind 3: the reply is dropped unanswered
        }
    };
    auto served = asio::co_spawn(rt.io, loop(rx), asio::use_future);
    EXPECT_TRUE(run(ops.send_command("ups-1", 1)));
    EXPECT_EQ(run(ops.send_command("ups-1", 2)).error(), "device busy");
    EXPECT_EQ(run(ops.send_command("ups-1", 3)).error(), kCommandUnanswered);
    served.get();

    // Nobody answers within the limit; a late answer goes nowhere.
    EXPECT_EQ(run(ops.send_command("ups-1", 4)).error(), kReplyTimedOut);
    auto late = rx.try_recv();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->device_uid, "ups-1");
    EXPECT_FALSE(late->reply.send(CommandReply{}));

    // The loop has gone: the installed queue end stays, sending fails.
    { auto gone = std::move(rx); }
    EXPECT_EQ(run(ops.send_command("ups-1", 1)).error(), kCommandChannelGone);
}

TEST_F(QueriesTest, ConcurrentCommandsEachGetTheirOwnReply) {
    timings.reply = 5s;
    StateBackend slow{state, rt.pool, {}, timings};
    auto [tx, rx] = rt::unbounded_queue<LocalCommand>();
    run(state->set_command_sender(tx));
    auto first = asio::co_spawn(rt.io, slow.send_command("a", 1), asio::use_future);
    auto second = asio::co_spawn(rt.io, slow.send_command("b", 1), asio::use_future);
    std::vector<LocalCommand> got;
    while (got.size() < 2) {
        if (auto c = rx.try_recv()) got.push_back(std::move(*c));
        std::this_thread::sleep_for(1ms);
    }
    // Answered in the other order, each with its own text.
    for (auto it = got.rbegin(); it != got.rend(); ++it) {
        (void)it->reply.send(std::unexpected("done " + it->device_uid));
    }
    const auto a = first.get();
    const auto b = second.get();
    EXPECT_EQ(a.error(), "done a");
    EXPECT_EQ(b.error(), "done b");
}

TEST_F(QueriesTest, RefusedCommandsAreCountedWhenSomebodyListens) {
    run(ops.audit_denied_command(1000, "ups-1", 2));  // nobody installed: no effect, no error
    auto [tx, rx] = denied_queue();
    run(state->set_denied_sender(tx));
    for (int i = 0; i < 400; ++i) run(ops.audit_denied_command(65534, "ups-0", 2));
    run(ops.audit_denied_command(1000, "ups-9", 5));
    EXPECT_EQ(rx.take(),
              (std::vector<DeniedCommand>{{"ups-0", 2, 65534, 400}, {"ups-9", 5, 1000, 1}}));
    EXPECT_TRUE(rx.take().empty());
    { auto gone = std::move(rx); }
    run(ops.audit_denied_command(1000, "ups-1", 2));
}

TEST_F(QueriesTest, CountdownAnswersAreQueuedForTheSamplingPass) {
    EXPECT_EQ(run(ops.answer_shutdown(1, true, 0)).error(), kNoShutdownToAnswer);
    EXPECT_EQ(run(ops.answer_shutdown(1, false, 0)).error(), kNoShutdownToAnswer);
    auto [tx, rx] = shutdown_answer_queue();
    rx.set_countdown(7);
    run(state->set_shutdown_answer_sender(tx));
    EXPECT_TRUE(run(ops.answer_shutdown(7, true, 1000)));
    // No such countdown: still ok, and dropped, as applying it would change nothing.
    EXPECT_TRUE(run(ops.answer_shutdown(99, false, 0)));
    EXPECT_TRUE(run(ops.answer_shutdown(7, false, 0)));
    EXPECT_EQ(rx.try_recv_all(), (std::vector<ShutdownAnswer>{{7, true, 1000}, {7, false, 0}}));
    { auto gone = std::move(rx); }
    EXPECT_EQ(run(ops.answer_shutdown(7, true, 0)).error(), kNoShutdownToAnswer);
}

TEST_F(QueriesTest, NoticeQueriesAreAnsweredByTheSamplingPass) {
    EXPECT_EQ(run(ops.shutdown_notice()).error(), kNoSupervisor);
    auto [tx, rx] = rt::unbounded_queue<ShutdownNoticeQuery>();
    run(state->set_shutdown_notice_query_sender(tx));

    ShutdownNotice notice;
    notice.episode = 3;
    notice.device_uid = "ups-1";
    auto answer = [&](std::optional<ShutdownNotice> n, bool drop) {
        std::thread t([&rx, n, drop] {
            for (;;) {
                if (auto q = rx.try_recv()) {
                    if (!drop) (void)q->reply.send(n);
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        return t;
    };
    // Each answerer is joined before its result is looked at, so a failed check fails the
    // test instead of leaving a thread behind.
    auto ask = [&](std::optional<ShutdownNotice> n, bool drop) {
        auto t = answer(n, drop);
        auto got = run(ops.shutdown_notice());
        t.join();
        return got;
    };
    auto answered = ask(notice, false);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, std::optional<ShutdownNotice>(notice));
    auto none = ask(std::nullopt, false);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, std::optional<ShutdownNotice>());
    auto dropped = ask(std::nullopt, true);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error(), kRequestUnanswered);
    EXPECT_EQ(run(ops.shutdown_notice()).error(), kReplyTimedOut);
    { auto gone = std::move(rx); }
    EXPECT_EQ(run(ops.shutdown_notice()).error(), kNoSupervisor);
}

}  // namespace
}  // namespace ambrix_agent::ipc_server::backend

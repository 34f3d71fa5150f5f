/*
 * Sends hand-made power messages to a window built on the mixin and checks the separate decision
 * table for macOS messages. A Windows message goes through send() into nativeEvent(), and the
 * mixin turns it into one of two overridden hooks, whose counters the test reads at the end. The
 * registration test reads the log file instead. Tests that build a Window call app() first,
 * because Qt cannot construct a widget without an application.
 */
#include "gui_support.h"
#include "launcher/power_aware_window.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QApplication>

using namespace platform;

namespace {

// The binary's one application: a second one, or one destroyed at exit after the objects it
// serves, crashes the process when every test runs in it.
QApplication& app() {
    return guitest::gui_app();
}

struct Window : launcher::PowerAwareWindowMixin<QWidget> {
    int sleeps = 0;
    int wakeups = 0;
    void on_system_sleep() override { ++sleeps; }
    void on_system_wakeup() override { ++wakeups; }
    // The view lives on this stack frame, so the pointer handed on is good only during the call.
    bool send(unsigned message, std::uintptr_t wparam, long* result) {
        WindowsMessageView msg{nullptr, message, wparam, 0};
        return nativeEvent("windows_generic_MSG", &msg, result);
    }
    using QWidget::nativeEvent;
};

} // namespace

TEST(PowerAwareWindow, WindowsBroadcastsCallTheWindowOnce) {
    app();
    Window window;
    // Starts at -1, so that a later 1 or 0 can only have been written by the handler.
    long result = -1;
    EXPECT_TRUE(window.send(kWmPowerBroadcast, kPbtApmSuspend, &result));
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(window.send(kWmPowerBroadcast, kPbtApmStandby, &result));
    EXPECT_TRUE(window.send(kWmPowerBroadcast, kPbtApmResumeAutomatic, &result));
    EXPECT_EQ(result, 1);
    // A resume of another kind (suspend resume, 7) and other messages call nothing.
    EXPECT_FALSE(window.send(kWmPowerBroadcast, 0x0007, &result));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(window.send(0x0010, kPbtApmSuspend, &result));
    // Suspend and standby count as one sleep each. Message 0x0010 carried the suspend code too and
    // added nothing, so the code alone is not enough.
    EXPECT_EQ(window.sleeps, 2);
    EXPECT_EQ(window.wakeups, 1);
    long mac_result = 0;
    EXPECT_FALSE(window.nativeEvent("mac_generic_NSEvent", nullptr, &mac_result));
}

TEST(PowerAwareWindow, MacAnswersBeforeTheWindowRuns) {
    // Answer and event are independent: 0xE0000270 is refused without telling the window, while
    // 0xE0000300 needs no answer but still reports a wakeup.
    const std::tuple<unsigned, PowerAnswer, PowerEvent> cases[] = {
        {0xE0000270, PowerAnswer::Refuse, PowerEvent::None},
        {0xE0000280, PowerAnswer::Allow, PowerEvent::Sleep},
        {0xE0000300, PowerAnswer::None, PowerEvent::Wakeup},
        {0xE0000320, PowerAnswer::None, PowerEvent::None},
    };
    for (auto [message, answer, event] : cases) {
        auto decision = mac_power_decision(message);
        EXPECT_EQ(decision.answer, answer) << message;
        EXPECT_EQ(decision.event, event) << message;
    }
}

TEST(PowerAwareWindow, RegisteringHereWatchesNothingAndDeregisterLogs) {
    app();
    const auto log = testsupport::test_path("log.txt");
    frame::KolvraneLogger::open(log.string());
    Window window;
    window.register_for_power_events();
    window.unregister_from_power_events();
    EXPECT_NE(testsupport::read_file(log).find("] power events deregister ok\n"), std::string::npos);
}

// Work that an exit or a relaunch must wait for: the wait ends when the work does, and once the
// process is ending no new work of that kind begins.
#include "toolkit/critical_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(CriticalWork, AnExitWaitsForItAndNoneBeginsOnceTheProcessIsEnding) {
    EXPECT_FALSE(toolkit::critical_work_running());
    EXPECT_TRUE(toolkit::wait_for_critical_work(0));

    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    std::thread writer([&] {
        toolkit::CriticalWork work("the firmware update of 2100000000015");
        EXPECT_TRUE(work.admitted());
        started = true;
        while (!release)
            std::this_thread::yield();
    });
    while (!started)
        std::this_thread::yield();
    EXPECT_EQ(toolkit::critical_work(), std::vector<std::string>{"the firmware update of 2100000000015"});
    EXPECT_FALSE(toolkit::wait_for_critical_work(0.01)) << "the wait ended while the work ran";

    toolkit::close_critical_work();
    {
        toolkit::CriticalWork late("another write");
        EXPECT_FALSE(late.admitted());
    }
    EXPECT_EQ(toolkit::critical_work().size(), 1u) << "work that was not admitted is not waited for";
    std::thread releaser([&] { release = true; });
    EXPECT_TRUE(toolkit::wait_for_critical_work());
    EXPECT_FALSE(toolkit::critical_work_running());
    writer.join();
    releaser.join();

    toolkit::reopen_critical_work();
    toolkit::CriticalWork again("a write after a relaunch that came back");
    EXPECT_TRUE(again.admitted());
}

// The server monitor on a clock of the test's own: a silent server is lost after the time-out
// and started again, and the next loss waits twice as long.
#include "gui_support.h"
#include "launcher/elevator.h"
#include "launcher/server_monitor.h"
#include "launcher/system_rows.h"
#include "net/socket.h"
#include "support/devsim_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <QWidget>

namespace {

class FakeServer : public sw_bundle::SwControl {
public:
    FakeServer() : SwControl("fakeserver", "versions") {}
    void start(const std::vector<std::string>&, bool) override { ++starts; }
    std::atomic<int> starts{0};
};

class ServerMonitorTest : public ::testing::Test, public testsupport::DevsimHarness {
protected:
    void SetUp() override {
        guitest::gui_app(); // the elevation question and the server row are widgets
        saved = launcher::Elevator::calls();
        launcher::Elevator::calls().has_admin = [] { return true; };
        start_browser();
        server = std::make_shared<FakeServer>();
        std::filesystem::create_directories(server->versions_folder + "/1.6.50");
        launcher::ServerMonitor::Options o;
        o.browser = browser.get();
        o.component = server;
        o.poll_interval = 0.002;
        o.clock = [this] { return now.load(); };
        o.stop_service = [] {};
        monitor = std::make_unique<launcher::ServerMonitor>(o);
        monitor->server_lost.connect([this] { ++lost; });
        monitor->server_found.connect([this] { ++found; });
    }
    void TearDown() override {
        monitor.reset();
        stop_all();
        std::filesystem::remove_all(server->folder);
        launcher::Elevator::calls() = saved;
    }
    /// Moves the clock and lets the monitor look at least twice.
    void advance_to(double t) {
        now = t;
        const long long seen = monitor->rounds();
        ASSERT_TRUE(testsupport::wait_until([&] { return monitor->rounds() >= seen + 2; }));
    }

    launcher::Elevator::Calls saved;
    std::shared_ptr<FakeServer> server;
    std::atomic<double> now{100.0};
    std::atomic<int> lost{0}, found{0};
    std::unique_ptr<launcher::ServerMonitor> monitor;
};

TEST_F(ServerMonitorTest, ASilentServerIsLostAfterTheTimeOutStartedAndTheNextLossWaitsTwiceAsLong) {
    monitor->monitor_start();
    advance_to(102.9);
    EXPECT_EQ(lost, 0);
    advance_to(103.1);
    EXPECT_EQ(lost, 1);
    EXPECT_EQ(server->starts, 1);
    advance_to(108.9); // 5.8 s after the loss: the started server still has time
    EXPECT_EQ(lost, 1);
    advance_to(109.2);
    EXPECT_EQ(lost, 2);
    EXPECT_EQ(server->starts, 2);
}

TEST_F(ServerMonitorTest, ASuspendedMonitorDeclaresNothingAndResumesWithAFreshDeadline) {
    monitor->monitor_start();
    monitor->monitor_suspend();
    advance_to(200.0);
    EXPECT_EQ(lost, 0);
    monitor->monitor_resume();
    advance_to(202.0);
    EXPECT_EQ(lost, 0);
    advance_to(203.5);
    EXPECT_EQ(lost, 1);
}

TEST_F(ServerMonitorTest, SuspendAndResumeNeverWaitBehindAnElevationQuestion) {
    testsupport::LogCapture log;
    // The lost server is started again, which asks for elevation; nobody answers here, so the
    // question ends after its time-out (a deadline for a failing run).
    std::atomic<bool> asking{false};
    launcher::Elevator::calls().has_admin = [&] { return asking = true, false; };
    launcher::Elevator::calls().answer_timeout = 5.0;
    monitor->monitor_start();
    now = 103.5;
    ASSERT_TRUE(testsupport::wait_until([&] { return asking.load(); }));
    monitor->monitor_suspend();
    monitor->monitor_resume();
    EXPECT_FALSE(log.contains("User has Denied")) << "the question was still open";
    EXPECT_FALSE(monitor->suspended());
    // The round ends before the monitor goes.
    EXPECT_TRUE(log.wait_for("User has Denied"));
}

TEST_F(ServerMonitorTest, TheServerRowNeverWaitsOnASilentAdminService) {
    testsupport::LogCapture log;
    // A monitor whose client waits long for answers, and a service that takes the connection
    // and never answers.
    launcher::ServerMonitor::Options o = monitor->options();
    o.client_options.answer_timeout = 30.0;
    monitor.reset();
    monitor = std::make_unique<launcher::ServerMonitor>(o);
    net::Socket silent(net::AddressFamily::V4, net::SocketKind::Stream);
    silent.bind(net::make_address("127.0.0.1", 0));
    silent.listen(4);
    net::ServiceInfo info;
    info.ip = "127.0.0.1";
    info.port = silent.local_address().port;
    info.uuid = net::new_uuid();
    info.name = "silent admin";
    info.type = net::ADMIN_SERVICE_TYPE;
    info.properties = {{"server_version", "1.0.80"}};
    monitor->add_service(info);
    ASSERT_TRUE(testsupport::wait_until([&] { return monitor->request(false, "ping").has_value(); }));

    QWidget parent;
    launcher::ServerRow row(*monitor, nullptr, &parent); // refreshes as it is made
    row.refresh();
    EXPECT_FALSE(log.contains("get_accept_remote_connections, []) => no response")) << "the row waited";
    EXPECT_FALSE(row.remote_check->isEnabled());
    EXPECT_FALSE(monitor->accept_remote_connections().has_value());
}

TEST_F(ServerMonitorTest, TheLocalAdminServiceMakesTheServerRunningWithItsVersion) {
    monitor->monitor_start();
    start_sim({}, true);
    ASSERT_TRUE(testsupport::wait_until([&] { return monitor->server_running(); }));
    EXPECT_EQ(monitor->version_running(), toolkit::version("1.0.80"));
    EXPECT_GE(found, 1);
    // The client connects on its own thread: requests are answered once it is connected.
    std::optional<nlohmann::ordered_json> answer;
    ASSERT_TRUE(testsupport::wait_until([&] {
        answer = monitor->request(true, "get_accept_remote_connections");
        return answer.has_value();
    }));
    EXPECT_TRUE(answer->contains("contents"));
}

} // namespace

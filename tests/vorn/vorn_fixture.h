#pragma once
// A fresh online-service simulator per test on 127.0.0.1, with the settings of the client
// pointing at it (its CA, its address, test credentials and scrambling key) and an empty token
// store.
#include "frame/log.h"
#include "frame/settings.h"
#include "support/temp_dir.h"
#include "vorn/urls.h"
#include "vorn/vorn_auth_handler.h"
#include "vorn_simulator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace vorntest {

inline const std::string client_id = "TestClient0123456789abcdefghijklmnopqrs";
inline const std::string client_secret = "TestSecret-abcdefghijklmnopqrstuvwxyz0123456789";
/// 166 bytes: 0x10, 0x11, ... (hex text).
inline std::string test_key_hex() {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int k = 0; k < 166; ++k) {
        const int b = (0x10 + k) & 0xff;
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

inline const vornsim::SimUser alice{"alice", "alice@example.com", "pa ss@word&1"};

class VornTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = settingskit::settings();
        s.set("VORN_CLIENT_ID", client_id);
        s.set("VORN_CLIENT_SECRET", client_secret);
        s.set("VORN_TOKEN_KEY", test_key_hex());
        s.set("NOCV", false);
        s.set("NONETWORK", false);
        vornsim::SimOptions options;
        options.users = {alice};
        sim = std::make_unique<vornsim::VornSimulator>(options);
        point_at(*sim);
        vorn::VornAuthHandler().clear();
    }
    void TearDown() override { frame::KolvraneLogger::close(); }

    static void point_at(const vornsim::VornSimulator& server) {
        auto& s = settingskit::settings();
        s.set("VORN_UM_SERVER", server.url());
        s.set("VORN_DFM_SERVER", server.url());
        s.set("VORN_CA_FILE", server.ca_file());
        vorn::form_urls();
    }

    /// Sends the log into a file of this test and returns its path.
    std::string capture_log() {
        const std::string path = (log_dir / "log.txt").string();
        frame::KolvraneLogger::open(path);
        return path;
    }

    static bool eventually(const std::function<bool()>& condition,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    testsupport::TempDir log_dir;
    std::unique_ptr<vornsim::VornSimulator> sim;
};

} // namespace vorntest

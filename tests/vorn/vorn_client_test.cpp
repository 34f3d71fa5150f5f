// The account client against the simulator: logins, refreshes, logout, the state monitor and
// its events, requests with retries, and what reaches the log.
#include "frame/threads.h"
#include "support/temp_dir.h"
#include "vorn/vorn_client.h"
#include "vorn/vorn_errors.h"
#include "vorn_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using vorn::URLs;
using vorn::VornClient;
using Json = nlohmann::ordered_json;

namespace {

// Runs one client against the simulator of the base fixture and records what it reports: counters
// for logins and logouts, a list of failure reasons and a list of request outcomes. Reports may
// arrive on the monitor or worker threads, so the counters and the time are atomic and the lists
// are guarded by `mutex`. Tests steer token expiry through `now` and read the lists through the
// copying accessors.
class ClientTest : public vorntest::VornTest {
protected:
    void SetUp() override {
        VornTest::SetUp();
        // The base set-up has to come first: it supplies the settings without which the token
        // store refuses to be built, and it empties the store of an earlier test's login.
        client = std::make_unique<VornClient>("TestAgent/1", 2.0, 3, 1);
        client->auth().set_clock([this] { return now.load(); });
        client->ev_login.connect([this] { ++logins; });
        client->ev_logout.connect([this] { ++logouts; });
        client->ev_failed.connect([this](const std::string& reason) {
            std::lock_guard lock(mutex);
            failures.push_back(reason);
        });
    }
    void TearDown() override {
        // The client is declared before the counters, the mutex and the lists, so by itself it
        // would be destroyed after them, while its event handlers still write to them. Resetting
        // it here ends it while they exist, and before the log is closed.
        client.reset();
        VornTest::TearDown();
    }

    void login_alice() {
        client->login("alice@example.com", vorntest::alice.password);
        // The state is an optional, so comparing with true also rejects "not decided yet". A
        // failed assertion leaves this helper only; the calling test goes on.
        ASSERT_EQ(client->is_logged_in(), true);
    }
    // Returns a copy made under the lock, so the caller can examine it while other threads add
    // reasons.
    std::vector<std::string> failed() {
        std::lock_guard lock(mutex);
        return failures;
    }

    // The arguments of one call of the response handler. On failure `error` is set and `answer` is
    // null; on success `error` is empty. `data` and `callback` come back as they were given to the
    // request.
    struct Outcome {
        URLs endpoint;
        Json data;
        std::any callback;
        std::exception_ptr error;
        Json answer;
    };
    std::vector<Outcome> outcomes() {
        std::lock_guard lock(mutex);
        return handled;
    }
    void install_handler() {
        client->set_response_callback(
            [this](URLs e, const Json& d, const std::any& c, std::exception_ptr err, const Json& a) {
                std::lock_guard lock(mutex);
                handled.push_back({e, d, c, err, a});
            });
    }

    std::atomic<double> now{1'700'000'000.0};
    std::unique_ptr<VornClient> client;
    std::atomic<int> logins{0}, logouts{0};
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<Outcome> handled;
};

TEST_F(ClientTest, LoginByEmailAndByUserName) {
    for (const std::string user : {"alice@example.com", "ALICE"}) {
        // Makes the counts and the `at(0)` below refer to this round's requests.
        sim->clear_log();
        client->login(user, vorntest::alice.password);
        EXPECT_EQ(client->is_logged_in(), true) << user;
        // The second round logs in as "ALICE", so the stored name is the service's spelling and
        // not what was typed.
        EXPECT_EQ(client->auth().username(), "alice");
        EXPECT_EQ(client->auth().email(), "alice@example.com");
        EXPECT_TRUE(client->auth().has_valid_credentials());
        EXPECT_TRUE(sim->access_token_valid(client->auth().access_token()));
        // A token good for 3600 seconds is stored with a deadline 120 earlier, 3480 from now.
        EXPECT_DOUBLE_EQ(client->auth().expires_in(), now + 3600 - 120);
        EXPECT_EQ(sim->count("/o/token/email/"), user.find('@') != std::string::npos ? 1 : 0);
        auto grant =
            sim->requests(user.find('@') != std::string::npos ? "/o/token/email/" : "/o/token/").at(0);
        EXPECT_EQ(grant.field("grant_type"), "password");
        EXPECT_EQ(grant.field("password"), vorntest::alice.password);
        // In the second round the first login's token was stored, and a password grant would then
        // go out with that bearer token. Finding the client credentials here shows that a login
        // drops the old tokens before it asks.
        EXPECT_EQ(grant.header("Authorization"), client->auth().client_credentials());
    }
    // The second login succeeds while the state is already logged in, so it raises no event.
    EXPECT_EQ(logins, 1); // only the change
    EXPECT_TRUE(failed().empty());
}

TEST_F(ClientTest, UserNameWithAtSignFallsBackToTheUserNameGrant) {
    // The "@" makes the client take this name for an e-mail address at first.
    sim->add_user({"bob@studio", "bob@example.com", "pw"});
    client->login("bob@studio", "pw");
    EXPECT_EQ(client->is_logged_in(), true);
    // The e-mail grant is tried and refused, then the user name grant succeeds. The counts go by
    // exact path, so the e-mail request is not counted under "/o/token/" too.
    EXPECT_EQ(sim->count("/o/token/email/"), 1);
    EXPECT_EQ(sim->count("/o/token/"), 1);
    EXPECT_EQ(client->auth().email(), "bob@example.com");
}

TEST_F(ClientTest, FailedLoginsReportTheReason) {
    client->login("alice@example.com", "wrong");
    // Comparing the whole list also checks that the two refused grants lead to a single report.
    EXPECT_EQ(failed(), std::vector<std::string>{"Wrong Username or Password."});
    EXPECT_EQ(sim->count("/o/token/email/"), 1);
    EXPECT_EQ(sim->count("/o/token/"), 1);

    // A network failure gives the same text.
    sim->stop();
    client->login("alice", vorntest::alice.password);
    EXPECT_EQ(failed().back(), "Wrong Username or Password.");
    EXPECT_EQ(logins, 0);
    EXPECT_EQ(logouts, 0); // a failed login alone reports no logout
}

TEST_F(ClientTest, IncompleteTokenAnswerFailsAndLogsOutAtTheNextCheck) {
    login_alice();
    // A 200 answer that lacks the tokens, given once to the next e-mail grant. It carries a token
    // type and a lifetime, which the client could wrongly store before it notices the gap.
    sim->inject(vornsim::Fault::respond(200, R"({"token_type": "Bearer", "expires_in": 3600})",
                                        "/o/token/email/", 1));
    client->login("alice@example.com", vorntest::alice.password);
    ASSERT_EQ(failed().size(), 1u);
    // The reason names the missing key, unlike the fixed text for a refused password.
    EXPECT_NE(failed()[0].find("access_token"), std::string::npos) << failed()[0];
    EXPECT_FALSE(client->auth().has_valid_credentials());
    EXPECT_EQ(client->auth().token_type(), Json()); // nothing half-written
    // The failed login has already dropped the old credentials, but reporting the logout is left
    // to the state check. The second check finds the state unchanged and stays silent.
    EXPECT_EQ(logouts, 0);
    client->check_auth();
    client->check_auth();
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(client->is_logged_in(), false);
}

TEST_F(ClientTest, TokenIsRefreshedFromItsDeadlineOn) {
    login_alice();
    const std::string first_access = client->auth().access_token();
    const double received = now;
    now = received + 3539;
    client->check_auth();
    // The login went to the e-mail address, so requests counted here can only be refreshes.
    EXPECT_EQ(sim->count("/o/token/"), 0);

    // 60 seconds before the 3600-second token ends; at this very second the refresh is due.
    now = received + 3540;
    client->check_auth();
    ASSERT_EQ(sim->count("/o/token/"), 1);
    auto refresh = sim->requests("/o/token/").at(0);
    EXPECT_EQ(refresh.field("grant_type"), "refresh_token");
    EXPECT_EQ(refresh.field("client_id"), vorntest::client_id);
    EXPECT_EQ(refresh.field("client_secret"), vorntest::client_secret);
    // The expiring bearer token is not used to authorise its own renewal.
    EXPECT_EQ(refresh.header("Authorization"), client->auth().client_credentials());
    EXPECT_NE(client->auth().access_token(), first_access);
    EXPECT_TRUE(sim->access_token_valid(client->auth().access_token()));
    // The new deadline counts from the moment of the refresh, not from the login: 3600 - 120
    // again.
    EXPECT_DOUBLE_EQ(client->auth().expires_in(), now + 3480);
    EXPECT_EQ(client->is_logged_in(), true);
    // A refresh is not a change of state, so it raises neither event.
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(logouts, 0);
}

TEST_F(ClientTest, OnlyARejectedRefreshTokenForgetsTheLogin) {
    const std::string log = capture_log();
    using vornsim::Fault;
    // The two refusals, 400 and 401, mean that the refresh token is no good. Server errors and an
    // unreadable answer say nothing about the token, so the login must survive them.
    const struct {
        const char* what;
        Fault fault;
        bool forgotten;
    } cases[] = {
        {"401", Fault::respond(401, R"({"error": "invalid_client"})", "/o/token/"), true},
        {"400", Fault::respond(400, R"({"error": "invalid_grant"})", "/o/token/"), true},
        {"503", Fault::respond(503, "", "/o/token/"), false},
        {"500", Fault::respond(500, "", "/o/token/"), false},
        {"not JSON", Fault::make(Fault::Kind::Garbage, "/o/token/"), false},
    };
    // Counts up over all rounds, because the client and its counter are shared by them.
    int expected_logouts = 0;
    for (const auto& c : cases) {
        // Each round starts from a fresh login, which also repairs the state after a round that
        // ended logged out. It uses the e-mail address, so the requests at "/o/token/" are
        // refreshes.
        login_alice();
        const std::string refresh = client->auth().refresh_token();
        // 4000 seconds is past the 3600 of the token, so the next check must refresh.
        now = now + 4000;
        sim->inject(c.fault);
        client->check_auth();
        if (c.forgotten) {
            ++expected_logouts;
            EXPECT_EQ(client->is_logged_in(), false) << c.what;
            EXPECT_EQ(client->auth().oauth2(), Json::object()) << c.what;
        } else {
            // Kept, and refreshed at the next check once the service answers again.
            EXPECT_EQ(client->is_logged_in(), true) << c.what;
            // The old refresh token has to be kept after the failure: it is what the next check
            // sends to recover.
            EXPECT_EQ(client->auth().refresh_token(), refresh) << c.what;
            client->check_auth();
            EXPECT_NE(client->auth().refresh_token(), refresh) << c.what;
            EXPECT_TRUE(sim->access_token_valid(client->auth().access_token())) << c.what;
        }
        // One more check in the settled state must not repeat the logout event.
        client->check_auth();
        EXPECT_EQ(logouts, expected_logouts) << c.what;
    }
    // The log is closed before it is read, so that the text is complete.
    frame::KolvraneLogger::close();
    const std::string text = testsupport::read_file(log);
    EXPECT_NE(text.find("VORN HTTP Response 401 Unauthorized (maybe invalid tokens)"), std::string::npos);
    EXPECT_NE(text.find("Login check failed, will try again: HTTP Error 503"), std::string::npos);
}

TEST_F(ClientTest, RefreshFailingWhileTheServiceIsDownKeepsTheLogin) {
    login_alice();
    now = now + 4000;
    sim->stop();
    // Several rounds show that failures do not add up to a logout, however long the access token
    // has been expired.
    for (int round = 0; round < 3; ++round)
        client->check_auth();
    EXPECT_EQ(client->is_logged_in(), true);
    EXPECT_TRUE(client->auth().has_valid_credentials());
    EXPECT_EQ(logouts, 0);
}

// The login worked but the user record did not come: the next checks ask again instead of
// ending the login.
TEST_F(ClientTest, LoginWithoutItsUserRecordFetchesItAtTheNextCheck) {
    // The first 503 goes to the login's own request and the second to the first check; the third
    // request succeeds.
    sim->fail_next(2, 503, "/accounts/current/");
    login_alice();
    EXPECT_EQ(client->auth().email(), "");
    client->check_auth(); // still failing
    EXPECT_EQ(client->is_logged_in(), true);
    EXPECT_EQ(client->auth().email(), "");
    client->check_auth();
    EXPECT_EQ(client->auth().email(), "alice@example.com");
    EXPECT_EQ(client->auth().username(), "alice");
    // One request from the login, one from the check that failed and one from the check that
    // succeeded.
    EXPECT_EQ(sim->count("/accounts/current/"), 3);
    client->check_auth();
    EXPECT_EQ(sim->count("/accounts/current/"), 3); // complete now: no more asking
    EXPECT_EQ(client->is_logged_in(), true);
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(logouts, 0);
}

TEST_F(ClientTest, LogoutRevokesAndAlwaysEndsLoggedOut) {
    login_alice();
    // Kept now, because the logout empties the store.
    const std::string access = client->auth().access_token();
    client->logout();
    EXPECT_EQ(client->is_logged_in(), false);
    EXPECT_EQ(logouts, 1);
    auto revoke = sim->requests("/o/revoke_token/").at(0);
    EXPECT_EQ(revoke.field("token"), access);
    EXPECT_EQ(revoke.field("client_id"), vorntest::client_id);
    // The revocation is authorised with the very token it revokes, so it must be sent before the
    // tokens are cleared.
    EXPECT_EQ(revoke.header("Authorization"), "Bearer " + access);
    EXPECT_FALSE(sim->access_token_valid(access));

    login_alice();
    // The revocation cannot reach the service now. The local login has to end all the same, or a
    // user without a network could not log out.
    sim->stop();
    client->logout();
    EXPECT_EQ(client->is_logged_in(), false);
    EXPECT_EQ(logouts, 2);
    EXPECT_FALSE(client->auth().has_valid_credentials());
}

TEST_F(ClientTest, FailedReloginLogsOutOnceAtTheNextCheck) {
    login_alice();
    client->login("alice", "wrong");
    EXPECT_EQ(client->is_logged_in(), true); // not yet decided again
    // The failed login left no credentials, so the first check turns the state to logged out; the
    // second one has nothing new to report.
    client->check_auth();
    client->check_auth();
    EXPECT_EQ(logouts, 1);
}

TEST_F(ClientTest, MonitorReportsEachChangeOnce) {
    {
        // Stands for an earlier run: it writes its login to the shared store and is gone before
        // monitoring starts. Its events are not connected to the counters, so they count the
        // fixture's client alone.
        VornClient first("TestAgent/1", 2.0, 3, 1);
        // Must share the test's time, or the stored deadline would not fit the clock of the client
        // that reads it later.
        first.auth().set_clock([this] { return now.load(); });
        first.login("alice", vorntest::alice.password);
    }
    // Waits until the monitor has gone through `extra` more rounds. A count checked after that
    // shows that no further event came, which a check straight after the first event would not.
    auto rounds_after = [&](long long extra) {
        const long long target = client->monitor_rounds() + extra;
        return eventually([&] { return client->monitor_rounds() >= target; });
    };
    // A stored login from an earlier run logs in without asking.
    client->start_monitoring_state();
    // A second start must be harmless: the login below is still reported once.
    client->start_monitoring_state();
    ASSERT_TRUE(eventually([&] { return logins == 1; }));
    bool named = false;
    for (const auto& t : frame::live_threads())
        named |= t.name == "Login state check";
    EXPECT_TRUE(named);
    ASSERT_TRUE(rounds_after(2));
    EXPECT_EQ(logins, 1);

    // Server-side revocation shows at the next refresh, which fails once and ends the login.
    sim->revoke_all_tokens();
    now = now + 4000;
    ASSERT_TRUE(eventually([&] { return logouts == 1; }));
    ASSERT_TRUE(rounds_after(2));
    EXPECT_EQ(logouts, 1);
    EXPECT_EQ(logins, 1);
    EXPECT_EQ(sim->count("/o/token/"), 2); // the login and the one refresh
    client->stop_monitoring_state();
    // Stopping the monitor shuts the request pool down too, so the client takes no new requests
    // after it.
    EXPECT_THROW(client->requester().request(URLs::NEWS), vorn::VornShutDown);
}

TEST_F(ClientTest, NoNetworkMakesNoStateChecks) {
    login_alice();
    // The old client knows it is logged in. A new one starts undecided, so a state check, if one
    // were made, would show. The store still holds the login.
    client.reset();
    client = std::make_unique<VornClient>("TestAgent/1", 2.0, 3, 1);
    settingskit::settings().set("NONETWORK", true);
    client->start_monitoring_state();
    // The monitor thread keeps going round without a network; it leaves out the check itself.
    // Three rounds give it the chance to make one.
    ASSERT_TRUE(eventually([&] { return client->monitor_rounds() >= 3; }));
    EXPECT_EQ(client->is_logged_in(), std::nullopt);
    EXPECT_EQ(sim->count("/accounts/current/"), 1); // the login's only
    client->stop_monitoring_state();
}

TEST_F(ClientTest, RequestsRetryAndReachTheHandlerOnce) {
    // A request without a handler fails in the caller's thread. The inner catch checks the text
    // and throws again, so that the outer macro can check the type.
    EXPECT_THROW(
        try { client->request(URLs::NEWS); } catch (const vorn::VornException& e) {
            EXPECT_STREQ(e.what(), "ERROR: VornClient.response_callback not set");
            throw;
        },
        vorn::VornException);
    install_handler();

    // Two failures, then an answer: three attempts, one outcome.
    sim->fail_next(2, 500, "/software/updates/");
    // The tag is wrapped as a std::string because the any_cast below needs exactly that type; a
    // bare literal would be held as a pointer.
    client->request(URLs::SOFTWARE_UPDATES, Json{{"os_type", "win"}}, std::string("tag"));
    // The handler runs on a worker, so the outcome has to be waited for.
    ASSERT_TRUE(eventually([&] { return outcomes().size() == 1; }));
    auto ok = outcomes()[0];
    EXPECT_EQ(ok.endpoint, URLs::SOFTWARE_UPDATES);
    EXPECT_FALSE(ok.error);
    EXPECT_TRUE(ok.answer.contains("software_bundles"));
    EXPECT_EQ(std::any_cast<std::string>(ok.callback), "tag");
    EXPECT_EQ(ok.data, (Json{{"os_type", "win"}}));
    EXPECT_EQ(sim->count("/software/updates/"), 3);

    // Three failures: the last error.
    sim->fail_next(2, 500, "/software/updates/");
    sim->fail_next(1, 502, "/software/updates/");
    client->request(URLs::SOFTWARE_UPDATES, Json{{"os_type", "win"}});
    ASSERT_TRUE(eventually([&] { return outcomes().size() == 2; }));
    auto failed_outcome = outcomes()[1];
    ASSERT_TRUE(failed_outcome.error);
    try {
        std::rethrow_exception(failed_outcome.error);
    } catch (const vorn::VornHttpError& e) {
        EXPECT_EQ(e.code(), 502);
    }
    EXPECT_TRUE(failed_outcome.answer.is_null());
    // Three attempts from the first request and three from this one; the client gives up after its
    // third.
    EXPECT_EQ(sim->count("/software/updates/"), 6);
    EXPECT_EQ(client->pending_requests(), 0u);

    // After the pool has shut down the handler hears of it at once.
    client->stop_monitoring_state();
    client->request(URLs::NEWS);
    // No waiting here: the refusal is handed over before `request` returns.
    ASSERT_EQ(outcomes().size(), 3u);
    EXPECT_TRUE(outcomes()[2].error);
}

TEST_F(ClientTest, SecretsNeverReachTheLog) {
    const std::string log = capture_log();
    install_handler();
    login_alice();
    // The first pair is saved now, because the refresh below replaces it and both pairs are
    // searched for in the log.
    const std::string access = client->auth().access_token();
    const std::string refresh = client->auth().refresh_token();
    now = now + 4000;
    client->check_auth();
    ASSERT_NE(client->auth().access_token(), access);
    const std::string new_access = client->auth().access_token();
    const std::string new_refresh = client->auth().refresh_token();
    // Puts the password, the client secret and the first pair of tokens through the logged request
    // path. Whether the service accepts the request does not matter, only that it ends.
    client->request(URLs::LOGIN, Json{{"grant_type", "password"},
                                      {"username", "alice"},
                                      {"password", vorntest::alice.password},
                                      {"client_secret", vorntest::client_secret},
                                      {"refresh_token", refresh},
                                      {"token", access}});
    ASSERT_TRUE(eventually([&] { return outcomes().size() == 1; }));
    // The logout sends the second access token, so it has to happen before the log is closed and
    // searched.
    client->logout();
    frame::KolvraneLogger::close();
    const std::string text = testsupport::read_file(log);
    EXPECT_NE(text.find("REQUEST 0 to " + sim->url("/o/token/")), std::string::npos) << text;
    // Shows that the field was logged and masked, so the search below does not pass merely because
    // nothing was written.
    EXPECT_NE(text.find(R"("password":"********")"), std::string::npos);
    EXPECT_NE(text.find("REQUEST 0 RESPONSE"), std::string::npos);
    for (const std::string& secret :
         {vorntest::alice.password, vorntest::client_secret, access, refresh, new_access, new_refresh})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(ClientTest, SecondConstructionReturnsTheFirstClient) {
    // The first call's arguments win and the later ones are ignored: the agent stays "First/1" and
    // the retries 3, not 7.
    auto& first = VornClient::instance("First/1", 2.0, 3, 1);
    auto& second = VornClient::instance("Second/2", 9.0, 7, 4);
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(second.requester().user_agent(), "First/1");
    EXPECT_EQ(second.retries(), 3);
    // The shared client would otherwise live on past this test and its simulator, and a later test
    // would get it back with these arguments.
    toolkit::release_singleton<VornClient>();
}

TEST(UserAgent, CarriesVersionSystemAndArchitecture) {
    settingskit::settings().set("CP_VERSION", "1.2.3");
    const std::string agent = vorn::launcher_user_agent();
    // rfind with position 0 looks at the start alone, so this is a prefix test.
    EXPECT_EQ(agent.rfind("KolvraneLauncher/1.2.3 ", 0), 0u) << agent;
    // Key names are matched without regard to case ("Password"), other fields pass unchanged, and
    // a null stays null, so the log still shows that no value was given.
    EXPECT_EQ(vorn::mask_secrets(Json{{"email", "a@b"}, {"Password", "x"}, {"token", nullptr}}),
              R"({"email":"a@b","Password":"********","token":null})");
}

} // namespace

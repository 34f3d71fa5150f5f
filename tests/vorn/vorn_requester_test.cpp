// The requester against the simulator: request form and headers, the Authorization choice,
// answers and errors, redirects, certificate verification and the worker pool.
#include "frame/threads.h"
#include "support/https_server.h"
#include "vorn/vorn_errors.h"
#include "vorn/vorn_requester.h"
#include "vorn_fixture.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <QByteArray>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

using vorn::URLs;
using vorn::VornRequester;
using Json = nlohmann::ordered_json;

namespace {

// Gives the tests a requester that talks to the base fixture's simulator. Tests queue faults or
// redirects in the simulator, send requests through the returned futures, and then compare both
// the result and what the simulator recorded. Tests that need other settings change them before
// they call `make`.
class RequesterTest : public vorntest::VornTest {
protected:
    VornRequester make(double timeout = 5.0) { return VornRequester("TestAgent/1", timeout, 1); }
};

// Runs the future and gives the type of the error it ended with.
template <class E, class T> std::optional<E> error_of(const vorn::Future<T>& future) {
    // The clause for E must stand before the one for std::exception, which would otherwise catch E
    // as well. Any other error fails the test at this point, and success gives an empty result, so
    // callers assert that a value came back.
    try {
        // The limit keeps a request that never completes from hanging the test run; it is well
        // above the time-outs used here.
        future.get(20.0);
    } catch (const E& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other error: " << e.what();
    }
    return std::nullopt;
}

// An environment variable set for one scope.
class ScopedEnv {
public:
    // A null value removes the variable for the scope instead of setting it.
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        // The old value is copied into a string because the pointer from getenv may become invalid
        // once the environment is changed.
        if (const char* old = std::getenv(name))
            m_old = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // A variable that did not exist before is removed again, rather than left behind empty.
    ~ScopedEnv() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

private:
    // Just the pointer is kept, so the name must outlive the object; the tests pass literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(FormEncoding, FieldsInOrderWithTheRequiredEscapes) {
    // Fields keep the order they were given in ("b" before "a"), which needs the ordered JSON
    // type. A null becomes an empty value, a list repeats its key once per element, and true is
    // written "True". Text is escaped byte by byte in UTF-8, so "ü" gives %C3%BC; a space becomes
    // "+", while a real plus sign becomes %2B so the two stay apart.
    const struct {
        Json data;
        std::string body;
    } cases[] = {
        {{{"email", "ann.lee-x_y~z@example.com"}}, "email=ann.lee-x_y~z@example.com"},
        {{{"password", "a b&c=d+e/f"}}, "password=a+b%26c%3Dd%2Be%2Ff"},
        {{{"b", nullptr}, {"a", "1"}}, "b=&a=1"},
        {{{"serial", {"1", "2", nullptr}}, {"x", "y"}}, "serial=1&serial=2&serial=&x=y"},
        {{{"name", "Grüße"}}, "name=Gr%C3%BC%C3%9Fe"},
        {{{"n", 5}, {"f", true}, {"r", 1.5}}, "n=5&f=True&r=1.5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vorn::encode_form(c.data), c.body) << c.data.dump();
}

TEST(Language, TagFromTheLocaleOrStar) {
    // These could take precedence over LANG, so they are removed first; otherwise the result would
    // depend on the machine running the test.
    ScopedEnv all("LC_ALL", nullptr), ctype("LC_CTYPE", nullptr), language("LANGUAGE", nullptr);
    {
        ScopedEnv lang("LANG", "de_AT.UTF-8");
        // The encoding after the dot is dropped and the underscore becomes a hyphen, as a language
        // tag wants it.
        EXPECT_EQ(vorn::get_lang(), "de-AT");
    }
    {
        ScopedEnv lang("LANG", "C");
        EXPECT_EQ(vorn::get_lang(), "*");
    }
    ScopedEnv lang("LANG", nullptr);
    EXPECT_EQ(vorn::get_lang(), "*");
}

TEST_F(RequesterTest, HeadersOfGetAndPost) {
    auto requester = make();
    // Preparing builds the request without sending it, so the address need not exist. Without data
    // it is a GET, and giving data turns it into a POST.
    auto get = requester.prepare_request("https://127.0.0.1/x");
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.header("User-Agent"), "TestAgent/1");
    EXPECT_FALSE(get.body);
    for (const char* name : {"Content-Type", "Content-Length", "Accept-Language"})
        EXPECT_FALSE(get.header(name)) << name;

    auto post = requester.prepare_request("https://127.0.0.1/x", Json{{"a", "b c"}});
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.body, "a=b+c");
    // Counted after the encoding: "a=b+c" is 5 bytes.
    EXPECT_EQ(post.header("Content-Length"), "5");
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded;charset=utf-8");
    EXPECT_EQ(post.header("Accept-Language"), requester.lang());

    // What reaches the server.
    requester.request(URLs::SOFTWARE_UPDATES, Json{{"os_type", "win"}, {"device_sn", nullptr}}).get(20.0);
    auto seen = sim->requests("/software/updates/").at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, "os_type=win&device_sn=");
    EXPECT_EQ(seen.header("User-Agent"), "TestAgent/1");
    EXPECT_EQ(seen.header("Content-Type"), "application/x-www-form-urlencoded;charset=utf-8");
    EXPECT_EQ(seen.header("Accept-Language"), requester.lang());
    requester.plain_request(URLs::NEWS).get(20.0);
    auto news = sim->requests("/news/").at(0);
    EXPECT_EQ(news.method, "GET");
    // The simulator gives a header that was not sent as empty text.
    EXPECT_EQ(news.header("Content-Type"), "");
    EXPECT_EQ(news.header("Accept-Language"), "");
}

TEST_F(RequesterTest, AuthorizationFollowsTheStoredToken) {
    auto requester = make();
    auto& auth = requester.auth_handler();
    // With no token stored, this is what requests are authorised with: the client id and secret,
    // joined by a colon, in Base64.
    const std::string basic = auth.client_credentials();
    EXPECT_EQ(basic, "Basic " + QByteArray::fromStdString(vorntest::client_id + ":" + vorntest::client_secret)
                                    .toBase64()
                                    .toStdString());

    Json tokens = requester
                      .request(URLs::LOGIN, Json{{"grant_type", "password"},
                                                 {"username", vorntest::alice.username},
                                                 {"password", vorntest::alice.password}})
                      .get(20.0);
    EXPECT_EQ(sim->requests("/o/token/").at(0).header("Authorization"), basic);
    // The requester hands the token answer back without storing it; until this call it would go on
    // using the client credentials.
    auth.set_access_token(tokens["access_token"]);

    Json user = requester.request(URLs::CURRENT_USER).get(20.0);
    EXPECT_EQ(user["username"], "alice");
    EXPECT_EQ(sim->requests("/accounts/current/").at(0).header("Authorization"),
              "Bearer " + tokens["access_token"].get<std::string>());

    // A refresh carries the client credentials although a token is stored.
    requester
        .request(URLs::LOGIN, Json{{"grant_type", "refresh_token"},
                                   {"refresh_token", tokens["refresh_token"]},
                                   {"client_id", vorntest::client_id},
                                   {"client_secret", vorntest::client_secret}})
        .get(20.0);
    // Index 1, because the login above was the first request at this address.
    EXPECT_EQ(sim->requests("/o/token/").at(1).header("Authorization"), basic);

    // The choice is made anew for each request, so the same requester falls back to the client
    // credentials once the store is empty.
    auth.clear();
    requester.request(URLs::SOFTWARE_UPDATES, Json{{"os_type", "osx"}}).get(20.0);
    EXPECT_EQ(sim->requests("/software/updates/").at(0).header("Authorization"), basic);
}

TEST_F(RequesterTest, AnswersAndErrors) {
    // A short time-out, because the stall cases below have to wait for it to run out.
    auto requester = make(0.5);
    // An empty body is an empty map.
    Json revoked = requester
                       .request(URLs::LOGOUT, Json{{"token", "unknown"},
                                                   {"client_id", vorntest::client_id},
                                                   {"client_secret", vorntest::client_secret}})
                       .get(20.0);
    EXPECT_EQ(revoked, Json::object());

    auto unauthorized = error_of<vorn::VornHttpError>(requester.request(URLs::CURRENT_USER));
    ASSERT_TRUE(unauthorized);
    EXPECT_EQ(unauthorized->code(), 401);

    // Without a path the fault meets the next request, whichever it is, so the order of faults and
    // requests matters here.
    sim->fail_next(1, 503);
    auto unavailable = error_of<vorn::VornHttpError>(requester.request(URLs::NEWS));
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->code(), 503);

    sim->inject(vornsim::Fault::make(vornsim::Fault::Kind::Garbage));
    // An answer that arrives whole but cannot be parsed has its own error type, apart from network
    // and HTTP errors.
    EXPECT_TRUE(
        error_of<vorn::VornJsonError>(requester.request(URLs::SOFTWARE_UPDATES, Json{{"os_type", "win"}})));

    sim->inject(vornsim::Fault::make(vornsim::Fault::Kind::Truncate));
    // A body that breaks off counts as a network error and not as bad JSON, so the caller can tell
    // a lost connection from a wrong answer.
    EXPECT_TRUE(error_of<vorn::VornNetworkError>(
        requester.request(URLs::SOFTWARE_UPDATES, Json{{"os_type", "win"}})));

    // A server that stalls: the time-out ends the request.
    for (auto kind : {vornsim::Fault::Kind::Stall, vornsim::Fault::Kind::StallBody}) {
        sim->inject(vornsim::Fault::make(kind));
        auto stalled = error_of<vorn::VornNetworkError>(
            requester.request(URLs::SOFTWARE_UPDATES, Json{{"os_type", "win"}}));
        ASSERT_TRUE(stalled);
        // A time-out shares its type with other network errors; this flag is what tells them
        // apart.
        EXPECT_TRUE(stalled->timed_out()) << stalled->what();
        // Lets the simulator finish the held request before the next fault is set up.
        sim->release_stalls();
    }

    // The plain request gives the raw response and the same HTTP errors.
    auto news = requester.plain_request(URLs::NEWS).get(20.0);
    EXPECT_EQ(news.status, 200);
    EXPECT_NE(news.body.find("simulator"), std::string::npos);
    // The plain request skips the JSON parsing but not the status check, so a 404 is still thrown
    // and not returned as a response.
    sim->fail_next(1, 404, "/news/");
    auto missing = error_of<vorn::VornHttpError>(requester.plain_request(URLs::NEWS));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->code(), 404);
}

// A catalogue answer on a slow link takes longer than the time-out in all, but never pauses that
// long: it arrives whole. A server that stops sending is still given up (see above).
TEST_F(RequesterTest, SlowAnswerThatKeepsComingIsNotCutOff) {
    testsupport::HttpsServer slow;
    slow.handle("/news/", [](const httplib::Request&, httplib::Response& res) {
        // Shared, because the provider is called again after this handler has returned, when a
        // local counter would be gone.
        auto next = std::make_shared<size_t>(0);
        res.set_chunked_content_provider("application/json", [next](size_t, httplib::DataSink& sink) {
            static const std::string pieces[] = {R"({"text": ")", "slow ", "but ", "steady", R"("})"};
            // A piece every half second: 2.5 seconds in all, past the 2-second limit, while no
            // pause comes near it (a loaded machine stretches the handshake and the pauses, and
            // the inactivity check works in whole seconds).
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (*next == std::size(pieces)) {
                // Ends the chunked body. Its length is not announced beforehand, so without this
                // the client could not tell that the answer is complete.
                sink.done();
                return true;
            }
            const std::string& piece = pieces[(*next)++];
            return sink.write(piece.data(), piece.size());
        });
    });
    auto& s = settingskit::settings();
    s.set("VORN_DFM_SERVER", slow.url());
    s.set("VORN_CA_FILE", slow.ca_file());
    // The addresses are kept in a table, so the new server setting has no effect until the table
    // is formed again.
    vorn::form_urls();
    auto requester = make(2.0);
    // The five pieces join into one JSON object; a lost or doubled piece would break the parse or
    // the text.
    EXPECT_EQ(requester.request(URLs::NEWS).get(20.0), (Json{{"text", "slow but steady"}}));
}

TEST_F(RequesterTest, RedirectsAsTheRulesSay) {
    auto requester = make();
    // GET: 301, 302, 303 and 307 are followed.
    for (int status : {301, 302, 303, 307}) {
        sim->clear_log();
        // The target is given without a host here, so it must be resolved against the address that
        // was asked. The POST cases below use a full address.
        sim->inject(vornsim::Fault::redirect(status, "/software/updates/?os_type=win", "/news/", 1));
        Json answer = requester.request(URLs::NEWS).get(20.0);
        EXPECT_TRUE(answer.contains("software_bundles")) << status;
        auto followed = sim->requests("/software/updates/");
        // Exactly one request at the target: followed, and followed once.
        ASSERT_EQ(followed.size(), 1u) << status;
        EXPECT_EQ(followed[0].method, "GET");
    }
    // POST: 301, 302, 303 re-sent as a GET without body, authorised again.
    for (int status : {301, 302, 303}) {
        sim->clear_log();
        sim->inject(vornsim::Fault::redirect(status, sim->url("/software/updates/?os_type=osx"),
                                             "/software/confirm_install/"));
        requester.request(URLs::CONFIRM_INSTALL, Json{{"bundle_slug", "x"}}).get(20.0);
        auto followed = sim->requests("/software/updates/");
        ASSERT_EQ(followed.size(), 1u) << status;
        EXPECT_EQ(followed[0].method, "GET");
        EXPECT_EQ(followed[0].body, "");
        // With the body gone the header describing it must go too.
        EXPECT_EQ(followed[0].header("Content-Type"), "");
        EXPECT_EQ(followed[0].header("Authorization"), requester.auth_handler().client_credentials());
    }
    // POST with 307, and 308 for anything: not followed, an HTTP error.
    sim->inject(vornsim::Fault::redirect(307, "/news/", "/software/confirm_install/", 1));
    auto kept = error_of<vorn::VornHttpError>(requester.request(URLs::CONFIRM_INSTALL, Json{{"a", "b"}}));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->code(), 307);
    sim->inject(vornsim::Fault::redirect(308, "/news/", "/news/", 1));
    EXPECT_TRUE(error_of<vorn::VornHttpError>(requester.request(URLs::NEWS)));
    // Endless redirects end, and a step down to plain HTTP is refused.
    sim->inject(vornsim::Fault::redirect(302, "/news/", "/news/", -1));
    // The fault sends the request back to the same address without end, so the request can finish
    // only through the client's own limit on redirects.
    EXPECT_TRUE(error_of<vorn::VornNetworkError>(requester.request(URLs::NEWS)));
    // The endless fault is still active and would catch the next request in place of the new one.
    sim->clear_faults();
    sim->inject(vornsim::Fault::redirect(302, "http://127.0.0.1:9/news/", "/news/", 1));
    EXPECT_TRUE(error_of<vorn::VornNetworkError>(requester.request(URLs::NEWS)));
}

TEST_F(RequesterTest, CredentialsStayWithTheirHost) {
    auto requester = make();
    // A recognisable token, so that the recorded requests show exactly where it went.
    requester.auth_handler().set_access_token("bearer-of-alice");
    struct Case {
        std::string host; // of the redirect's target
        std::string authorization;
    };
    // The same server under another host name (loopback either way) is another host.
    for (const Case& c : {Case{"localhost", ""}, Case{"127.0.0.1", "Bearer bearer-of-alice"}}) {
        SCOPED_TRACE(c.host);
        sim->clear_log();
        std::string target = sim->url("/news/?again=1");
        target.replace(target.find("127.0.0.1"), 9, c.host);
        // Used once: the target has the same path, so a lasting fault would redirect the second
        // request again.
        sim->inject(vornsim::Fault::redirect(302, target, "/news/", 1));
        EXPECT_EQ(requester.plain_request(URLs::NEWS).get(20.0).status, 200);
        auto asked = sim->requests("/news/");
        // The first entry is the original request, the second the one that followed the redirect.
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0].header("Authorization"), "Bearer bearer-of-alice");
        EXPECT_EQ(asked[1].header("Authorization"), c.authorization);
    }
}

TEST_F(RequesterTest, CertificatesAreVerified) {
    // Another simulator's CA does not vouch for this one.
    vornsim::VornSimulator other;
    settingskit::settings().set("VORN_CA_FILE", other.ca_file());
    // Built after the setting was changed, so that it works with the wrong CA.
    auto wrong_ca = make();
    auto failure = error_of<vorn::VornNetworkError>(wrong_ca.request(URLs::NEWS));
    ASSERT_TRUE(failure);
    // The text has to name the certificate; a refused connection would also be a network error and
    // would prove nothing about the verification.
    EXPECT_NE(std::string(failure->what()).find("certificate"), std::string::npos) << failure->what();

    // NOCV: the platform's store, which does not know the test CA either.
    settingskit::settings().set("VORN_CA_FILE", sim->ca_file());
    settingskit::settings().set("NOCV", true);
    auto platform_store = make();
    // An empty CA path stands for the platform's own store, even though the setting still names a
    // file.
    EXPECT_EQ(platform_store.ca_file(), "");
    EXPECT_TRUE(error_of<vorn::VornNetworkError>(platform_store.request(URLs::NEWS)));

    settingskit::settings().set("NOCV", false);
    EXPECT_EQ(make().ca_file(), sim->ca_file());
    // None of the refused requests got as far as the server: the handshake fails before any
    // request, and with it any credential, is sent.
    EXPECT_EQ(sim->count("/news/"), 0);
}

TEST_F(RequesterTest, PoolRunsInOrderOnNamedWorkersAndShutsDown) {
    auto requester = make();
    // A held request: its completion callback runs on the worker that finishes it.
    sim->inject(vornsim::Fault::make(vornsim::Fault::Kind::Stall, "/news/"));
    auto held = requester.request(URLs::NEWS);
    std::promise<std::string> worker;
    // Attached while the request is held, so it cannot be complete yet; on a completed future the
    // callback would run on this thread and give the wrong name.
    held.add_done_callback([&](const auto&) {
        // Reported if the worker is not in the list of live threads, which then fails the prefix
        // check below.
        std::string name = "unregistered thread";
        for (const auto& t : frame::live_threads())
            if (t.id == platform::current_thread_id())
                name = t.name;
        worker.set_value(name);
    });
    // The request must have reached the server before the stalls are released, or there would be
    // nothing to release and it would be held afterwards.
    ASSERT_TRUE(eventually([&] { return sim->requests("/news/").size() == 1; }));
    sim->release_stalls();
    EXPECT_THROW(held.get(20.0), vorn::VornHttpError); // the released stall answers 503
    auto name = worker.get_future();
    // The callback refers to the local promise, so the test waits for it before going on.
    ASSERT_EQ(name.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(name.get().rfind("REQUEST_to_vorn", 0), 0u);

    std::vector<vorn::Future<Json>> futures;
    // The number travels as a form field, so the server's record shows the order in which the
    // requests arrived.
    for (int k = 0; k < 5; ++k)
        futures.push_back(requester.request(URLs::SOFTWARE_UPDATES, Json{{"os_type", "win"}, {"n", k}}));
    for (auto& f : futures)
        f.get(20.0);
    auto seen = sim->requests("/software/updates/");
    ASSERT_EQ(seen.size(), 5u);
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(seen[k].field("n"), std::to_string(k));

    // A callback attached to a complete future runs at once, on the attaching thread.
    auto here = std::this_thread::get_id();
    std::thread::id ran;
    // futures[0] was completed by the `get` above, so `ran` is set by the time this returns and
    // can be read without waiting.
    futures[0].add_done_callback([&](const auto&) { ran = std::this_thread::get_id(); });
    EXPECT_EQ(ran, here);

    // Queued work still runs after a shutdown that waits; new work is refused.
    sim->set_delay(0.05);
    auto queued = requester.request(URLs::NEWS);
    requester.shutdown(true);
    // Checked without waiting: the shutdown may return only when the queued work is finished.
    EXPECT_TRUE(queued.done());
    // The refusal is thrown by the call itself and not delivered through a future.
    EXPECT_THROW(requester.request(URLs::NEWS), vorn::VornShutDown);
}

TEST_F(RequesterTest, TableIsFormedOnceFromTheSettings) {
    EXPECT_EQ(vorn::url(URLs::LOGIN), sim->url("/o/token/"));
    EXPECT_EQ(vorn::url(URLs::NEWS), sim->url("/news/"));
    settingskit::settings().set("VORN_UM_SERVER", "https://127.0.0.1:1");
    // Still the old server: changing the setting alone does not touch the table that was already
    // formed.
    EXPECT_EQ(vorn::url(URLs::LOGIN_EMAIL), sim->url("/o/token/email/"));
    vorn::form_urls();
    EXPECT_EQ(vorn::url(URLs::LOGIN_EMAIL), "https://127.0.0.1:1/o/token/email/");
    // This address comes from the other server setting, which was not changed, so forming the
    // table again leaves it as it was.
    EXPECT_EQ(vorn::url(URLs::USERLOGS), sim->url("/userlogs/"));
}

} // namespace

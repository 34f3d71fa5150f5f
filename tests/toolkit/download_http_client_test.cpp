// The HTTP client wrapper against the local HTTPS server: verification, redirects left to the
// caller unless asked, bodies, headers, streaming and time-outs.
#include "support/https_server.h"
#include "toolkit/http_client.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>

using testsupport::HttpsServer;
using toolkit::HttpClient;
using toolkit::HttpError;
using toolkit::HttpOptions;

namespace {

// A fresh server and client are made for each test, so request counts start at zero and no
// connection carries over from one test to another.
class HttpClientTest : public ::testing::Test {
protected:
    // Returns a new options object that accepts the test server's certificate. Callers get their
    // own copy, so a test can set a redirect limit or a time-out without affecting other requests.
    HttpOptions trusted() const {
        HttpOptions options;
        options.ca_file = server.ca_file();
        return options;
    }
    HttpsServer server;
    HttpClient client;
};

TEST_F(HttpClientTest, VerifiesTheServerCertificate) {
    server.serve("/x", "ok");
    EXPECT_EQ(client.get(server.url("/x"), trusted()).body, "ok");
    // The platform's store does not know the test CA; verification stays on.
    EXPECT_THROW(client.get(server.url("/x"), HttpOptions{}), HttpError);
    // The certificate names 127.0.0.1 only: another name of the same address is refused.
    try {
        client.get("https://localhost:" + std::to_string(server.port()) + "/x", trusted());
        // Reached only if the request went through, which would mean the host name was not
        // checked. The try block is used instead of EXPECT_THROW because the message is examined
        // too.
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("localhost"), std::string::npos) << e.what();
    }
    // The first request alone reached the handler. The two refused ones ended before the server
    // counted a request for the path.
    EXPECT_EQ(server.count("/x"), 1);
}

TEST_F(HttpClientTest, RedirectsAreReturnedUnlessFollowingIsAsked) {
    server.redirect("/old", "/new", 301);
    server.serve("/new", "moved here");
    auto direct = client.get(server.url("/old"), trusted());
    EXPECT_EQ(direct.status, 301);
    // The header is handed over as the server sent it, still relative to the host.
    EXPECT_EQ(direct.header("location"), "/new");
    EXPECT_EQ(server.count("/new"), 0);

    HttpOptions follow = trusted();
    follow.max_redirects = 3;
    auto followed = client.get(server.url("/old"), follow);
    EXPECT_EQ(followed.status, 200);
    EXPECT_EQ(followed.body, "moved here");
    // After following, url holds the address that finally answered and not the one asked for.
    EXPECT_EQ(followed.url, server.url("/new"));

    // The path leads back to itself, so the limit of 3 redirects is used up. That is an error, not
    // a 301-style response returned to the caller.
    server.redirect("/loop", "/loop");
    EXPECT_THROW(client.get(server.url("/loop"), follow), HttpError);
}

TEST_F(HttpClientTest, PostsBodyAndHeadersAndStreamsTheAnswer) {
    server.handle("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_header("X-Seen-Type", req.get_header_value("Content-Type"));
        res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
        // Sending the body back reversed proves that the server read it: "a=1&b=2" returns as
        // "2=b&1=a", 7 bytes long.
        res.set_content(std::string(req.body.rbegin(), req.body.rend()), "text/plain");
    });
    HttpOptions options = trusted();
    options.headers = {"X-Token: abc"};
    long head_status = 0;
    std::string streamed;
    toolkit::HttpHandlers handlers;
    handlers.on_head = [&](const toolkit::HttpResponse& head) { head_status = head.status; };
    // The chunk is a view, so its bytes are appended to a string of the test's own. The body may
    // come in several pieces.
    handlers.on_body = [&](std::string_view chunk) { streamed += chunk; };
    auto response =
        client.post(server.url("/echo"), "a=1&b=2", "application/x-www-form-urlencoded", options, handlers);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(head_status, 201);
    EXPECT_EQ(streamed, "2=b&1=a");
    // With an on_body handler the data goes to the handler alone and the response's own body stays
    // empty.
    EXPECT_EQ(response.body, "");
    // Header names are looked up without regard to letter case.
    EXPECT_EQ(response.header("X-SEEN-TYPE"), "application/x-www-form-urlencoded");
    EXPECT_EQ(response.header("x-seen-token"), "abc");
    EXPECT_EQ(response.content_length(), 7u);
    EXPECT_EQ(server.requests("/echo").front().body, "a=1&b=2");
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseAndHandlerErrorsReachTheCaller) {
    server.serve_status("/gone", 410, "gone");
    auto response = client.get(server.url("/gone"), trusted());
    EXPECT_EQ(response.status, 410);
    EXPECT_FALSE(response.ok());
    EXPECT_EQ(response.body, "gone");

    server.serve("/data", std::string(100000, 'x'), HttpsServer::Framing::chunked);
    toolkit::HttpHandlers handlers;
    // Throws on the first chunk, while the transfer is still running.
    handlers.on_body = [](std::string_view) { throw std::logic_error("stop here"); };
    // The handler's own exception type arrives unchanged and is not turned into an HttpError.
    EXPECT_THROW(client.get(server.url("/data"), trusted(), handlers), std::logic_error);
    EXPECT_EQ(client.get(server.url("/data"), trusted()).body.size(), 100000u); // the handle is reusable
}

TEST_F(HttpClientTest, TimeoutEndsAStalledTransfer) {
    server.stall("/slow", "partial");
    HttpOptions options = trusted();
    // The limit of 300 ms ends the wait for the rest of the body, and timed_out() tells this case
    // from other HttpErrors.
    options.timeout = std::chrono::milliseconds(300);
    try {
        client.get(server.url("/slow"), options);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.timed_out()) << e.what();
    }
}

TEST(UrlEscape, RoundTrip) {
    // Letters and ~-_. stay as they are, while "/" is escaped too. The é is two bytes in UTF-8 and
    // becomes %C3%A9.
    EXPECT_EQ(toolkit::url_escape("a b&c=d/é~-_."), "a%20b%26c%3Dd%2F%C3%A9~-_.");
    // Lower-case hex digits are accepted. A sequence that is not valid hex (%zz) or is cut short
    // at the end (%4) is kept as plain text.
    EXPECT_EQ(toolkit::url_unescape("a%20b%26c%3dd%2F%C3%A9%zz%4"), "a b&c=d/é%zz%4");
}

} // namespace

// The online-service simulator itself, through a real HTTPS client with verification: the
// program with the demo catalogue, the catalogue filter and files, the token endpoints, uploads,
// reports, statistics, faults and the request log.
#include "frame/settings.h"
#include "platform/os.h"
#include "sim_errors.h"
#include "support/temp_dir.h"
#include "toolkit/http_client.h"
#include "toolkit/sha512.h"
#include "updater/firmware_bundle.h"
#include "vorn_simulator.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using toolkit::HttpClient;
using toolkit::HttpOptions;
using vornsim::Fault;
using vornsim::VornSimulator;

namespace {

// The simulators that the tests build themselves get this pair; the program test uses the shipped
// credentials instead.
const char* client_id = "SimTestClient";
const char* client_secret = "SimTestSecret";

// The value of an HTTP Basic header: base64 of the id, a colon and the secret. The id must hold no
// colon, since the first one ends it.
std::string basic(const std::string& id, const std::string& secret) {
    return "Basic " + QByteArray::fromStdString(id + ":" + secret).toBase64().toStdString();
}

// Each test gets a new simulator, so tokens, faults, the clock and the request log never carry
// over from one test to another.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override {
        vornsim::SimOptions options;
        options.client_id = client_id;
        options.client_secret = client_secret;
        // The space in the password makes the logins depend on form decoding; the requests send it
        // as pw+1.
        options.users = {{"carol", "carol@example.com", "pw 1"}};
        sim = std::make_unique<VornSimulator>(options);
    }

    // The client verifies certificates, so it has to be given the simulator's own authority; the
    // timeout keeps a request that hangs from blocking the test run.
    HttpOptions trusted(const std::string& authorization = "") const {
        HttpOptions options;
        options.ca_file = sim->ca_file();
        options.timeout = std::chrono::seconds(10);
        if (!authorization.empty())
            options.headers.push_back("Authorization: " + authorization);
        return options;
    }
    // An error status comes back as a normal response to check, while a broken transfer or a
    // failed verification throws toolkit::HttpError.
    toolkit::HttpResponse get(const std::string& path, const std::string& authorization = "") {
        return client.get(sim->url(path), trusted(authorization));
    }
    // The body is sent as it is given, so callers encode it themselves: %40 for an at sign and a
    // plus for a space.
    toolkit::HttpResponse post(const std::string& path, const std::string& body,
                               const std::string& authorization = "") {
        return client.post(sim->url(path), body, "application/x-www-form-urlencoded", trusted(authorization));
    }
    // The status is not looked at; an answer that is not JSON throws and fails the test.
    Json post_json(const std::string& path, const std::string& body, const std::string& authorization = "") {
        return Json::parse(post(path, body, authorization).body);
    }

    // A catalogue of two bundles in a temporary folder.
    void small_catalogue() {
        // fw.bin repeats one letter so that a corrupted copy is easy to tell from the original.
        // files/server is made as a folder because a component may name one, which is then served
        // as a zip archive.
        testsupport::write_file(files / "files/panel.txt", "panel bytes");
        testsupport::write_file(files / "files/fw.bin", std::string(5000, 'f'));
        testsupport::write_file(files / "files/server/run.sh", "#!/bin/sh\n");
        // File paths are relative to the folder given as second argument. kestra16 is found by
        // serials that start with its device code 210, and its USB driver is for Windows only.
        // managerserver has no device code and is offered when no serial is sent. "extra" is a key
        // the simulator has no use for and must pass on.
        sim->set_catalog(Json::parse(R"({"bundles": {
            "kestra16": {"name": "Kestra 16", "description": "d", "device_code": "210", "hw_versions": ["2"],
                "versions": [{"version": "1.0.0", "components": [
                    {"name": "Panel", "slug": "panel-kestra16", "version": "1.0.0", "file": "files/panel.txt",
                     "changes": "c"},
                    {"name": "Firmware", "slug": "firmware-kestra16-x", "version": "2.0", "file": "files/fw.bin",
                     "changes": "", "chunked": true},
                    {"name": "USB", "slug": "driver_usb-kestra16", "version": "4", "file": "files/panel.txt",
                     "changes": "", "os_types": ["win"]}]}]},
            "managerserver": {"name": "Server", "description": "s", "os_types": ["win", "osx"],
                "versions": [{"version": "1.6.50", "extra": 1, "components": [
                    {"name": "Server", "slug": "managerserver", "version": "1.6.50", "file": "files/server",
                     "changes": ""}]}]}}})"),
                         files.str());
    }

    // Declared before the simulator and so destroyed after it: the served files outlive the server
    // that reads them.
    testsupport::TempDir files;
    std::unique_ptr<VornSimulator> sim;
    HttpClient client;
};

TEST(Program, ServesTheDemoCatalogueFromTheCommandLine) {
    // No client credentials are passed on the command line below, so the login with these values
    // shows that the program accepts the shipped ones by default.
    const auto shipped = settingskit::SettingsCatalog::load(KOLVRANE_SOURCE_DIR "/resources/variables");
    const std::string id = shipped.at("VORN_CLIENT_ID").get<std::string>();
    const std::string secret = shipped.at("VORN_CLIENT_SECRET").get<std::string>();
    testsupport::TempDir state;
    // The simulator is expected in the same folder as the test program; if it is not built there,
    // the start fails.
    const std::string program =
        (fs::path(platform::executable_path()).parent_path() / "kolvrane-vornsim").string();

    QProcess process;
    // Errors and normal output arrive in one stream, so a failed start shows its reason in the
    // output printed by the checks.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromStdString(program),
                  {"--catalog", KOLVRANE_SOURCE_DIR "/tools/vornsim/demo", "--state-dir",
                   QString::fromStdString(state.str()), "--stats-port", "0"});
    ASSERT_TRUE(process.waitForStarted(10000));
    std::string url, ca;
    std::string output;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until both lines have come, in either order, and gives up after 20 seconds so that a
    // program that prints neither can't hang the test.
    while ((url.empty() || ca.empty()) && std::chrono::steady_clock::now() < end) {
        if (!process.canReadLine() && !process.waitForReadyRead(500))
            continue;
        // One read can bring several lines or only part of one, so just the complete lines are
        // taken and the rest waits for the next round.
        while (process.canReadLine()) {
            std::string line = process.readLine().trimmed().toStdString();
            output += line + "\n";
            // The number 30 is the length of this prefix, and 9 that of "CA file: " below; each
            // has to change together with its text.
            if (line.rfind("kolvrane-vornsim listening on ", 0) == 0)
                url = line.substr(30);
            if (line.rfind("CA file: ", 0) == 0)
                ca = line.substr(9);
        }
    }
    ASSERT_FALSE(url.empty()) << output;
    EXPECT_EQ(url.rfind("https://127.0.0.1:", 0), 0u);
    // The authority is kept in the state folder, so a client can be pointed to the file by its
    // path.
    EXPECT_EQ(ca, state.str() + "/certificates/ca.pem");

    HttpClient client;
    HttpOptions options;
    options.ca_file = ca;
    options.timeout = std::chrono::seconds(10);
    // The serial selects by device: kestra16 is offered, while managerserver, which belongs to no
    // device, is left out.
    auto updates = client.get(url + "/software/updates/?os_type=win&device_sn=2100000000000", options);
    ASSERT_EQ(updates.status, 200) << updates.body;
    Json bundles = Json::parse(updates.body)["software_bundles"];
    ASSERT_TRUE(bundles.contains("kestra16"));
    EXPECT_FALSE(bundles.contains("managerserver"));
    const Json& versions = bundles["kestra16"]["versions"];
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions[1]["components"].size(), 3u); // with the Windows USB driver
    // Every file the catalogue offers is really downloaded, so a wrong address or hash in any
    // version or component shows up here.
    for (const auto& version : versions) {
        for (const auto& component : version["components"]) {
            for (const char* key : {"name", "slug", "version", "url", "hash_sha512", "changes"})
                EXPECT_TRUE(component.contains(key)) << key;
            auto file = client.get(component["url"].get<std::string>(), options);
            ASSERT_EQ(file.status, 200) << component.dump();
            // The same name is overwritten for each component. The body goes to disk because both
            // the hash and the bundle reader take a path.
            testsupport::write_file(state / "download", file.body);
            EXPECT_EQ(toolkit::file_sha512((state / "download").string()), component["hash_sha512"]);
            if (component["slug"] == "panel-kestra16") {
                EXPECT_EQ(file.body.substr(0, 2), "PK"); // a folder is served as a zip archive
            }
            if (component["slug"] == "firmware-kestra16") {
                // A firmware bundle in the real format, made from its description.
                const auto bundle = updater::FirmwareBundle::read((state / "download").string());
                EXPECT_EQ(bundle.bundle_id, component["version"]);
                EXPECT_EQ(bundle.parts.size(), 2u);
            }
        }
    }
    // The demo user logs in with the shipped client credentials.
    options.headers = {"Authorization: " + basic(id, secret)};
    auto token = client.post(url + "/o/token/email/",
                             "grant_type=password&email=demo%40kolvrane.example&password=demo-password",
                             "application/x-www-form-urlencoded", options);
    EXPECT_EQ(token.status, 200) << token.body;
    EXPECT_TRUE(Json::parse(token.body).contains("refresh_token"));
    // The client credentials are meant for the token request only; the news must be readable
    // without them.
    options.headers.clear();
    EXPECT_NE(client.get(url + "/news/", options).body.find("Kestra 16"), std::string::npos);

    // Asks the program to end by itself; the checks below want a normal exit with code 0, not a
    // crash or a kill.
    process.terminate();
    ASSERT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
    // Reads what came after the start lines, which includes the request log. That log must name
    // the path and status of the request, and the demo password must appear nowhere in the output.
    output += process.readAll().toStdString();
    EXPECT_NE(output.find("GET /software/updates/ -> 200"), std::string::npos) << output;
    EXPECT_EQ(output.find("demo-password"), std::string::npos);
}

TEST(Program, RefusesBadArguments) {
    const std::string program =
        (fs::path(platform::executable_path()).parent_path() / "kolvrane-vornsim").string();
    // A port that is no number, an unknown option and a catalogue folder that does not exist.
    const QStringList cases[] = {{"--port", "x"}, {"--bogus"}, {"--catalog", "/nonexistent/folder"}};
    for (const auto& args : cases) {
        QProcess process;
        process.start(QString::fromStdString(program), args);
        // The program has to end on its own; if it accepted the arguments and went on serving,
        // this wait would run out after 20 seconds.
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_NE(process.exitCode(), 0) << args.join(" ").toStdString();
    }
}

TEST_F(SimTest, CatalogueFilterAndAnswerFields) {
    small_catalogue();
    // kestra_components is compared only when kestra16 is in the answer, so the zeros in the other
    // rows have no effect. Windows gets three components and osx two, without the USB driver. A
    // missing hw_version matches, "2" matches the listed one and "1" does not. The last serial
    // starts with 061, which is no device code here.
    const struct {
        std::string query;
        std::vector<std::string> bundles;
        std::size_t kestra_components;
    } cases[] = {
        {"os_type=win", {"managerserver"}, 0},
        {"os_type=linux", {}, 0},
        {"os_type=win&device_sn=2100000000001", {"kestra16"}, 3},
        {"os_type=osx&device_sn=2100000000001", {"kestra16"}, 2},
        {"os_type=osx&device_sn=2100000000001&hw_version=2", {"kestra16"}, 2},
        {"os_type=osx&device_sn=2100000000001&hw_version=1", {}, 0},
        {"os_type=osx&device_sn=0610000000000", {}, 0},
    };
    for (const auto& c : cases) {
        // The same text is sent once as the query and once as the form body, and both must give
        // the same answer.
        for (bool as_post : {false, true}) {
            auto response =
                as_post ? post("/software/updates/", c.query) : get("/software/updates/?" + c.query);
            ASSERT_EQ(response.status, 200) << c.query;
            Json answer = Json::parse(response.body)["software_bundles"];
            std::vector<std::string> slugs;
            for (const auto& [slug, bundle] : answer.items())
                slugs.push_back(slug);
            EXPECT_EQ(slugs, c.bundles) << c.query;
            if (answer.contains("kestra16")) {
                EXPECT_EQ(answer["kestra16"]["versions"][0]["components"].size(), c.kestra_components)
                    << c.query;
            }
        }
    }
    Json answer = Json::parse(get("/software/updates/?os_type=win").body)["software_bundles"];
    const Json& version = answer["managerserver"]["versions"][0];
    EXPECT_EQ(version["extra"], 1); // passed on unchanged
    EXPECT_EQ(answer["managerserver"]["name"], "Server");
    // os_types only steers the filter and is not part of the answer.
    EXPECT_FALSE(answer["managerserver"].contains("os_types"));
    const Json& component = version["components"][0];
    // The address is made from the slug and the version, with "all" where a device name would
    // stand. The component's file is a folder, so the name becomes the slug and version with .zip.
    EXPECT_EQ(component["url"], sim->url("/software/managerserver/all/1.6.50/managerserver-1.6.50.zip"));
    // 512 bits written as hexadecimal digits make 128 characters.
    EXPECT_EQ(component["hash_sha512"].get<std::string>().size(), 128u);

    // os_type is required, and a serial that is too short is refused instead of being treated as
    // an unknown device.
    EXPECT_EQ(get("/software/updates/").status, 400);
    EXPECT_EQ(get("/software/updates/?os_type=win&device_sn=21000").status, 400);
    // A bearer token that is not valid is refused; none at all is fine.
    EXPECT_EQ(get("/software/updates/?os_type=win", "Bearer nothing").status, 401);
}

TEST_F(SimTest, FilesWithAndWithoutLengthAndCorrupted) {
    small_catalogue();
    Json answer = Json::parse(get("/software/updates/?os_type=win&device_sn=2100000000001").body);
    const Json& components = answer["software_bundles"]["kestra16"]["versions"][0]["components"];
    const std::string panel = components[0]["url"], firmware = components[1]["url"];
    // The slug firmware-kestra16-x gives the folders firmware and kestra16, so its last part does
    // not show in the address. The chunked flag of the catalogue travels as a query parameter.
    EXPECT_EQ(firmware, sim->url("/software/firmware/kestra16/2.0/fw.bin?chunked=1"));

    auto with_length = client.get(panel, trusted());
    EXPECT_EQ(with_length.body, "panel bytes");
    EXPECT_EQ(with_length.content_length(), 11u);
    auto chunked = client.get(firmware, trusted());
    EXPECT_EQ(chunked.body, std::string(5000, 'f'));
    // A chunked answer can't announce its size, so a client must cope with an unknown length.
    EXPECT_FALSE(chunked.content_length());
    EXPECT_EQ(chunked.header("Transfer-Encoding"), "chunked");

    // The file is named by its path without the query, so the damage applies to the chunked and
    // the plain form alike.
    sim->corrupt_file("/software/firmware/kestra16/2.0/fw.bin");
    // The second address is cut at the question mark and asks for the same file with a length.
    for (const std::string& url : {firmware, firmware.substr(0, firmware.find('?'))}) {
        auto broken = client.get(url, trusted());
        // The size stays at 5000, so a client can't notice the damage by length and has to compare
        // the hash.
        EXPECT_EQ(broken.body.size(), 5000u);
        EXPECT_NE(broken.body, std::string(5000, 'f'));
    }
    EXPECT_EQ(get("/software/panel/kestra16/1.0.0/other.txt").status, 404);
}

TEST_F(SimTest, TokenEndpoints) {
    const std::string client_basic = basic(client_id, client_secret);
    // Client credentials are checked first.
    EXPECT_EQ(post("/o/token/", "grant_type=password&username=carol&password=pw+1").status, 401);
    // The user's password is right in this request, so the 401 comes from the client secret alone.
    EXPECT_EQ(
        post("/o/token/", "grant_type=password&username=carol&password=pw+1", basic(client_id, "x")).status,
        401);
    // With a valid client a wrong password gives 400, not 401: here 401 stands for a refused
    // client.
    EXPECT_EQ(post("/o/token/", "grant_type=password&username=carol&password=pw", client_basic).status, 400);
    // The e-mail endpoint looks the user up by address; the user name carol is not accepted there.
    EXPECT_EQ(post("/o/token/email/", "grant_type=password&email=carol&password=pw+1", client_basic).status,
              400);

    Json tokens = post_json("/o/token/email/", "grant_type=password&email=carol%40example.com&password=pw+1",
                            client_basic);
    EXPECT_EQ(tokens["expires_in"], 3600);
    EXPECT_EQ(tokens["token_type"], "Bearer");
    const std::string access = tokens["access_token"], refresh = tokens["refresh_token"];
    Json user = Json::parse(get("/accounts/current/", "Bearer " + access).body);
    EXPECT_EQ(user["username"], "carol");
    EXPECT_EQ(user["email"], "carol@example.com");
    EXPECT_EQ(get("/accounts/current/").status, 401);

    // A refresh gives a new pair and ends the old one.
    sim->set_access_lifetime(60);
    // The lifetime set just above applies to tokens issued from now on, so the renewed one reports
    // 60 while the first had 3600.
    Json renewed = post_json("/o/token/",
                             "grant_type=refresh_token&refresh_token=" + refresh + "&client_id=" + client_id +
                                 "&client_secret=" + client_secret,
                             client_basic);
    EXPECT_EQ(renewed["expires_in"], 60);
    // The old access token had most of its 3600 seconds left, so it is the refresh that ended it,
    // not its age.
    EXPECT_FALSE(sim->access_token_valid(access));
    EXPECT_FALSE(sim->refresh_token_valid(refresh));
    // A refresh token works once; using it again is refused.
    EXPECT_EQ(post("/o/token/", "grant_type=refresh_token&refresh_token=" + refresh, client_basic).status,
              400);
    const std::string access2 = renewed["access_token"];
    EXPECT_EQ(get("/accounts/current/", "Bearer " + access2).status, 200);
    // Moves the simulator's clock one second past the lifetime of 60, so the expiry is tested
    // without waiting.
    sim->advance_clock(61);
    EXPECT_EQ(get("/accounts/current/", "Bearer " + access2).status, 401);

    // Revocation needs the client's credentials in the body.
    const std::string refresh2 = renewed["refresh_token"];
    EXPECT_EQ(post("/o/revoke_token/", "token=" + access2).status, 401);
    // Only the access token is sent, and it has already expired on the simulator's clock; even so,
    // revoking it ends the refresh token issued with it.
    auto revoked = post("/o/revoke_token/",
                        "token=" + access2 + "&client_id=" + client_id + "&client_secret=" + client_secret);
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(revoked.body, "");
    EXPECT_FALSE(sim->refresh_token_valid(refresh2));
    // The client is valid here, so the 400 is for a grant type that the endpoint does not offer.
    EXPECT_EQ(post("/o/token/", "grant_type=client_credentials", client_basic).status, 400);
    EXPECT_EQ(get("/o/token/").status, 405);
}

TEST_F(SimTest, UploadsReportsAndStatistics) {
    HttpClient uploader;
    // A part consists of its name, its contents, a path to read from, a file name and a content
    // type. The archive is sent from memory here and from a file below; the serials have no file
    // name and so arrive as a plain field.
    auto sent = uploader.post_multipart(sim->url("/userlogs/"),
                                        {{"archive", "PK-zip-bytes", "", "logs.zip", "application/zip"},
                                         {"serials", "2100000000001,0610000000002", "", "", ""}},
                                        trusted());
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.body, "ok");
    // At 300000 bytes the upload is far larger than the one from memory, and the size recorded
    // below shows that all of it arrived.
    testsupport::write_file(files / "logs.zip", std::string(300000, 'z'));
    auto from_file = uploader.post_multipart(
        sim->url("/userlogs/"),
        {{"archive", "", (files / "logs.zip").string(), "logs.zip", "application/zip"}}, trusted());
    EXPECT_EQ(from_file.body, "ok");
    auto uploads = sim->uploads();
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0]["serials"], "2100000000001,0610000000002");
    EXPECT_EQ(uploads[0]["filename"], "logs.zip");
    EXPECT_EQ(uploads[0]["content_type"], "application/zip");
    EXPECT_EQ(uploads[1]["size"], 300000);
    // An upload without an archive is refused.
    EXPECT_EQ(
        uploader.post_multipart(sim->url("/userlogs/"), {{"serials", "1", "", "", ""}}, trusted()).status,
        400);
    // The log keeps the requests in the order they came, so the first is the upload from memory:
    // one file, with the serials as a field beside it.
    auto logged = sim->requests("/userlogs/").at(0);
    ASSERT_EQ(logged.files.size(), 1u);
    EXPECT_EQ(logged.field("serials"), "2100000000001,0610000000002");

    EXPECT_EQ(post_json("/software/confirm_install/",
                        "os_type=win64&bundle_slug=kestra16&bundle_version=1.0.0&"
                        "device_sn=2100000000001")["status"],
              "ok");
    // A report that lacks the bundle and the device is refused and not recorded, which is why the
    // count below stays at one.
    EXPECT_EQ(post("/software/confirm_install/", "os_type=win64").status, 400);
    ASSERT_EQ(sim->installs().size(), 1u);
    EXPECT_EQ(sim->installs()[0]["device_sn"], "2100000000001");

    // Statistics over plain HTTP on a port of its own.
    vornsim::SimOptions options;
    options.client_id = client_id;
    options.client_secret = client_secret;
    options.stats_port = 0;
    // Statistics need a second simulator, because the one from SetUp was made without a statistics
    // port.
    VornSimulator with_stats(options);
    ASSERT_EQ(with_stats.stats_url().rfind("http://127.0.0.1:", 0), 0u);
    // The address already ends in the path, so only the query is added; no authority is passed
    // since this is plain HTTP.
    auto report = client.get(with_stats.stats_url() + "?c=panel-kestra16&t=512&o=win64");
    EXPECT_EQ(report.body, "ok");
    auto seen = with_stats.requests("/s").at(0);
    EXPECT_EQ(seen.field("c"), "panel-kestra16");
    EXPECT_EQ(seen.field("o"), "win64");
}

TEST_F(SimTest, FaultsAndTheRequestLog) {
    // The fault counts only requests for /news/, so the token request in between does not use it
    // up and the second news request still fails.
    sim->fail_next(2, 503, "/news/");
    EXPECT_EQ(get("/news/").status, 503);
    EXPECT_EQ(get("/o/token/").status, 405); // other paths are not affected
    EXPECT_EQ(get("/news/").status, 503);
    EXPECT_EQ(get("/news/").status, 200);

    // The pattern covers everything below /software/, and the count of 1 lets the fault answer a
    // single request.
    sim->inject(Fault::respond(200, "{}", "/software/*", 1));
    EXPECT_EQ(get("/software/updates/?os_type=win").body, "{}");
    // Without a path the fault meets whichever request comes next, so the order of the calls here
    // decides who gets it.
    sim->inject(Fault::make(Fault::Kind::Garbage));
    EXPECT_THROW(Json::parse(get("/news/").body), nlohmann::json::exception);
    sim->inject(Fault::redirect(301, "/news/", "/accounts/current/"));
    auto moved = get("/accounts/current/");
    // The client hands the redirect back and does not follow it, so no request for /news/ is added
    // to the log.
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(moved.header("Location"), "/news/");
    // The answer breaks off early, and the client must report that as an error and not return part
    // of a body.
    sim->inject(Fault::make(Fault::Kind::Truncate));
    EXPECT_THROW(get("/software/updates/?os_type=win"), toolkit::HttpError);

    auto log = sim->requests();
    // The eight are news 503, token 405, news 503, news 200, updates, the garbage answer, the
    // redirect and the truncated answer. Index 3 is therefore the news request without a fault and
    // index 6 the redirect.
    ASSERT_EQ(log.size(), 8u);
    EXPECT_EQ(log[0].status, 503);
    EXPECT_EQ(log[0].fault, "respond");
    EXPECT_EQ(log[3].fault, "");
    EXPECT_EQ(log[6].fault, "redirect");
    EXPECT_EQ(log[4].field("os_type"), "win");
    EXPECT_EQ(log[4].seq + 1, log[5].seq);

    // A stalled answer holds until released; the log shows the request meanwhile.
    sim->inject(Fault::make(Fault::Kind::Stall, "/news/"));
    // The request blocks until the stall is released, so it runs on a thread and with a client of
    // its own. Once released, it is answered with 503.
    std::thread waiting([&] {
        HttpClient other;
        EXPECT_EQ(other.get(sim->url("/news/"), trusted()).status, 503);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Five news requests in all: two that failed, one normal, one garbage and the stalled one.
    while (sim->count("/news/") < 5 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // count() includes a request as soon as it arrives, while wait_for_count() waits for finished
    // answers, so it still fails here with the fifth one held.
    EXPECT_FALSE(sim->wait_for_count("/news/", 5, std::chrono::milliseconds(0)));
    sim->release_stalls();
    waiting.join();
    EXPECT_TRUE(sim->wait_for_count("/news/", 5));
    sim->clear_log();
    EXPECT_TRUE(sim->requests().empty());
}

TEST_F(SimTest, GivenCertificateAuthorityOrCertificate) {
    testsupport::TempDir state;
    vornsim::SimOptions first_options;
    first_options.client_id = client_id;
    first_options.client_secret = client_secret;
    first_options.state_dir = state.str();
    std::string ca_file, cert_file, key_file, ca_key;
    {
        // This simulator is needed only to create the authority and a server certificate in the
        // state folder; the files stay after it is gone.
        VornSimulator first(first_options);
        ca_file = first.ca_file();
    }
    const fs::path certs = state / "certificates";
    ASSERT_TRUE(fs::exists(certs / "ca-key.pem"));
    vornsim::SimOptions given = first_options;
    // With no state folder the authority can come only from the two files given here.
    given.state_dir.clear();
    given.ca_cert_file = ca_file;
    given.ca_key_file = (certs / "ca-key.pem").string();
    VornSimulator signed_by_given(given);
    HttpOptions options;
    options.ca_file = ca_file;
    EXPECT_EQ(client.get(signed_by_given.url("/news/"), options).status, 200);
    // A given authority is reported under its own path, not copied to a new one.
    EXPECT_EQ(signed_by_given.ca_file(), ca_file);

    // Now the finished server certificate and its key are given in place of the authority's key,
    // so nothing has to be signed.
    given.ca_key_file.clear();
    given.cert_file = (certs / "server.pem").string();
    given.key_file = (certs / "server-key.pem").string();
    VornSimulator with_certificate(given);
    EXPECT_EQ(client.get(with_certificate.url("/news/"), options).status, 200);
    // Another CA does not vouch for it.
    options.ca_file = sim->ca_file();
    // The simulator from SetUp made an authority of its own, so the server certificate does not
    // verify against it and the request throws.
    EXPECT_THROW(client.get(with_certificate.url("/news/"), options), toolkit::HttpError);
}

TEST_F(SimTest, CatalogueErrorsAreClear) {
    testsupport::write_file(files / "catalog.json", "{ not json");
    // This file exists, so the last case can fail only because of its missing version.
    testsupport::write_file(files / "inside.txt", "x");
    // Each catalogue is broken in one way, and the message must name that cause: bad JSON, a list
    // where an object belongs, a path that leaves the folder, a missing file and a missing
    // version.
    const struct {
        std::string catalog;
        std::string message;
    } cases[] = {
        {"{ not json", "not valid JSON"},
        {R"({"bundles": []})", "\"bundles\" object"},
        {R"({"bundles": {"b": {"versions": [{"version": "1", "components": [
            {"slug": "panel-x", "version": "1", "file": "../outside.txt"}]}]}}})",
         "outside the catalogue folder"},
        {R"({"bundles": {"b": {"versions": [{"version": "1", "components": [
            {"slug": "panel-x", "version": "1", "file": "missing.txt"}]}]}}})",
         "does not exist"},
        {R"({"bundles": {"b": {"versions": [{"version": "1", "components": [
            {"slug": "panel-x", "file": "inside.txt"}]}]}}})",
         "\"version\" must be a text"},
    };
    for (const auto& c : cases) {
        testsupport::write_file(files / "catalog.json", c.catalog);
        try {
            sim->load_catalog(files.str());
            // Reached only if the catalogue was accepted. Another kind of exception is not caught
            // below and fails the test as well.
            ADD_FAILURE() << "no error for " << c.catalog;
        } catch (const vornsim::SimError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

} // namespace

// Downloads against a real local HTTPS server: progress, redirects, failures, time-outs, the
// shared download table, the speed report and the cache.
#include "frame/log.h"
#include "frame/settings.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkit/download.h"
#include "toolkit/process.h"
#include "toolkit/sha512.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using testsupport::HttpsServer;

namespace {

// The fixed seed makes the content repeatable: the same size and seed give the same bytes on every
// run, so a failing comparison can be reproduced.
std::string random_bytes(size_t n, unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

// Download temporary files present now; a failed download must leave none behind.
std::set<std::string> temp_downloads() {
    // Tests take this set before and after a download and compare the two, so files already lying
    // in the folder do not disturb the result.
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
        if (entry.path().filename().string().starts_with("kolvrane-dl-"))
            out.insert(entry.path().string());
    return out;
}

// Polls the predicate until it holds or the limit has passed. The limit is converted to seconds as
// a double, the form wait_until takes.
template <class Pred> bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testsupport::wait_until(pred, std::chrono::duration<double>(limit).count());
}

using testsupport::LogCapture;

// Gives each test an HTTPS server for the files and a second server for the statistics reports.
// The settings, the activity hook and the retry policy are shared by the whole process, so SetUp
// points them at this fixture. A test that needs other values sets them after that.
class Download : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = settingskit::settings();
        s.set(toolkit::download_ca_file_setting, server.ca_file());
        s.set(toolkit::download_statistics_setting, stats.url("/s"));
        // The hook captures this fixture, so it has to be taken out in TearDown before the fixture
        // is destroyed. The lock allows it to be called from a download running on another thread.
        toolkit::set_download_activity_hook([this](bool active) {
            std::lock_guard lock(m_mutex);
            m_activity.push_back(active);
        });
        toolkit::DownloadRetryPolicy retries;
        // An empty pause keeps the number of attempts as it is but takes away the waiting between
        // them, so tests of failures stay quick.
        retries.pause = [](std::chrono::milliseconds) {}; // retried at once
        toolkit::set_download_retry_policy(retries);
    }
    void TearDown() override {
        toolkit::set_download_retry_policy({});
        toolkit::set_download_activity_hook({});
        auto& s = settingskit::settings();
        // Ends the reports to the stats server, which is destroyed with the fixture.
        s.set(toolkit::download_statistics_setting, nullptr);
        for (const auto& path : m_files) {
            // With an error_code a failed removal does not throw out of TearDown, and the
            // remaining files are still removed. A test may already have deleted its file itself.
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
    // Returns a copy made under the lock, so the caller can compare it while the hook may still
    // add entries.
    std::vector<bool> activity() {
        std::lock_guard lock(m_mutex);
        return m_activity;
    }
    // Downloads and notes the path for removal in TearDown. If the download throws, nothing is
    // noted, so the tests check separately that failures leave no file. The time-out is in
    // seconds, and 0 means that no time is left.
    std::string fetch(const std::string& url, const toolkit::ProgressCallback& progress = {},
                      double timeout = 30) {
        std::string path = toolkit::download_file(url, progress, timeout);
        m_files.push_back(path);
        return path;
    }

    HttpsServer server;
    // This server speaks plain HTTP, so the reports do not depend on the CA file setting.
    HttpsServer stats{false};

private:
    // Guards m_activity only. m_files has no lock, so fetch() is for the test's own thread, and
    // tests with several threads call download_file directly.
    std::mutex m_mutex;
    std::vector<bool> m_activity;
    std::vector<std::string> m_files;
};

TEST(UnknownLengthProgress, GrowsWithTheSize) {
    struct Case {
        std::uint64_t bytes;
        int percent;
    };
    // The sizes are in rising order, as a running download would report them. The percentage
    // climbs quickly at first and then ever more slowly: 10 at 1 KiB, 50 at 1 MiB and 80 at 100
    // MiB.
    const Case cases[] = {
        {0, 6},     {512, 6},   {1024, 10}, {1536, 12},        {2048, 12},
        {2560, 12}, {3072, 13}, {4096, 15}, {1024 * 1024, 50}, {100ull * 1024 * 1024, 80},
    };
    for (const auto& c : cases) {
        // A new object for each size shows that the value depends on the size alone and not on
        // earlier calls.
        toolkit::UnknownLengthProgress fresh;
        EXPECT_EQ(fresh.at(c.bytes), c.percent) << c.bytes << " bytes";
    }
    toolkit::UnknownLengthProgress running; // incremental use gives the same values
    for (const auto& c : cases)
        EXPECT_EQ(running.at(c.bytes), c.percent) << c.bytes << " bytes, incremental";
}

TEST(DownloadStatistics, ComponentAndSystemTag) {
    // The two path segments after "/software/" are joined with a hyphen: "panels" and "k8" give
    // "panels-k8". The file name plays no part.
    EXPECT_EQ(toolkit::statistics_component("https://h/software/panels/k8/file.zip"), "panels-k8");
    // The marker may stand deeper in the path. The query is cut off first, so the slash in
    // "token=a/b" is not taken for another segment.
    EXPECT_EQ(toolkit::statistics_component("https://h/x/software/fw/2.1?token=a/b"), "fw-2.1");
    // Without "/software/" in the address there is no component to report.
    EXPECT_EQ(toolkit::statistics_component("https://h/downloads/file.zip"), std::nullopt);
    EXPECT_EQ(toolkit::statistics_system_tag(platform::Os::MacOS, true), "osx");
    EXPECT_EQ(toolkit::statistics_system_tag(platform::Os::Windows, true), "win64");
    EXPECT_EQ(toolkit::statistics_system_tag(platform::Os::Windows, false), "win32");
}

TEST_F(Download, WithLengthWritesFileReportsProgressSpeedAndStatistics) {
    LogCapture log;
    std::string body = random_bytes(5000);
    server.serve("/software/panels/demo/file.bin", body);
    std::vector<int> progress;
    std::string path =
        fetch(server.url("/software/panels/demo/file.bin"), [&](int p) { progress.push_back(p); });

    EXPECT_EQ(testsupport::read_file(path), body);
    EXPECT_EQ(fs::path(path).parent_path(), fs::temp_directory_path());
    // One report for each 1024 bytes and one at the end, rounded down: 1024 of 5000 is 20.48,
    // reported as 20, and 3072 is 61.44, reported as 61. The last 904 bytes bring it to 100.
    EXPECT_EQ(progress, (std::vector<int>{20, 40, 61, 81, 100}));
    // The hook is called once with true when the download begins and once with false when it ends.
    EXPECT_EQ(activity(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(std::regex_search(log.text(), std::regex(R"(Download Speed: [0-9]+(\.[0-9]{1,3})? KB/s)")));

    // ASSERT stops the test here if no report came in, because front() on an empty list is
    // undefined.
    ASSERT_TRUE(stats.wait_for_count("/s", 1));
    auto report = stats.requests("/s").front();
    EXPECT_EQ(report.params["c"], "panels-demo");
    EXPECT_TRUE(std::regex_match(report.params["t"], std::regex("[0-9]+")));
    EXPECT_EQ(report.params["o"], toolkit::is_windows_64bit() ? "win64" : "win32");
}

TEST_F(Download, WithoutLengthReportsGrowingProgress) {
    std::string body = random_bytes(4096 + 100);
    server.serve("/chunked.bin", body, HttpsServer::Framing::chunked);
    std::vector<int> progress;
    std::string path = fetch(server.url("/chunked.bin"), [&](int p) { progress.push_back(p); });
    EXPECT_EQ(testsupport::read_file(path), body);
    // The values are those of UnknownLengthProgress at 1024, 2048, 3072 and 4096 bytes. The last
    // 100 bytes do not fill a block and bring no further call, so the progress does not end at 100
    // here.
    EXPECT_EQ(progress, (std::vector<int>{10, 12, 13, 15}));
}

TEST_F(Download, FollowsRedirects) {
    server.redirect("/old", "/software/a/b/new.bin");
    server.serve("/software/a/b/new.bin", "payload");
    // Unlike a bare HttpClient request, a download follows the redirect without being asked.
    EXPECT_EQ(testsupport::read_file(fetch(server.url("/old"))), "payload");
    EXPECT_EQ(server.count("/software/a/b/new.bin"), 1);
}

TEST_F(Download, FailuresAreReportedAndNotRemembered) {
    auto before = temp_downloads();
    server.serve_status("/missing", 404, "no such file");
    // The second round shows that the failure was taken out of the shared table. If it had stayed
    // there, the second call would find the old entry instead of asking the server.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            fetch(server.url("/missing"));
            ADD_FAILURE() << "no error";
        } catch (const toolkit::DownloadError& e) {
            EXPECT_EQ(std::string(e.what()), "HTTP Error 404: Not Found");
        }
        // The count rises by one per call even though the retry policy is active, so a 404 is
        // taken as final and not tried again within the call.
        EXPECT_EQ(server.count("/missing"), attempt); // a new attempt, nobody waits on the old one
    }
    EXPECT_EQ(activity(), (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(temp_downloads(), before);
    EXPECT_EQ(stats.count("/s"), 0);

    // No time left at all: no attempt is made.
    server.serve("/late", "x");
    // The inner try checks the message and throws the error on, so that EXPECT_THROW can still
    // check the type and also notices when nothing is thrown.
    EXPECT_THROW(
        {
            try {
                fetch(server.url("/late"), {}, 0);
            } catch (const toolkit::DownloadError& e) {
                EXPECT_STREQ(e.what(), "Downloading failed");
                throw;
            }
        },
        toolkit::DownloadError);
    EXPECT_EQ(server.count("/late"), 0);
}

TEST_F(Download, RefusedConnectionFailsEachTime) {
    int closed_port;
    {
        // A server is started only to obtain a port number. It is gone at the end of the block, so
        // connections to that port are refused.
        HttpsServer gone;
        closed_port = gone.port();
    }
    std::string url = "https://127.0.0.1:" + std::to_string(closed_port) + "/file.bin";
    EXPECT_THROW(fetch(url), toolkit::DownloadError);
    EXPECT_THROW(fetch(url), toolkit::DownloadError); // fails again instead of waiting
    // There is one pair for each call, however many attempts the call makes inside.
    EXPECT_EQ(activity(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(Download, UntrustedCertificateFails) {
    // Replaces the CA file from SetUp, so the test server's certificate can no longer be verified.
    settingskit::settings().set(toolkit::download_ca_file_setting, "");
    server.serve("/file.bin", "x");
    EXPECT_THROW(fetch(server.url("/file.bin")), toolkit::DownloadError);
}

TEST_F(Download, StalledServerEndsWithTimeout) {
    auto before = temp_downloads();
    // Half of the announced body arrives and then nothing more, so only the time-out of 0.5
    // seconds can end the call.
    server.stall("/stall.bin", random_bytes(3000));
    std::vector<int> progress;
    try {
        fetch(
            server.url("/stall.bin"), [&](int p) { progress.push_back(p); }, 0.5);
        ADD_FAILURE() << "no error";
    } catch (const toolkit::DownloadError& e) {
        // The message differs from the "Downloading failed" given when there was no time to begin
        // with.
        EXPECT_STREQ(e.what(), "Download Timeout");
    }
    // The 952 bytes after the second block do not fill a third one, so no third value is reported.
    EXPECT_EQ(progress, (std::vector<int>{17, 34})); // 1024 and 2048 of 6000 bytes
    EXPECT_EQ(activity(), (std::vector<bool>{true, false}));
    EXPECT_EQ(temp_downloads(), before);
}

TEST_F(Download, TwoCallersShareOneDownload) {
    const std::string body = random_bytes(20000);
    server.serve("/shared.bin", body);
    // The answer is held back so that the first download is certain to be running when the second
    // caller arrives.
    server.hold("/shared.bin");
    const std::string url = server.url("/shared.bin");
    std::string first, second;
    // Calls download_file directly because fetch() would change m_files from two threads without a
    // lock.
    std::thread a([&] { first = toolkit::download_file(url, {}, 30); });
    // Once the request has arrived, the first thread owns the download. Only then may the second
    // start, or it would be open which of them waits.
    ASSERT_TRUE(server.wait_for_count("/shared.bin", 1));
    std::thread b([&] { second = toolkit::download_file(url, {}, 30); });
    // Releasing before the second caller is waiting could let it find a finished download, and the
    // test would then no longer cover the sharing.
    EXPECT_TRUE(eventually([&] { return toolkit::detail::download_waiters(url) == 1; }));
    server.release("/shared.bin");
    a.join();
    b.join();
    // Both callers are given the same path, so the file belongs to both: a caller that deletes it
    // takes it from the other one too.
    EXPECT_EQ(first, second);
    EXPECT_EQ(testsupport::read_file(first), body);
    EXPECT_EQ(server.count("/shared.bin"), 1);
    // The path did not go through fetch(), so TearDown does not know about it.
    fs::remove(first);
}

TEST_F(Download, TruncatedBodyFailsForEveryWaiterAndIsRetried) {
    toolkit::DownloadRetryPolicy one_request;
    one_request.attempts = 1; // the shared table alone, without the retries within a call
    toolkit::set_download_retry_policy(one_request);
    auto before = temp_downloads();
    // The server announces 10000 bytes but sends 5000. The missing half must count as a failure
    // and not as a short file.
    server.truncate("/cut.bin", random_bytes(5000), 10000);
    server.hold("/cut.bin");
    const std::string url = server.url("/cut.bin");
    // Atomic because both threads may count their failure at the same moment.
    std::atomic<int> failures = 0;
    auto attempt = [&] {
        try {
            toolkit::download_file(url, {}, 30);
        } catch (const toolkit::DownloadError&) {
            ++failures;
        }
    };
    std::thread a(attempt);
    ASSERT_TRUE(server.wait_for_count("/cut.bin", 1));
    std::thread b(attempt);
    EXPECT_TRUE(eventually([&] { return toolkit::detail::download_waiters(url) == 1; }));
    server.release("/cut.bin");
    a.join();
    b.join();
    // The owner's failure is passed on to the waiting caller, which throws as well instead of
    // waiting on or starting a request of its own.
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(temp_downloads(), before);

    server.serve("/cut.bin", "complete");
    EXPECT_EQ(testsupport::read_file(fetch(url)), "complete");
    // One request was shared by the two failing callers and one was made for the new download. The
    // count goes on when the path is given a new answer.
    EXPECT_EQ(server.count("/cut.bin"), 2);
}

TEST_F(Download, FinishedDownloadIsReusedWhileItsFileExists) {
    server.serve("/again.bin", "same");
    const std::string url = server.url("/again.bin");
    std::string path = fetch(url);
    // The second call returns the remembered path without a request.
    EXPECT_EQ(fetch(url), path);
    EXPECT_EQ(server.count("/again.bin"), 1);
    // A remembered download counts only while its file is there. With the file deleted, the next
    // call has to fetch it again and not return a dead path.
    fs::remove(path);
    EXPECT_EQ(testsupport::read_file(fetch(url)), "same");
    EXPECT_EQ(server.count("/again.bin"), 2);
}

TEST_F(Download, FailedStatisticsReportIsLoggedAndIgnored) {
    LogCapture log;
    int closed_port;
    {
        HttpsServer gone(false);
        // As in the refused connection test, the port is closed once this server is destroyed, so
        // sending the report must fail.
        closed_port = gone.port();
    }
    settingskit::settings().set(toolkit::download_statistics_setting,
                                "http://127.0.0.1:" + std::to_string(closed_port) + "/s");
    server.serve("/software/a/b/f.bin", "one");
    server.serve("/plain.bin", "two");
    // The report fails but the download still returns its file: statistics must not decide whether
    // a download succeeds.
    EXPECT_EQ(testsupport::read_file(fetch(server.url("/software/a/b/f.bin"))), "one");
    EXPECT_EQ(testsupport::read_file(fetch(server.url("/plain.bin"))), "two"); // no component
    std::string text = log.text();
    // The connection failure is logged at level E. Only the beginning of the reason is matched,
    // which leaves the rest of its wording open.
    EXPECT_TRUE(
        std::regex_search(text, std::regex(R"(\[E [^\]]*\] Download statistics report failed: .*Couldn)")))
        << text;
    // An address without a component is logged as a failed report too, not passed over in silence.
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"(\[E [^\]]*\] Download statistics report failed: no "/software/")")))
        << text;
}

TEST_F(Download, CachedDownloadReusesFileWithMatchingDigest) {
    testsupport::TempDir cache;
    const std::string body = random_bytes(3000);
    server.serve("/software/x/y/pkg.zip", body);
    // The query belongs to the request but not to the file name, so the cached file is called
    // "pkg.zip".
    const std::string url = server.url("/software/x/y/pkg.zip?sig=abc");
    // Neither of the two folder levels exists yet, so the call has to create both.
    const std::string folder = (cache / "nested/cache").string();
    std::string digest;
    {
        // file_sha512 reads from a file, so the expected digest is taken from a scratch copy
        // outside the cache.
        testsupport::TempDir scratch;
        testsupport::write_file(scratch / "f", body);
        digest = toolkit::file_sha512((scratch / "f").string());
    }
    const auto temp_before = temp_downloads();
    std::string cached = toolkit::download_file_cached(url, {}, folder, digest);
    EXPECT_EQ(cached, (fs::path(folder) / "pkg.zip").string());
    EXPECT_EQ(testsupport::read_file(cached), body);
    EXPECT_EQ(server.count("/software/x/y/pkg.zip"), 1);
    // Written straight into the cache: no copy stays behind in the temporary folder, and none
    // beside the cached file.
    EXPECT_EQ(temp_downloads(), temp_before);
    // Exactly one entry, so no partial or temporary file is left next to the result.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::status(cached).permissions(), fs::perms(0644));
    EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0755));

    // A cached file with the expected digest (in any letter case) is used as it is.
    std::string upper = digest;
    // The parameter is an unsigned char because toupper is undefined for negative values other
    // than EOF.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(toolkit::download_file_cached(url, {}, folder, upper), cached);
    EXPECT_EQ(server.count("/software/x/y/pkg.zip"), 1);

    // A damaged cached file is replaced by a fresh download.
    testsupport::write_file(cached, "damaged");
    EXPECT_EQ(toolkit::download_file_cached(url, {}, folder, digest), cached);
    EXPECT_EQ(testsupport::read_file(cached), body);
    // One request for the first download and one for the replacement. The remembered download of
    // the same address must not stand in for the damaged file.
    EXPECT_EQ(server.count("/software/x/y/pkg.zip"), 2);

    // Without a cache folder the plain download's file is returned.
    std::string plain = toolkit::download_file_cached(url, {}, "", digest);
    EXPECT_EQ(fs::path(plain).parent_path(), fs::temp_directory_path());
    // This file is outside the cache folder and did not pass through fetch(), so it is removed by
    // hand.
    fs::remove(plain);
}

TEST_F(Download, CorruptCachedDownloadIsFetchedAgainNextTime) {
    testsupport::TempDir cache;
    const std::string good = random_bytes(2000);
    std::string digest;
    {
        testsupport::TempDir scratch;
        testsupport::write_file(scratch / "f", good);
        digest = toolkit::file_sha512((scratch / "f").string());
    }
    server.serve("/software/x/y/fw.zip", "corrupted on the way");
    const std::string url = server.url("/software/x/y/fw.zip");
    // A download that does not match the digest is returned without an error. The digest decides
    // whether a cached file is reused, so a caller that needs the right content has to check the
    // result itself.
    const std::string first = toolkit::download_file_cached(url, {}, cache.str(), digest);
    EXPECT_NE(toolkit::file_sha512(first), digest); // the caller refuses it
    server.serve("/software/x/y/fw.zip", good);
    // The bad file is now in the cache. Its digest does not match, so this call asks the server
    // again and replaces it.
    const std::string second = toolkit::download_file_cached(url, {}, cache.str(), digest);
    EXPECT_EQ(toolkit::file_sha512(second), digest);
    EXPECT_EQ(server.count("/software/x/y/fw.zip"), 2);
}

TEST_F(Download, CachedDownloadRefusesUnusableFileNames) {
    testsupport::TempDir cache;
    // The last part of each address cannot serve as a file name: it is empty, it is "..", or it
    // contains backslashes, which are path separators on Windows and could lead out of the cache
    // folder.
    for (const char* path : {"/dir/", "/dir/..", "/a\\..\\..\\x"})
        EXPECT_THROW(toolkit::download_file_cached(server.url(path), {}, cache.str(), "00"),
                     toolkit::DownloadError)
            << path;
    // The name is checked before anything is sent, so the server sees no request.
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST(FileSha512, KnownDigestsAndLargeFiles) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "empty", "");
    testsupport::write_file(dir / "abc", "abc");
    // An empty file is valid input and has the standard digest of zero bytes.
    EXPECT_EQ(toolkit::file_sha512((dir / "empty").string()),
              "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec"
              "2f63b931bd47417a81a538327af927da3e");
    EXPECT_EQ(toolkit::file_sha512((dir / "abc").string()),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feeb"
              "bd454d4423643ce80e2a9ac94fa54ca49f");

    // Several read buffers' worth, against a one-shot digest.
    std::string big = random_bytes(3 * 1024 * 1024 + 17);
    testsupport::write_file(dir / "big", big);
    // SHA-512 gives 64 bytes, which become 128 hex digits.
    unsigned char md[64];
    unsigned int len = 0;
    EVP_Digest(big.data(), big.size(), md, &len, EVP_sha512(), nullptr);
    std::string expected;
    // Two digits and the terminating null that snprintf writes.
    char hex[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        expected += hex;
    }
    EXPECT_EQ(toolkit::file_sha512((dir / "big").string()), expected);
    EXPECT_THROW(toolkit::file_sha512((dir / "missing").string()), frame::KolvraneError);

    // A private copy: the digest is that of the bytes copied, the copy has the rights asked for,
    // and an existing file (or a link) is never written through.
    const std::string copy = (dir / "copy").string();
    EXPECT_EQ(toolkit::copy_with_sha512((dir / "big").string(), copy, 0600), expected);
    EXPECT_EQ(testsupport::read_file(copy), big);
    EXPECT_EQ(fs::status(copy).permissions(), fs::perms(0600));
    // The target exists from the copy before, so the call throws instead of overwriting it.
    EXPECT_THROW(toolkit::copy_with_sha512((dir / "abc").string(), copy, 0600), frame::KolvraneError);
    fs::create_symlink(dir / "abc", dir / "link");
    // The link leads to "abc". Writing through it would change that file, so its content is
    // checked afterwards.
    EXPECT_THROW(toolkit::copy_with_sha512((dir / "big").string(), (dir / "link").string(), 0600),
                 frame::KolvraneError);
    EXPECT_EQ(testsupport::read_file(dir / "abc"), "abc");
    EXPECT_THROW(toolkit::copy_with_sha512((dir / "missing").string(), (dir / "c2").string(), 0600),
                 frame::KolvraneError);
    // A missing source must not leave an empty target behind.
    EXPECT_FALSE(fs::exists(dir / "c2"));

    EXPECT_TRUE(toolkit::digest_equals("ABCdef01", "abcDEF01"));
    // Digests of different length are unequal, even when one is the beginning of the other.
    EXPECT_FALSE(toolkit::digest_equals("abcdef01", "abcdef0"));
    EXPECT_FALSE(toolkit::digest_equals("abcdef01", "abcdef02"));
}

} // namespace

// Downloads that break on the way: the partial file in the cache, the request for the rest,
// answers that do not continue it, retries within one call and the digest at the end.
#include "control/panel.h"
#include "control_fixture.h"
#include "toolkit/download.h"
#include "toolkit/partial_download.h"

#include <algorithm>
#include <mutex>
#include <random>

using namespace controltest;
using std::chrono::milliseconds;
using vornsim::VornSimulator;

namespace {

// The fixed seed gives the same bytes in every run, and another seed gives other content of the
// same length.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen() & 0xff);
    return out;
}

// The toolkit computes digests of files, so the content takes a detour through a temporary one.
std::string sha512_of(const std::string& content) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "f", content);
    return toolkit::file_sha512((dir / "f").string());
}

// 204800 bytes, of which kHalf is 102400: a download broken there resumes at exactly 50 percent.
constexpr size_t kSize = 200 * 1024;
constexpr size_t kHalf = kSize / 2;

// Runs downloads against the simulator with a cache folder of its own. Each test starts with no
// faults, entity tags as validator and five attempts, and changes these as needed.
class ResumeTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        sim->clear_faults();
        sim->set_file_validator(VornSimulator::Validator::ETag);
        retries(5);
    }
    void TearDown() override {
        // The policy set by retries() holds a lambda that captures this fixture, so the default
        // one must be back before the fixture is destroyed.
        toolkit::set_download_retry_policy({});
        sim->clear_faults();
        ControlTest::TearDown();
    }
    // Retries without waiting; the pauses asked for are noted.
    void retries(int attempts) {
        // The number of attempts includes the first try, so five attempts ask for four pauses at
        // most.
        toolkit::DownloadRetryPolicy policy;
        policy.attempts = attempts;
        policy.pause = [this](milliseconds pause) {
            std::lock_guard lock(m_mutex);
            pauses.push_back(pause);
        };
        toolkit::set_download_retry_policy(policy);
    }

    // `url` is what the client fetches, `path` the part from "/software/" on, by which the
    // simulator is told of faults and asked for its requests.
    struct Served {
        std::string url, path, digest;
    };
    // `content` offered at its own URL (by `version`).
    Served serve(const std::string& version, const std::string& content) {
        // Each version has its own URL but the same file name, pkg.bin. The partial file in the
        // cache therefore has one fixed name for all of them, and only its record tells which
        // download it belongs to.
        const Json record = offer("panel-kestra16", version, file(version + "/pkg.bin", content));
        const std::string url = record["url"];
        return {url, url.substr(url.find("/software/")), record["hash_sha512"]};
    }
    // An empty digest stands for the one the service states; tests pass another to make the
    // expectation differ. Without a progress list the reports are dropped.
    std::string fetch(const Served& s, std::vector<int>* progress = nullptr, const std::string& digest = "") {
        return toolkit::download_file_cached(
            s.url, [progress](int p) { progress ? progress->push_back(p) : void(); }, cache.str(),
            digest.empty() ? s.digest : digest, 30);
    }
    // Adds up the bodies of all requests for the path, so bytes fetched a second time show up as a
    // larger total.
    std::uint64_t bytes_sent(const std::string& path) {
        std::uint64_t total = 0;
        for (const auto& r : sim->requests(path))
            total += r.body_bytes;
        return total;
    }
    fs::path partial() const { return cache / "pkg.bin.partial"; }
    fs::path record() const { return cache / "pkg.bin.partial.json"; }

    testsupport::TempDir cache;
    std::vector<milliseconds> pauses;

private:
    std::mutex m_mutex;
};

TEST_F(ResumeTest, DroppedDownloadResumesWhereItBrokeAndVerifies) {
    struct Case {
        const char* name;
        VornSimulator::Validator validator;
        int attempts;       // 1: the first call fails and a later one (as after a restart) resumes
        const char* header; // sent back in If-Range
    };
    const Case cases[] = {
        {"same call, entity tag", VornSimulator::Validator::ETag, 5, "ETag"},
        {"next call, entity tag", VornSimulator::Validator::ETag, 1, "ETag"},
        {"next call, modification time", VornSimulator::Validator::LastModified, 1, "Last-Modified"},
        {"next call, no validator", VornSimulator::Validator::None, 1, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pauses.clear();
        sim->set_file_validator(c.validator);
        retries(c.attempts);
        const std::string content = random_bytes(kSize, ++n);
        const Served s = serve("1.0." + std::to_string(n), content);
        // The break happens once: the next request for this path is served to its end without
        // clearing the fault.
        sim->drop_file_after(s.path, kHalf);

        std::vector<int> progress;
        if (c.attempts == 1) {
            EXPECT_THROW(fetch(s, &progress), toolkit::DownloadError);
            ASSERT_EQ(fs::file_size(partial()), kHalf); // kept for the next call
            const Json kept = Json::parse(testsupport::read_file(record()));
            EXPECT_EQ(kept["url"], s.url);
            EXPECT_EQ(kept["bytes"], kHalf);
            // Clears the first call's reports, so the checks below see the progress of the
            // resuming call alone.
            progress.clear();
            retries(5);
        }
        const std::string path = fetch(s, &progress);
        EXPECT_EQ(toolkit::file_sha512(path), s.digest);
        EXPECT_FALSE(fs::exists(partial()));
        EXPECT_FALSE(fs::exists(record()));

        const auto requests = sim->requests(s.path);
        // Both ways take two requests: a plain one, then one for "bytes=102400-", answered with
        // 206.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].header("Range"), "");
        EXPECT_EQ(requests[1].header("Range"), "bytes=" + std::to_string(kHalf) + "-");
        EXPECT_EQ(requests[1].status, 206);
        // Checks only whether If-Range is sent. Without a validator there is nothing to put into
        // it, yet the rest is still requested, and the digest has to catch a changed file.
        EXPECT_EQ(requests[1].header("If-Range").empty(), std::string(c.header).empty());
        EXPECT_EQ(bytes_sent(s.path), kSize); // nothing fetched twice
        // Breaking off and resuming inside one call costs one pause of 1000 ms. With a single
        // attempt per call there is no retry and so no pause.
        EXPECT_EQ(pauses, c.attempts == 1 ? std::vector<milliseconds>{}
                                          : std::vector<milliseconds>{milliseconds(1000)});
        // A resumed call starts at the resumed percentage and never goes back.
        ASSERT_FALSE(progress.empty());
        if (c.attempts == 1) {
            EXPECT_EQ(progress.front(), 50);
        }
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), 100);
        // The next case uses the same file name, so the finished file must not stay in the cache.
        fs::remove(path);
    }
}

TEST_F(ResumeTest, AnswersThatDoNotContinueThePartialFileStartOver) {
    enum class Change { IgnoreRanges, FileChanged, OtherDigest, OtherUrl, PartialComplete };
    struct Case {
        const char* name;
        Change change;
        bool range_asked;  // the second call asks for the rest
        size_t bytes_sent; // by the server in both calls
    };
    // Starting over costs the lost half plus the whole file, 102400 + 204800 = 307200 bytes. In
    // the last case no first download took place, so only the whole file is sent.
    const Case cases[] = {
        {"server ignores ranges", Change::IgnoreRanges, true, kHalf + kSize},
        {"file changed on the server", Change::FileChanged, true, kHalf + kSize},
        {"another digest expected", Change::OtherDigest, false, kHalf + kSize},
        {"another URL", Change::OtherUrl, false, kHalf + kSize},
        {"partial file already whole", Change::PartialComplete, true, kSize},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one file name in the cache, so leftovers would be taken for this case's
        // partial file.
        fs::remove_all(cache.path());
        retries(1);
        const std::string old_content = random_bytes(kSize, 100 + ++n);
        // Old and new content have the same length, so the size cannot give the change away.
        const std::string new_content = random_bytes(kSize, 200 + n);
        const Served s = serve("2.0." + std::to_string(n), old_content);
        const std::string new_digest = sha512_of(new_content);
        // A file changed on the server: the service already states the new file's digest while
        // the old bytes are still served.
        const std::string first_digest = c.change == Change::FileChanged ? new_digest : s.digest;
        if (c.change == Change::PartialComplete) {
            // As left by a process that ended between the last byte and the rename.
            testsupport::write_file(partial(), old_content);
            // The record states 0 bytes although the file is whole; the next call must still ask
            // for a range and end with a valid file.
            testsupport::write_file(
                record(), Json{{"url", s.url}, {"sha512", s.digest}, {"bytes", 0}, {"validator", ""}}.dump());
        } else {
            sim->drop_file_after(s.path, kHalf);
            EXPECT_THROW(fetch(s, nullptr, first_digest), toolkit::DownloadError);
            ASSERT_EQ(fs::file_size(partial()), kHalf);
        }
        Served second = s;
        std::string expected = s.digest;
        switch (c.change) {
        // The server answers with the whole file from its first byte, so the client must replace
        // the partial file and not append to it.
        case Change::IgnoreRanges:
            sim->ignore_ranges();
            break;
        // Both calls expect the same digest, so the record still fits and a range is requested;
        // the changed file must then come back whole.
        case Change::FileChanged:
            sim->change_file(s.path, new_content);
            expected = new_digest;
            break;
        // The same change on the server, but the first call expected the old digest. The record no
        // longer fits, so the client does not even ask for a range.
        case Change::OtherDigest:
            sim->change_file(s.path, new_content);
            expected = new_digest;
            break;
        case Change::OtherUrl:
            // The query makes it another URL for the client, while the simulator still counts the
            // request under the same path.
            second.url = s.url + "?mirror=2";
            break;
        case Change::PartialComplete:
            break;
        }
        // Index of the second call's first request: 1 after a broken download, 0 where the partial
        // file was planted by hand.
        const size_t before = sim->requests(s.path).size();
        const std::string path = fetch(second, nullptr, expected);
        EXPECT_EQ(toolkit::file_sha512(path), expected);
        EXPECT_FALSE(fs::exists(partial()));
        EXPECT_FALSE(fs::exists(record()));
        const auto requests = sim->requests(s.path);
        ASSERT_GT(requests.size(), before);
        EXPECT_EQ(!requests[before].header("Range").empty(), c.range_asked);
        EXPECT_EQ(requests.back().status, 200);
        EXPECT_EQ(bytes_sent(s.path), c.bytes_sent);
        // Ignoring ranges must not carry over into the next case.
        sim->clear_faults();
    }
}

TEST_F(ResumeTest, TamperedPartialFileFailsTheDigestAndTheNextAttemptStartsClean) {
    retries(1);
    const fs::path source = files / "3.0.0" / "pkg.zip";
    // The content is random so that the archive stays about as large as its input and can break in
    // the middle.
    write_zip(source, {{"blob", random_bytes(kSize, 300)}});
    const std::uint64_t size = fs::file_size(source), half = size / 2;
    control::Panel panel("kestra16");
    panel.load_description(offer("panel-kestra16", "3.0.0", source));
    const std::string path = "/software/panel/kestra16/3.0.0/pkg.zip";
    const fs::path kept = fs::path(panel.cache_folder()) / "pkg.zip.partial";
    sim->drop_file_after(path, half);

    EXPECT_FALSE(panel.download(ui));
    ASSERT_EQ(fs::file_size(kept), half);
    std::string bytes = testsupport::read_file(kept);
    // Flips one bit and keeps the length, so the download resumes as usual and only the digest
    // over the whole file can notice.
    bytes[10] = static_cast<char>(bytes[10] ^ 1);
    testsupport::write_file(kept, bytes);

    ui.progress.clear();
    EXPECT_FALSE(panel.download(ui));
    EXPECT_EQ(ui.labels.back(), "FAIL: Download file is CORRUPT!");
    // Integer division as in the progress report: a size of 101 with half 50 would give 49, not
    // 50.
    EXPECT_EQ(ui.progress.front(), static_cast<int>(100 * half / size)); // resumed, not from 0
    EXPECT_EQ(sim->requests(path).back().header("Range"), "bytes=" + std::to_string(half) + "-");
    EXPECT_TRUE(fs::is_empty(panel.cache_folder())); // neither the file nor a partial one stays

    ASSERT_TRUE(panel.download(ui)) << ui.labels.back();
    EXPECT_EQ(sim->requests(path).back().header("Range"), "");
    // The broken request, the resumed one that failed the digest, and the clean one.
    EXPECT_EQ(sim->count(path), 3);
}

TEST_F(ResumeTest, TransientFailuresAreRetriedWithGrowingPauses) {
    struct Case {
        const char* name;
        int failures;
        int status;
        bool succeeds;
        std::vector<milliseconds> pauses;
    };
    // Each pause is twice the one before. Server errors use up all five attempts with four pauses,
    // while 404 and 403 end the download after one request.
    const Case cases[] = {
        {"two server errors", 2, 503, true, {milliseconds(1000), milliseconds(2000)}},
        {"server errors throughout",
         5,
         500,
         false,
         {milliseconds(1000), milliseconds(2000), milliseconds(4000), milliseconds(8000)}},
        {"not found is final", 1, 404, false, {}},
        {"forbidden is final", 1, 403, false, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pauses.clear();
        const std::string content = random_bytes(5000, 400 + ++n);
        const Served s = serve("4.0." + std::to_string(n), content);
        sim->fail_next(c.failures, c.status, s.path);
        if (c.succeeds)
            EXPECT_EQ(toolkit::file_sha512(fetch(s)), s.digest);
        else
            EXPECT_THROW(fetch(s), toolkit::DownloadError);
        // Two failures and a success make 3 requests; five failures make 5, the limit set in
        // SetUp; one final failure makes 1.
        EXPECT_EQ(sim->count(s.path), c.succeeds ? c.failures + 1 : std::min(c.failures, 5));
        EXPECT_EQ(pauses, c.pauses);
        sim->clear_faults();
    }
}

TEST(PartialDownloads, OldAndExcessPartialFilesAreRemovedAtStart) {
    testsupport::TempDir root;
    const auto now = fs::file_time_type::clock::now();
    struct Entry {
        const char* name;
        int age_days;
        size_t size;
        bool stays;
    };
    // Limit 1000 bytes: the newest fit, the oldest beyond the limit go, and so does anything
    // older than 30 days whatever its size.
    const Entry entries[] = {
        {"a/new.zip", 0, 400, true},    {"b/recent.zip", 2, 500, true},  {"a/older.zip", 5, 300, false},
        {"b/stale.zip", 31, 10, false}, {"a/oldest.zip", 40, 10, false},
    };
    for (const auto& e : entries) {
        const fs::path p = root / (std::string(e.name) + ".partial");
        testsupport::write_file(p, std::string(e.size, 'x'));
        testsupport::write_file(p.string() + ".json", "{}");
        // Set after writing, since writing would bring the time back to the present.
        fs::last_write_time(p, now - std::chrono::hours(24 * e.age_days));
    }
    testsupport::write_file(root / "a/orphan.zip.partial.json", "{}");
    testsupport::write_file(root / "a/done.zip", std::string(5000, 'd')); // finished downloads stay

    // Counts partial files, not their records: the orphaned record is removed as well but leaves
    // the result at 3. The finished file of 5000 bytes does not count towards the limit, and a
    // missing folder is no error.
    EXPECT_EQ(toolkit::prune_partial_downloads({root / "a", root / "b", root / "missing"},
                                               std::chrono::hours(24 * 30), 1000),
              3);
    for (const auto& e : entries) {
        const fs::path p = root / (std::string(e.name) + ".partial");
        EXPECT_EQ(fs::exists(p), e.stays) << e.name;
        EXPECT_EQ(fs::exists(p.string() + ".json"), e.stays) << e.name;
    }
    EXPECT_FALSE(fs::exists(root / "a/orphan.zip.partial.json"));
    EXPECT_TRUE(fs::exists(root / "a/done.zip"));
}

} // namespace

// The installation history: its bound, records of the wrong shape in a planted file, appends
// from two threads and from another program, and the Launcher's own installation settled by the next run.
#include "support/temp_dir.h"
#include "support/wait.h"
#include "sw_bundle/install_history.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using namespace sw_bundle;
using Json = nlohmann::ordered_json;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// The fields are filled by position, so a field moved or added in InstallRecord shifts the values
// here. Tests tell records apart by the slug, and a result outside the accepted ones, such as
// "maybe", makes a record that the history refuses.
InstallRecord record(const std::string& slug, const std::string& result = kResultSuccess) {
    return {"2026-03-01T10:15:00Z", "panel", slug, "1.0.0", "1.1.0", "2100000000015", result, "", 2.5};
}

// The order of the input is kept, so for InstallHistory::records() the newest slug comes first.
std::vector<std::string> slugs(const std::vector<InstallRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r.slug);
    return out;
}

class InstallHistoryTest : public ::testing::Test {
protected:
    // Every test has a file of its own: the store of a path stays open for the whole program.
    std::string path() const { return (dir / "install_history.json").string(); }
    // Writes the file directly, past any open store, and so stands for another program's save or
    // for damaged data.
    void plant(const Json& records) {
        write_file(dir / "install_history.json", Json{{"records", records}}.dump());
    }
    // Reads what is on disk, not what a store holds in memory; a file that is not valid JSON
    // throws and fails the test.
    Json saved() const { return Json::parse(read_file(dir / "install_history.json")); }

    testsupport::TempDir dir;
};

TEST_F(InstallHistoryTest, KeepsTheNewestRecordsAndSavesAfterEachAppend) {
    Json planted = Json::array();
    // Fills the file exactly to its bound, oldest first, so that each of the two appends has to
    // push one out: c0, then c1, which leaves c2 as the oldest.
    for (std::size_t k = 0; k < InstallHistory::kKept; ++k)
        planted.push_back(record("c" + std::to_string(k)).to_json());
    plant(planted);
    InstallHistory history(path());
    history.append(record("new1"));
    history.append(record("new2", kResultFailed));

    const auto records = history.records();
    ASSERT_EQ(records.size(), InstallHistory::kKept);
    // records() lists the newest first, the reverse of the order in the file.
    EXPECT_EQ(records[0].slug, "new2");
    EXPECT_EQ(records[0].result, kResultFailed);
    EXPECT_EQ(records[1].slug, "new1");
    EXPECT_EQ(records.back().slug, "c2") << "the two oldest are gone";
    // On disk as well, oldest first, each in full.
    const Json list = saved()["records"];
    ASSERT_EQ(list.size(), InstallHistory::kKept);
    EXPECT_EQ(list.front()["slug"], "c2");
    EXPECT_EQ(list.back(), record("new2", kResultFailed).to_json());
    // No temporary file may remain beside the history once append has returned.
    EXPECT_FALSE(std::filesystem::exists(path() + ".tmp"));
}

TEST_F(InstallHistoryTest, RecordsAnotherProgramAppendedMeanwhileAreKeptAndShown) {
    InstallHistory history(path());
    history.append(record("window1"));
    // The command-line tool, a process of its own, appends to the same file.
    plant(Json::array({record("window1").to_json(), record("cli1").to_json()}));
    // cli1 shows up without any append in this process, so records() has to look at the file again
    // and not only at its own copy.
    EXPECT_EQ(slugs(history.records()), (std::vector<std::string>{"cli1", "window1"}));
    history.append(record("window2"));
    EXPECT_EQ(slugs(history.records()), (std::vector<std::string>{"window2", "cli1", "window1"}));
    // On disk the order is window1, cli1, window2: an append adds to what the file holds now and
    // does not write back an older copy.
    ASSERT_EQ(saved()["records"].size(), 3u);
    EXPECT_EQ(saved()["records"][1]["slug"], "cli1");
    // A file emptied or broken behind its back does not lose what this process wrote.
    write_file(dir / "install_history.json", "{broken");
    // The file can't be parsed at this point, so the append has to build on the records this
    // process last knew; all four are expected afterwards.
    history.append(record("window3"));
    EXPECT_EQ(slugs(history.records()), (std::vector<std::string>{"window3", "window2", "cli1", "window1"}));
}

TEST_F(InstallHistoryTest, RecordsOfTheWrongShapeAreSkippedWithAWarning) {
    const Json good = record("good").to_json();
    // Changes one field of a sound record. Assigning to a key that exists keeps its place, which
    // matters because ordered_json compares objects in key order.
    auto with = [&](const char* key, Json value) {
        Json r = good;
        r[key] = std::move(value);
        return r;
    };
    Json missing = good;
    missing.erase("version_before");
    // Nine entries that are each wrong in one way stand between two sound ones, so a reader that
    // stops at the first bad entry would miss "also good".
    const Json planted = Json::array({
        good,
        "a text",
        Json::array({1, 2}),
        missing,
        with("duration", "2.5"),
        with("duration", -1),
        with("device", 2100000000015),
        with("result", "maybe"),
        with("time", "yesterday"),
        with("error", nullptr),
        with("slug", "also good"),
    });
    plant(planted);
    // The capture has to exist before the history is opened and read, or the warning would go by
    // unseen.
    testsupport::LogCapture log;
    InstallHistory history(path());
    EXPECT_EQ(slugs(history.records()), (std::vector<std::string>{"also good", "good"}));
    EXPECT_TRUE(log.contains("record(s) of the wrong shape skipped")) << log.text();

    // The next save keeps only what is sound.
    history.append(record("third"));
    // The append drops the nine bad entries from the file too and leaves the sound ones unchanged
    // and in their order.
    EXPECT_EQ(saved()["records"], Json::array({good, with("slug", "also good"), record("third").to_json()}));
}

TEST_F(InstallHistoryTest, AFileThatHoldsNoListReadsAsEmpty) {
    // Three ways to hold no list: an object under "records", bytes that are not JSON, and a text
    // under "records".
    for (const std::string& content :
         {std::string(R"({"records": {"a": 1}})"), std::string("\x01\x02garbage"),
          std::string(R"({"records": "none"})")}) {
        testsupport::TempDir own;
        const auto file = own / "install_history.json";
        write_file(file, content);
        InstallHistory history(file.string());
        EXPECT_TRUE(history.records().empty()) << content;
        // An unreadable file must not block later saves: the append starts a new list with this
        // one record.
        history.append(record("after"));
        EXPECT_EQ(slugs(history.records()), std::vector<std::string>{"after"}) << content;
    }
}

// Appends check the stored records once per opened store and the new record every time: a
// record of the wrong shape is never stored, and a store opened again is checked again.
TEST_F(InstallHistoryTest, AppendsCheckTheNewRecordAndAReopenedStoreAgain) {
    const Json bad = record("bad", "maybe").to_json();
    plant(Json::array({bad, record("old").to_json()}));
    {
        InstallHistory history(path());
        history.append(record("first"));
        testsupport::LogCapture log;
        // The refused record is only logged; append does not throw, and the next append works as
        // usual.
        history.append(record("wrong", "maybe"));
        EXPECT_TRUE(log.contains("a record of the wrong shape is not stored")) << log.text();
        history.append(record("second"));
        EXPECT_EQ(saved()["records"], Json::array({record("old").to_json(), record("first").to_json(),
                                                   record("second").to_json()}));
    }
    // The end of the block destroys the history object but not the store, which stays open for its
    // path. Without this close, the next InstallHistory would get the store already checked, and
    // the bad record planted below would not be looked at.
    frame::PersistentStorageManager::instance().close_storage(path());
    plant(Json::array({record("old").to_json(), bad}));
    InstallHistory reopened(path());
    reopened.append(record("third"));
    EXPECT_EQ(saved()["records"], Json::array({record("old").to_json(), record("third").to_json()}));
}

TEST_F(InstallHistoryTest, AppendsFromTwoThreadsLoseNone) {
    InstallHistory history(path());
    // Two threads write 120 records in total, which must fit within kKept; with a smaller bound
    // the oldest would be dropped and the sets below would differ.
    constexpr int kEach = 60;
    auto run = [&](const std::string& prefix) {
        // Each thread has an object of its own on the same path, so appends must be kept apart
        // across objects, not just within one.
        InstallHistory mine(path());
        for (int k = 0; k < kEach; ++k)
            mine.append(record(prefix + std::to_string(k)));
    };
    std::thread a(run, "a"), b(run, "b");
    a.join();
    b.join();
    // How the two threads interleave is not fixed, so the contents are compared as sets.
    std::set<std::string> expected, got;
    for (int k = 0; k < kEach; ++k) {
        expected.insert("a" + std::to_string(k));
        expected.insert("b" + std::to_string(k));
    }
    for (const auto& r : history.records())
        got.insert(r.slug);
    EXPECT_EQ(got, expected);
    std::set<std::string> on_disk;
    // The parsed file needs a name: before C++23, a loop directly over saved()["records"] would
    // refer into a temporary that is already destroyed.
    const Json disk = saved();
    for (const auto& r : disk["records"])
        on_disk.insert(r["slug"].get<std::string>());
    EXPECT_EQ(on_disk, expected);
    // Each thread's records stay in its order.
    std::vector<std::string> a_order;
    // records() gives the newest first, so inserting at the front turns the order round and a0
    // ends up at index 0.
    for (const auto& s : slugs(history.records()))
        if (s[0] == 'a')
            a_order.insert(a_order.begin(), s);
    for (int k = 0; k < kEach; ++k)
        EXPECT_EQ(a_order[static_cast<std::size_t>(k)], "a" + std::to_string(k));
}

TEST_F(InstallHistoryTest, AnInstallationThatReplacedTheProcessIsSettledByTheNextRun) {
    struct Case {
        std::string running;
        std::string result;
        std::string error;
    };
    // The running version decides: 3.2.0 equals version_after and counts as success, while 3.1.0
    // means the old version came back and is recorded as a failure that names it.
    const std::vector<Case> cases = {
        {"3.2.0", kResultSuccess, ""},
        {"3.1.0", kResultFailed, "Version 3.1.0 runs after the installation"},
    };
    for (const auto& c : cases) {
        testsupport::TempDir own;
        const std::string file = (own / "install_history.json").string();
        InstallRecord attempt{
            utc_now_iso(), "kolvranelauncher", "kolvranelauncher", "3.1.0", "3.2.0", "", "", "", 0};
        // The result is still empty because the attempt can't know its own outcome; a second
        // object on the same path plays the next run.
        InstallHistory(file).set_pending(attempt);
        InstallHistory next(file);
        // A pending attempt is kept apart from the records until it is settled.
        EXPECT_TRUE(next.records().empty());
        next.settle_pending(c.running);
        const auto records = next.records();
        ASSERT_EQ(records.size(), 1u) << c.running;
        EXPECT_EQ(records[0].result, c.result);
        EXPECT_EQ(records[0].error, c.error);
        EXPECT_EQ(records[0].version_before, "3.1.0");
        EXPECT_EQ(records[0].version_after, "3.2.0");
        next.settle_pending(c.running);
        EXPECT_EQ(next.records().size(), 1u) << "settled once";
    }
}

} // namespace

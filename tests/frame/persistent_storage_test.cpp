/*
 * Exercises persistent key-value stores on real files in a temporary folder, checking saved bytes,
 * file modes, loaded values and log lines. Some tests go through the process-wide manager, which
 * shares one storage per file and has to be told to close it; the others build a PersistentDict
 * directly and call sync themselves. Loading and saving problems are mostly seen through the log,
 * a false result from sync or an empty store. The later tests plant links or FIFOs where a store
 * reads and writes, or fork a child that saves until it is killed, and then judge what is left on
 * disk.
 */
#include "frame/log.h"
#include "frame/persistent_storage.h"
#include "support/file_modes.h"
#include "support/sanitizer.h"
#include "support/settings_fixture.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace frame;
using Json = nlohmann::ordered_json;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

class StorageTest : public ::testing::Test {
protected:
    // The log has to be open before a test makes its first storage, because the checks look for
    // lines written while a file is being opened and loaded.
    void SetUp() override {
        m_log = testsupport::test_path("log.txt");
        KolvraneLogger::open(m_log.string());
    }
    // Reads the whole log afresh on each call, so a check sees what was logged up to that moment.
    // A line from an earlier step of the same test matches too, which is why most searches include
    // the file's full path.
    std::string log() const { return read_file(m_log); }
    std::string file(const std::string& name) const { return (m_dir / name).string(); }
    testsupport::FreshSettings m_settings;
    testsupport::TempDir m_dir;
    fs::path m_log;
};

} // namespace

TEST_F(StorageTest, OneStoragePerFileWhateverPathModeAndFormat) {
    auto& manager = PersistentStorageManager::instance();
    auto first = manager.get_storage(file("same.JSON"), StorageMode::CREATE, StorageFormat::JSON);
    // The working directory belongs to the whole process, so it is changed for one call only and
    // put back before anything is checked.
    const auto cwd = fs::current_path();
    fs::current_path(m_dir.path());
    // The folder "sub" is never created, so this path has to be reduced to the same file without
    // "sub" existing.
    auto second = manager.get_storage("./sub/../same.JSON", StorageMode::NEW, StorageFormat::CSV);
    fs::current_path(cwd);
    EXPECT_EQ(first, second);
    // The first opening decides: asking again with NEW and CSV changes neither the format nor the
    // mode.
    EXPECT_EQ(second->format(), StorageFormat::JSON);
    EXPECT_EQ(second->flag(), StorageMode::CREATE);
    EXPECT_NE(log().find("] File " + file("same.JSON") + " doesn't exist but we are in 'create' mode.\n"),
              std::string::npos);
    EXPECT_NE(log().find("] New storage opened in: " + file("same.JSON") + "\n"), std::string::npos);

    first->set("k", 1);
    first->close(); // saved, then handed back
    EXPECT_NE(log().find("] Storage closed: " + file("same.JSON") + "\n"), std::string::npos);
    auto reopened = manager.get_storage(file("same.JSON"));
    // Closing took the storage out of the manager, so the same path now gives a different object,
    // and the 1 it returns can only have come from the file.
    EXPECT_NE(reopened, first);
    EXPECT_EQ(reopened->get("k"), 1);
    // The manager outlives the test, so the storage is closed before the temporary folder goes
    // away.
    manager.close_storage(file("same.JSON"));
}

TEST_F(StorageTest, JsonFormIsExactAndSharedWithEveryone) {
    PersistentDict store(file("persistence.JSON"), StorageMode::CREATE, StorageFormat::JSON);
    store.set("zeta", Json::object({{"name", "Grüße"}, {"autorun", false}}));
    store.set("alpha", Json::array({1, 2.5}));
    store.set("empty", Json::object());
    ASSERT_TRUE(store.sync());
    EXPECT_EQ(
        read_file(store.filename()),
        "{\n    \"zeta\": {\n        \"name\": \"Gr\\u00fc\\u00dfe\",\n        \"autorun\": false\n    },\n"
        "    \"alpha\": [\n        1,\n        2.5\n    ],\n    \"empty\": {}\n}");
    // Creating a file with 0666 under a umask of 022 would give 0644, so this also shows that the
    // umask doesn't narrow the mode of a shared store.
    EXPECT_EQ(fs::status(store.filename()).permissions() & fs::perms::all, fs::perms(0666));
    EXPECT_FALSE(fs::exists(store.filename() + ".tmp"));
}

TEST_F(StorageTest, LoadingRecognisesEveryFormWhateverTheStorageSaves) {
    Json map = {{"token", Json::binary({0, 1, 255})}, {"n", 3}, {"nested", {{"a", nullptr}}}};
    {
        PersistentDict binary(file("vorn"), StorageMode::CREATE, StorageFormat::BINARY);
        // The callback gets the live map by reference, so one assignment replaces the whole
        // content.
        binary.update([&](Json& m) { m = map; });
        ASSERT_TRUE(binary.sync());
    }
    PersistentDict reread(file("vorn"), StorageMode::CREATE, StorageFormat::BINARY);
    EXPECT_EQ(reread.items(), map);

    // Binary content under a JSON name and format: the load goes by the content, and the next save
    // turns the file into JSON.
    write_file(file("b.JSON"), read_file(file("vorn")));
    PersistentDict as_json(file("b.JSON"), StorageMode::CREATE, StorageFormat::JSON);
    EXPECT_EQ(as_json.get("n"), 3);
    as_json.remove("token"); // JSON cannot hold byte strings
    ASSERT_TRUE(as_json.sync());
    // The first byte is enough to tell the forms apart: a CBOR map with the two remaining entries
    // would start with 0xa2.
    EXPECT_EQ(read_file(file("b.JSON")).front(), '{');

    // A file of zero bytes counts as an empty store, not as a broken one, so no complaint about
    // the format may be logged.
    write_file(file("empty.JSON"), "");
    PersistentDict empty(file("empty.JSON"), StorageMode::CREATE, StorageFormat::JSON);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(log().find("Unknown persistence file format"), std::string::npos);

    PersistentDict csv(file("c.CSV"), StorageMode::CREATE, StorageFormat::CSV);
    csv.set("plain", "x");
    csv.set("with,comma", "say \"hi\"\nthere");
    csv.set("flag", true);
    ASSERT_TRUE(csv.sync());
    // Rows end in CRLF. Only a field with a comma, quote or line break is quoted, and quotes
    // inside it are doubled, so say "hi" becomes say ""hi"".
    EXPECT_EQ(read_file(file("c.CSV")),
              "plain,x\r\n\"with,comma\",\"say \"\"hi\"\"\nthere\"\r\nflag,True\r\n");
    PersistentDict csv_again(file("c.CSV"), StorageMode::READ_ONLY, StorageFormat::CSV);
    EXPECT_EQ(csv_again.get("with,comma"), "say \"hi\"\nthere");
    // CSV keeps no types: the boolean was written as True and comes back as that string.
    EXPECT_EQ(csv_again.get("flag"), "True");
}

TEST_F(StorageTest, BadFilesKeepWhatCouldBeReadAndAreLogged) {
    write_file(file("bad.CSV"), "a,1\r\nb,2\r\nc,3,4\r\nd,5\r\n");
    PersistentDict csv(file("bad.CSV"), StorageMode::CREATE, StorageFormat::CSV);
    // Reading stops at the third row, which has three fields instead of two. Rows a and b are kept
    // as strings, while d is lost although its own row is well formed.
    EXPECT_EQ(csv.items(), (Json{{"a", "1"}, {"b", "2"}}));
    EXPECT_NE(log().find("] Unknown persistence file format " + file("bad.CSV") + "\n"), std::string::npos);

    // None of the forms can take this: 0x9f opens a CBOR array that is never ended, it can't begin
    // JSON text, and the CSV quote never closes.
    write_file(file("garbage"), std::string("\x9f\x01\x02,\"unterminated", 16));
    PersistentDict garbage(file("garbage"), StorageMode::CREATE, StorageFormat::JSON);
    EXPECT_EQ(garbage.size(), 0u);

    // Nesting far deeper than any store: refused in both forms, never a stack overflow; a
    // modest depth still reads.
    const int deep = 200000;
    // Each 0x81 opens a CBOR array of one element and the zero byte is the innermost value, so the
    // data is well formed and depth is the only reason to refuse it.
    write_file(file("deep.BINARY"), "\xa1\x61k" + std::string(deep, '\x81') + std::string(1, '\0'));
    PersistentDict deep_binary(file("deep.BINARY"), StorageMode::CREATE, StorageFormat::BINARY);
    EXPECT_FALSE(deep_binary.contains("k"));
    // A CBOR tag wraps the item after it, so a long run of tags nests just as deeply without a
    // single array or map.
    write_file(file("tags.BINARY"), "\xa1\x61k" + std::string(deep, '\xc8') + std::string(1, '\0'));
    PersistentDict tags(file("tags.BINARY"), StorageMode::CREATE, StorageFormat::BINARY);
    EXPECT_FALSE(tags.contains("k"));
    // Indefinite-length strings whose chunks claim to be indefinite again (CBOR forbids it).
    write_file(file("chunks.BINARY"), "\xa1\x61k" + std::string(deep, '\x5f') + std::string(1, '\0'));
    PersistentDict chunks(file("chunks.BINARY"), StorageMode::CREATE, StorageFormat::BINARY);
    EXPECT_FALSE(chunks.contains("k"));
    // The literal is split after \x62 because a and b are hex digits and would otherwise become
    // part of the escape. This is the valid counterpart to the case above: the chunks "ab" and "c"
    // are joined into "abc", and an array of open length is closed by its end byte.
    write_file(file("chunk.BINARY"), std::string("\xa2\x61k\x7f\x62"
                                                 "ab\x61\x63\xff\x61n\x9f\x01\xa0\xff",
                                                 16));
    PersistentDict chunk(file("chunk.BINARY"), StorageMode::CREATE, StorageFormat::BINARY);
    EXPECT_EQ(chunk.items(), (Json{{"k", "abc"}, {"n", Json::array({1, Json::object()})}}));
    write_file(file("deep.JSON"), "{\"k\":" + std::string(deep, '[') + std::string(deep, ']') + "}");
    PersistentDict deep_text(file("deep.JSON"), StorageMode::CREATE, StorageFormat::JSON);
    EXPECT_FALSE(deep_text.contains("k"));
    write_file(file("nested.JSON"), "{\"k\":" + std::string(20, '[') + std::string(20, ']') + "}");
    PersistentDict nested(file("nested.JSON"), StorageMode::CREATE, StorageFormat::JSON);
    EXPECT_TRUE(nested.contains("k"));

    // A read-only storage on a missing file accepts changes in memory, and its sync reports
    // success without creating anything.
    PersistentDict missing(file("missing"), StorageMode::READ_ONLY, StorageFormat::JSON);
    EXPECT_NE(log().find("] File " + file("missing") + " doesn't exist.\n"), std::string::npos);
    missing.set("x", 1);
    EXPECT_TRUE(missing.sync());
    EXPECT_FALSE(fs::exists(file("missing")));
}

// The data folder is shared with every local user, and an elevated instance saves there too.
TEST_F(StorageTest, PlantedLinksAreNeverWrittenThroughOrChanged) {
    for (const auto format : {StorageFormat::JSON, StorageFormat::BINARY, StorageFormat::CSV}) {
        SCOPED_TRACE(format_name(format));
        // The format is part of the name because create_symlink throws when the path already
        // exists, and the links of an earlier pass have been replaced by a real store.
        const std::string name = file(std::string("linked.") + format_name(format));
        const std::string victim = file("victim"), other = file("other");
        write_file(victim, "keep");
        write_file(other, "keep too");
        // A mode other than the 0666 a shared store gets, so a permission change made through the
        // link would show.
        fs::permissions(other, fs::perms(0600));
        // Two traps: opening the temporary name through its link would overwrite victim, and
        // writing to or changing the mode of the store's own name through its link would hit
        // other.
        fs::create_symlink(victim, name + ".tmp");
        fs::create_symlink(other, name);
        PersistentDict store(name, StorageMode::CREATE, format);
        store.set("a", "1");
        ASSERT_TRUE(store.sync());
        EXPECT_EQ(read_file(victim), "keep");
        EXPECT_EQ(read_file(other), "keep too");
        EXPECT_EQ(fs::status(other).permissions() & fs::perms::all, fs::perms(0600));
        // The save has to put a regular file in the link's place instead of following it.
        EXPECT_FALSE(fs::is_symlink(name));
        EXPECT_EQ(fs::status(name).permissions() & fs::perms::all, fs::perms(0666));
        PersistentDict again(name, StorageMode::READ_ONLY, format);
        EXPECT_EQ(again.get("a"), Json("1"));
        fs::remove(victim);
        fs::remove(other);
    }
}

// A link to a file only an elevated instance may read, a FIFO, a huge file: none is read (nor
// waited on); the storage starts empty, says why, and its save replaces what was planted.
TEST_F(StorageTest, PlantedLinksFifosAndHugeFilesAreNeitherReadNorWaitedOn) {
    // The test's own user may read this file and it holds valid JSON, so a store that followed the
    // link would have one entry. An empty store shows that the link itself is refused.
    write_file(file("secret"), "{\"token\": \"root only\"}");
    fs::permissions(file("secret"), fs::perms(0600));
    // Valid JSON that is 9 bytes over the limit: kMaxStoreBytes letters plus 7 characters before
    // and 2 after them.
    write_file(file("huge.JSON"), "{\"k\": \"" + std::string(PersistentDict::kMaxStoreBytes, 'x') + "\"}");
    const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
        {"link", [&](const std::string& path) { fs::create_symlink(file("secret"), path); }},
        {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
        {"huge", [&](const std::string& path) { fs::rename(file("huge.JSON"), path); }},
        {"folder", [](const std::string& path) { fs::create_directory(path); }},
    };
    for (const auto& [kind, plant] : cases) {
        SCOPED_TRACE(kind);
        // For the huge case this is the path the big file already has, so its rename is onto
        // itself and changes nothing.
        const std::string name = file(kind + ".JSON");
        plant(name);
        // An old reader of a FIFO waits for a writer for good: one comes after a deadline, so a
        // failing run ends.
        std::atomic<bool> loaded{false};
        // Opening the write end releases a reader stuck in open, and closing it gives that reader
        // end of file. O_NONBLOCK makes the open fail at once when no reader is there, so this
        // thread can't get stuck itself.
        std::thread rescue([&] {
            testsupport::wait_until([&] { return loaded.load(); }, 5.0);
            if (!loaded && fs::is_fifo(name))
                ::close(::open(name.c_str(), O_WRONLY | O_NONBLOCK));
        });
        auto store = std::make_unique<PersistentDict>(name, StorageMode::CREATE, StorageFormat::JSON);
        // Set only once the constructor has returned. The join follows because the thread uses
        // loaded and name by reference, and both end with this pass of the loop.
        loaded = true;
        rescue.join();
        EXPECT_EQ(store->size(), 0u);
        EXPECT_NE(log().find("] Storage file " + name + " is not read ("), std::string::npos);
        // A file can't be renamed over a folder, so only the refusal to read is checked for this
        // case.
        if (kind == "folder")
            continue;
        store->set("a", "1");
        ASSERT_TRUE(store->sync());
        // symlink_status doesn't follow links, so a link left in place would be reported as a link
        // and not as the file it points to.
        EXPECT_EQ(fs::symlink_status(name).type(), fs::file_type::regular);
        EXPECT_EQ(read_file(name).find("root only"), std::string::npos);
        EXPECT_EQ(PersistentDict(name, StorageMode::READ_ONLY, StorageFormat::JSON).get("a"), Json("1"));
    }
    EXPECT_EQ(read_file(file("secret")), "{\"token\": \"root only\"}");
}

TEST_F(StorageTest, FailedSaveKeepsTheOldFileAndRemovesTheTemporary) {
    PersistentDict store(file("keep.JSON"), StorageMode::CREATE, StorageFormat::JSON);
    store.set("a", 1);
    ASSERT_TRUE(store.sync());
    const std::string before = read_file(file("keep.JSON"));
    // JSON has no byte strings, so the save fails while the text is being made, and the file from
    // the first sync must stay as it was.
    store.set("bytes", Json::binary({1, 2}));
    EXPECT_FALSE(store.sync());
    EXPECT_EQ(read_file(file("keep.JSON")), before);
    EXPECT_FALSE(fs::exists(file("keep.JSON.tmp")));
    EXPECT_NE(log().find("Object of type bytes is not JSON serializable"), std::string::npos);
    EXPECT_NE(log().find("] Exception occurred while storing persistence: "), std::string::npos);

    // A save doesn't create missing parent folders; it returns false.
    PersistentDict nowhere(file("no/such/folder/x.JSON"), StorageMode::NEW, StorageFormat::JSON);
    EXPECT_FALSE(nowhere.sync());
}

TEST_F(StorageTest, AutosaveRunsWhenTheIntervalHasPassed) {
    auto& manager = PersistentStorageManager::instance();
    // The manager's writer thread reads the clock too.
    std::atomic<double> now{1000.0};
    // The lambda refers to a local variable, so the manager must be given another clock before
    // this test returns.
    manager.set_clock([&] { return now.load(); });
    auto store = manager.get_storage(file("auto.JSON"));
    store->set("v", 1);
    // The clock reads 1059.9, still short of the interval, so the round writes nothing. The next
    // step takes it to 1060.2, which is 60.2 seconds after the start, and the save happens.
    now = now + 59.9;
    manager.autosave_round();
    EXPECT_FALSE(fs::exists(file("auto.JSON")));
    now = now + 0.3;
    manager.autosave_round();
    EXPECT_EQ(read_file(file("auto.JSON")), "{\n    \"v\": 1\n}");
    manager.close_storage(file("auto.JSON"));
    // Puts back a real clock in seconds. The checks above are EXPECT, which carries on after a
    // failure, so a failed check doesn't skip this.
    manager.set_clock([] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    });
}

TEST_F(StorageTest, ASaveAskedForSoonIsWrittenByTheWriterWithoutTheCallerWaiting) {
    auto& manager = PersistentStorageManager::instance();
    auto store = manager.get_storage(file("soon.JSON"));
    store->set("v", 1);
    manager.save_soon(store);
    manager.save_soon(store); // asked twice, saved once or twice: either way the newest map
    EXPECT_TRUE(
        testsupport::wait_until([&] { return read_file(file("soon.JSON")) == "{\n    \"v\": 1\n}"; }));
    // A second change after the first save is done shows that a storage can be queued again, not
    // just once.
    store->set("v", 2);
    manager.save_soon(store);
    EXPECT_TRUE(
        testsupport::wait_until([&] { return read_file(file("soon.JSON")) == "{\n    \"v\": 2\n}"; }));
    manager.close_storage(file("soon.JSON"));
}

TEST_F(StorageTest, SavesNeverSeeAHalfChangedMap) {
    PersistentDict store(file("busy.JSON"), StorageMode::CREATE, StorageFormat::JSON);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            // The remainder limits each thread to 50 keys, 200 in all, so the map soon stops
            // growing while its values keep changing during the saves.
            for (int k = 0; !stop; ++k)
                store.set("w" + std::to_string(t) + "_" + std::to_string(k % 50), k);
        });
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(store.sync());
        EXPECT_NO_THROW(Json::parse(read_file(file("busy.JSON"))));
    }
    stop = true;
    for (auto& w : writers)
        w.join();
    // Sizes can be compared only now: with the writers joined, nothing can add a key between this
    // save and the count.
    ASSERT_TRUE(store.sync());
    EXPECT_EQ(Json::parse(read_file(file("busy.JSON"))).size(), store.size());
}

TEST_F(StorageTest, KilledSaverLeavesTheOldOrTheNewFile) {
    const std::string path = file("crash.JSON");
    {
        // The block ends this store before the fork, so the child begins from the file and not
        // from a store it shares with the parent.
        PersistentDict store(path, StorageMode::CREATE, StorageFormat::JSON);
        store.set("generation", 0);
        ASSERT_TRUE(store.sync());
    }
    pid_t child = ::fork();
    if (child == 0) {
        // The loop below has no exit, so the child never gets to the parent's checks; only the
        // kill ends it.
        PersistentDict store(path, StorageMode::CREATE, StorageFormat::JSON);
        // The padding does two jobs: it makes each save long enough to be interrupted, and its
        // presence in the file tells the parent that at least one of the child's saves has
        // completed.
        store.set("padding", std::string(200000, 'p'));
        for (int k = 1;; ++k) {
            store.set("generation", k);
            store.sync();
        }
    }
    // Let the child get well into saving, then kill it mid-way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline &&
           read_file(path).find("\"padding\"") == std::string::npos)
        std::this_thread::yield();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Half-written JSON would throw here and fail the test.
    Json saved = Json::parse(read_file(path));
    EXPECT_TRUE(saved.contains("generation"));
    PersistentDict survivor(path, StorageMode::CREATE, StorageFormat::JSON);
    EXPECT_EQ(survivor.items(), saved);
}

// Saves killed at random moments, many times in every form: the file always loads and holds
// the last completed save or the one under way, each whole.
TEST_F(StorageTest, RandomKillsNeverLeaveATornStore) {
    constexpr int kRounds = testsupport::kSanitized ? 40 : 350;
    // The fixed seed repeats the same delays in each run, though where a kill lands still depends
    // on scheduling.
    std::mt19937 random(20261215);
    for (const auto& [name, format] :
         {std::pair{"kill.JSON", StorageFormat::JSON}, std::pair{"kill.BINARY", StorageFormat::BINARY},
          std::pair{"kill.CSV", StorageFormat::CSV}}) {
        SCOPED_TRACE(name);
        const std::string path = file(name);
        // Each generation's padding is its own letter, so a file mixing two saves shows.
        const auto padding = [](long generation) { return std::string(30000, char('a' + generation % 26)); };
        {
            PersistentDict store(path, StorageMode::CREATE, format);
            // Stored as text because CSV gives back strings, so the same checks serve all three
            // forms.
            store.set("generation", "0");
            store.set("padding", padding(0));
            ASSERT_TRUE(store.sync());
        }
        long completed = 0;
        for (int round = 0; round < kRounds; ++round) {
            int reports[2];
            ASSERT_EQ(::pipe(reports), 0);
            pid_t child = ::fork();
            if (child == 0) {
                ::close(reports[0]);
                // The child carries on from the file the previous kill left, and numbers its saves
                // from completed + 1.
                PersistentDict store(path, StorageMode::CREATE, format);
                for (long k = completed + 1;; ++k) {
                    store.set("generation", std::to_string(k));
                    store.set("padding", padding(k));
                    // _exit leaves at once, without running destructors or test code that belongs
                    // to the parent.
                    if (!store.sync())
                        ::_exit(1);
                    // Sent only after sync has returned, so each number in the pipe stands for a
                    // finished save.
                    if (::write(reports[1], &k, sizeof k) != sizeof k)
                        ::_exit(2);
                }
            }
            ::close(reports[1]);
            long first = 0;
            ASSERT_EQ(::read(reports[0], &first, sizeof first), ssize_t(sizeof first)); // saving for sure
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));    // the random moment
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            // Reads the reports still in the pipe; the last one wins. The loop ends because both
            // write ends are closed by now, the parent's own and the dead child's.
            for (long k; ::read(reports[0], &k, sizeof k) == ssize_t(sizeof k);)
                completed = k;
            // If nothing came after the first report, completed still holds the previous round's
            // number. With 7 before and a first report of 8, this gives 8.
            completed = std::max(completed, first);
            ::close(reports[0]);

            PersistentDict loaded(path, StorageMode::READ_ONLY, format);
            const Json items = loaded.items();
            ASSERT_TRUE(items.contains("generation") && items["generation"].is_string()) << items.dump();
            const long generation = std::stol(items["generation"].get<std::string>());
            // The kill can fall after the new file is in place but before its report is sent, so
            // with 8 completed the file may hold 8 or 9.
            ASSERT_TRUE(generation == completed || generation == completed + 1)
                << generation << " after " << completed << " completed saves";
            // Generation 27 must have 30000 times the letter b, since 27 % 26 is 1; a single
            // letter from another save fails the comparison.
            ASSERT_EQ(items["padding"], padding(generation));
            // Continues from what the file really holds, so the next child doesn't use a number
            // twice.
            completed = generation;
        }
    }
}

TEST_F(StorageTest, OwnerOnlyStoreIsPrivateAndAnotherUsersOneIsLeftAlone) {
    testsupport::ScopedFileMask mask; // as the Launcher runs
    const std::string path = file("vorn");
    // A temporary file planted as a link to a file others can read is never written through.
    write_file(file("leak"), "");
    fs::create_symlink(file("leak"), path + ".tmp");
    {
        PersistentDict store(path, StorageMode::CREATE, StorageFormat::BINARY, FileAccess::OwnerOnly);
        store.set("token", "secret");
        ASSERT_TRUE(store.sync());
    }
    EXPECT_EQ(testsupport::mode_of(path), 0600u);
    EXPECT_EQ(read_file(file("leak")), "");
    // Asks about the name itself without following it, so a leftover link would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
    const std::string saved = read_file(path);

    // Another user cannot read it: that user's process starts empty and never saves over it.
    if (::geteuid() != 0)
        fs::permissions(path, fs::perms::none); // unreadable for its owner too
    pid_t child = ::fork();
    if (child == 0) {
        // Root can read any file whatever its mode, so the child gives up root first. The group
        // has to go before the user, because after setuid it would no longer have the right to
        // change it.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        PersistentDict other(path, StorageMode::CREATE, StorageFormat::BINARY, FileAccess::OwnerOnly);
        if (other.usable() || other.size() != 0)
            ::_exit(1);
        // sync returns true for an unusable store although nothing is written, so the proof that
        // the file was spared is the comparison at the end. Exit codes: 1 means the store was
        // readable, 2 that sync failed, 3 that root couldn't be given up.
        other.set("token", "theirs");
        ::_exit(other.sync() ? 0 : 2);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Makes the file readable again for the comparison, as its mode may have been cleared above.
    fs::permissions(path, fs::perms(0600));
    EXPECT_EQ(read_file(path), saved);
}

#include "frame/log.h"
#include "frame/threads.h"
#include "platform/raw_file.h"
#include "support/settings_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using frame::KolvraneLogger;
using testsupport::read_file;

namespace {

// Takes local time, as the log prints it. The -1 lets mktime work out daylight saving, and the
// microseconds are added afterwards because time_t holds whole seconds here.
std::chrono::system_clock::time_point local(int y, int mo, int d, int h, int mi, int s, int micros) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

// A log file of its own for one test, with the console mirror captured.
class LogFile : public ::testing::Test {
protected:
    // The console is redirected before the file is opened, so whatever opening reports is captured
    // too.
    void SetUp() override {
        m_console = std::tmpfile();
        KolvraneLogger::set_console(m_console);
        ASSERT_TRUE(KolvraneLogger::open(path()));
    }
    void TearDown() override {
        // The logger must let go of the stream before it is closed, or a later record would be
        // written to a dead FILE.
        KolvraneLogger::set_console(nullptr);
        std::fclose(m_console);
    }
    std::string path() const { return (m_dir / "logs/test.txt").string(); }
    // Returns everything mirrored so far. The flush makes pending output readable, and reading on
    // to the end of the file leaves the stream ready for further records.
    std::string console() {
        std::fflush(m_console);
        std::rewind(m_console);
        std::string out;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, m_console)) > 0;)
            out.append(buf, n);
        return out;
    }
    testsupport::FreshSettings m_settings;
    testsupport::TempDir m_dir;
    std::FILE* m_console = nullptr;
};

} // namespace

TEST(LogRecord, FormatCutsMicrosecondsToMilliseconds) {
    auto when = local(2021, 3, 5, 9, 7, 45, 12999);
    // 12,999 microseconds print as 012; rounding would have given 013.
    EXPECT_EQ(KolvraneLogger::format_record(3, when, "boom"), "[E 05.03.2021 09:07:45.012] boom");
    EXPECT_EQ(KolvraneLogger::format_record(0, when, ""), "[I 05.03.2021 09:07:45.012] ");
    EXPECT_EQ(frame::join_text("text", 5, 2.5, true, std::string("x")), "text 5 2.5 True x");
    EXPECT_EQ(frame::join_text(), "");
}

TEST(LogTrim, KeepsFromTheFirstLineBreakAfterTheMiddle) {
    // 999,990 bytes of file plus a 20-byte record: the middle is byte 500,005.
    std::string data(999'990 + 20, 'x');
    data[500'004] = '\n'; // before the middle: ignored
    data[500'010] = '\n';
    data[700'000] = '\n';
    auto kept = KolvraneLogger::trimmed(data);
    // The line break itself is kept as the first byte, so 1,000,010 - 500,010 = 500,000 bytes
    // remain.
    EXPECT_EQ(kept.size(), data.size() - 500'010);
    EXPECT_EQ(kept.front(), '\n');

    std::string no_break(1'000'001, 'y');
    no_break[10] = '\n';
    // The break at byte 10 lies before the middle and none follows, so the cut falls on the middle
    // itself: 1,000,001 / 2 = 500,000 bytes go and 500,001 stay.
    EXPECT_EQ(KolvraneLogger::trimmed(no_break).size(), 1'000'001 - 500'000);
}

TEST_F(LogFile, LevelsAndMasterSwitch) {
    // Debug ranks above info in this scale, so level 1 drops info and lets debug through.
    m_settings->set("LOGLEVEL", 1);
    frame::i("info");
    frame::d("debug");
    frame::w("warn");
    frame::e("error", 42);
    // With DEBUG off even an error is dropped, from the file and the console alike.
    m_settings->set("DEBUG", false);
    frame::e("silenced");
    std::string text = read_file(path());
    EXPECT_EQ(text.find("info"), std::string::npos);
    EXPECT_NE(text.find("] debug\n"), std::string::npos);
    EXPECT_NE(text.find("[W "), std::string::npos);
    EXPECT_NE(text.find("] error 42\n"), std::string::npos);
    EXPECT_EQ(text.find("silenced"), std::string::npos);
    EXPECT_EQ(console(), text);
}

TEST_F(LogFile, FileOverTheCapIsTrimmedAfterTheWrite) {
    // 999,990 bytes of 99-byte lines, then one record.
    std::string lines;
    while (lines.size() + 99 <= 999'990)
        lines += std::string(98, 'a') + '\n';
    // 10,100 full lines make 999,900 bytes. The last line fills the other 90, so the file starts
    // just below the cap and the next record crosses it.
    lines += std::string(999'990 - lines.size() - 1, 'b') + '\n';
    ASSERT_EQ(lines.size(), 999'990u);
    testsupport::write_file(path(), lines);
    ASSERT_TRUE(KolvraneLogger::open(path()));
    frame::i("the record that crosses the cap");
    std::string text = read_file(path());
    // The search starts before the final line break, so it finds the one that ends the previous
    // line; the last record begins right after it.
    const std::string record = text.substr(text.rfind('\n', text.size() - 2) + 1);
    EXPECT_TRUE(record.ends_with("] the record that crosses the cap\n"));
    const std::string full = lines + record;
    ASSERT_GT(full.size(), 1'000'000u);
    // The record's timestamp is not known in advance, so the expected text is rebuilt from the
    // record found in the file and trimmed by the same rule.
    EXPECT_EQ(text, full.substr(full.find('\n', full.size() / 2)));
    EXPECT_EQ(text.front(), '\n');
    // The next record goes to the end of the kept part.
    frame::i("next");
    EXPECT_TRUE(read_file(path()).ends_with("] next\n"));
}

TEST_F(LogFile, AHugeFileAtTheLogPathIsCutToItsEndWithoutBeingReadWhole) {
    // 8 MB of 99-byte lines: far past the cap.
    std::string lines;
    while (lines.size() < 8'000'000)
        lines += std::string(98, 'a') + '\n';
    testsupport::write_file(path(), lines);
    ASSERT_TRUE(KolvraneLogger::open(path()));
    frame::i("after the huge file");
    const std::string text = read_file(path());
    EXPECT_LE(text.size(), static_cast<std::size_t>(KolvraneLogger::max_size / 2 + 100));
    EXPECT_EQ(text.front(), '\n');
    EXPECT_TRUE(text.ends_with("] after the huge file\n"));
}

// The two processes of an elevated hand-over write the same file: each record lands after the
// other's, and a trim by one leaves no hole in what the other writes next.
TEST_F(LogFile, AnotherProcessWritingAndTrimmingTheFileIsRespected) {
    frame::i("first of ours");
    // A second handle on the same file plays the other process, with its own idea of the file
    // position.
    platform::RawFile other;
    ASSERT_TRUE(other.open_rw(path()));
    ASSERT_TRUE(other.write("theirs\n"));
    frame::i("second of ours");
    std::string text = read_file(path());
    EXPECT_NE(text.find("] first of ours\ntheirs\n["), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("] second of ours\n")) << text;

    ASSERT_TRUE(other.replace_contents("\ntrimmed by them\n"));
    frame::i("third of ours");
    text = read_file(path());
    // Zero bytes would appear if the logger went on writing at its old offset after the file had
    // become shorter.
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_TRUE(text.starts_with("\ntrimmed by them\n[")) << text;
    EXPECT_TRUE(text.ends_with("] third of ours\n")) << text;
}

TEST_F(LogFile, UnwritableFolderAndClosedFileFallBackToConsole) {
    testsupport::write_file(m_dir / "blocker", "a file where a folder should be");
    // A regular file stands where a folder is needed, so the path cannot be created.
    EXPECT_FALSE(KolvraneLogger::open((m_dir / "blocker/logs/x.txt").string()));
    frame::e("console only");
    EXPECT_NE(console().find("] console only\n"), std::string::npos);

    ASSERT_TRUE(KolvraneLogger::open(path()));
    frame::i("in file");
    // Closing writes its own record to the file first. Later records still reach the console.
    KolvraneLogger::close();
    frame::i("after close");
    std::string text = read_file(path());
    EXPECT_NE(text.find("] Closing log file: " + path() + "\n"), std::string::npos);
    EXPECT_EQ(text.find("after close"), std::string::npos);
    EXPECT_NE(console().find("] after close\n"), std::string::npos);
}

TEST_F(LogFile, ALinkPlantedAsTheLogFileIsNotWrittenThrough) {
    const auto victim = m_dir / "victim";
    testsupport::write_file(victim, "keep");
    // The logs folder already exists because SetUp opened a file in it.
    const auto link = m_dir / "logs/linked.txt";
    fs::create_symlink(victim, link);
    EXPECT_FALSE(KolvraneLogger::open(link.string()));
    frame::e("not into the link");
    EXPECT_EQ(read_file(victim.string()), "keep");
    EXPECT_NE(console().find("] not into the link\n"), std::string::npos);
}

TEST_F(LogFile, AFifoPlantedAsTheLogFileIsLeftAloneAndNeverWaitedOn) {
    const auto fifo = m_dir / "logs/fifo.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    // Taken, the records would fill the pipe and then wait for a reader for good (a few stay
    // below what the pipe holds, so that a failing run ends).
    EXPECT_FALSE(KolvraneLogger::open(fifo.string()));
    for (int k = 0; k < 10; ++k)
        frame::e("not into the fifo", std::string(100, 'x'));
    EXPECT_NE(console().find("] not into the fifo"), std::string::npos);
}

TEST_F(LogFile, ThreadsNeverInterleaveInsideARecord) {
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t)
        pool.emplace_back([t] {
            for (int k = 0; k < 500; ++k)
                frame::d("thread", t, "record", k, std::string(40, 'z'));
        });
    for (auto& th : pool)
        th.join();
    std::string text = read_file(path());
    size_t lines = 0;
    // Each record ends in 40 z characters, so a line cut or mixed by another thread would fail the
    // comparison. Four threads with 500 records each give 2,000 lines.
    for (size_t at = 0, next; (next = text.find('\n', at)) != std::string::npos; at = next + 1, ++lines)
        EXPECT_TRUE(text.compare(next - 40, 40, std::string(40, 'z')) == 0);
    EXPECT_EQ(lines, 2000u);
}

// The level settings are read once and kept: a change, made on any thread, or new settings
// altogether must still be honoured by every thread's next record.
TEST_F(LogFile, LevelChangesReachThreadsThatLoggedBefore) {
    frame::i("before");
    std::thread other([] { frame::i("other before"); });
    other.join();
    m_settings->set("LOGLEVEL", 1);
    frame::i("dropped here");
    std::thread([] { frame::i("dropped there"); }).join();
    testsupport::FreshSettings fresh;
    ASSERT_TRUE(KolvraneLogger::open(path()));
    frame::i("after new settings");
    const std::string text = read_file(path());
    EXPECT_NE(text.find("] other before\n"), std::string::npos);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("] after new settings\n"), std::string::npos);
}

// Records written while another thread trims are neither lost nor cut: from its first record
// that the trim kept, every thread's records follow without a gap.
TEST_F(LogFile, RecordsWrittenDuringATrimAreKeptWhole) {
    testsupport::write_file(path(), std::string(999'000, 'a') + '\n');
    ASSERT_TRUE(KolvraneLogger::open(path()));
    constexpr int kThreads = 4, kRecords = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t)
        pool.emplace_back([t] {
            for (int k = 0; k < kRecords; ++k)
                frame::d("thread", t, "record", k, std::string(40, 'z'));
        });
    for (auto& th : pool)
        th.join();
    const std::string text = read_file(path());
    EXPECT_EQ(text.find('\0'), std::string::npos);
    std::vector<int> last(kThreads, -1);
    for (size_t at = 0, next; (next = text.find('\n', at)) != std::string::npos; at = next + 1) {
        const std::string line = text.substr(at, next - at);
        int t = -1, k = -1;
        const auto mark = line.find("] thread ");
        if (mark == std::string::npos)
            continue;
        ASSERT_EQ(std::sscanf(line.c_str() + mark, "] thread %d record %d", &t, &k), 2) << line;
        ASSERT_TRUE(line.ends_with(std::string(40, 'z'))) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        if (last[t] >= 0) {
            EXPECT_EQ(k, last[t] + 1) << "thread " << t;
        }
        last[t] = k;
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(last[t], kRecords - 1) << "thread " << t;
}

// Our records are counted rather than measured each time; a file that another process carried
// past the cap is still cut once our own records have added a little (64 KiB) more.
TEST_F(LogFile, AFileGrownPastTheCapByAnotherProcessIsCutSoon) {
    frame::i("first of ours");
    platform::RawFile other;
    ASSERT_TRUE(other.open_rw(path()));
    ASSERT_TRUE(other.write(std::string(1'100'000, 'b') + '\n'));
    for (int k = 0; k < 1000; ++k)
        frame::i("ours", k, std::string(60, 'c'));
    const std::string text = read_file(path());
    EXPECT_LE(text.size(), static_cast<std::size_t>(KolvraneLogger::max_size));
    EXPECT_TRUE(text.ends_with("] ours 999 " + std::string(60, 'c') + "\n"));
}

TEST(LogDeathTest, KeyboardInterruptWritesOneErrorAndExitsWithZero) {
    const std::string file = testsupport::test_path("interrupt.txt").string();
    // The logger is started and opened inside the child, and the parent reads the file once the
    // child has gone. The pause loop keeps the child alive until the interrupt ends it, since
    // returning from the statement would fail the test.
    EXPECT_EXIT(
        {
            KolvraneLogger::start();
            KolvraneLogger::open(file);
            ::kill(::getpid(), SIGINT);
            for (;;)
                ::pause();
        },
        testing::ExitedWithCode(0), "");
    std::string text = read_file(file);
    EXPECT_NE(text.find("[E "), std::string::npos);
    EXPECT_NE(text.find("KeyboardInterrupt"), std::string::npos);
}

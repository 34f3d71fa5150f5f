// The log viewer against a log folder of planted files: what it shows, how it follows a
// growing file, search marks, and the archive that Save and the support upload send.
#include "frame/log.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/kit/seams.h"
#include "launcher/log_export.h"
#include "launcher/logs_panel.h"
#include "support/devsim_fixture.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"
#include "toolkit/archive.h"
#include "vorn/vorn_client.h"
#include "vorn_simulator.h"

#include "launcher/gui_support.h"

#include <QListWidget>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using launcher::LogsPanel;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps "\n" at one byte on any platform, so file sizes match the offsets the tests
// work with. The stream closes on return, so the bytes are in the file before the caller refreshes
// the viewer.
void append_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text;
}

// Counting starts at 0, so a count of 300 ends with number 299. The last line also ends in a
// newline, which lets later appends start on a line of their own.
std::string numbered_lines(const std::string& prefix, int count) {
    std::string lines;
    for (int k = 0; k < count; ++k)
        lines += prefix + std::to_string(k) + "\n";
    return lines;
}

// Plants two files the viewer should list and one it should ignore. SetUp does not build the
// panel, so a test can rewrite a file first. text() and shows() dereference the panel, so
// make_panel() has to run before them.
class LogsPanelTest : public ::testing::Test {
protected:
    void SetUp() override {
        guitest::gui_app();
        write_file(logs / "kolvranelauncher.txt", "launcher before\n");
        write_file(logs / "managerserver.txt", "server before\n");
        write_file(logs / "notes.log", "not a log of ours\n");
    }
    std::string path(const std::string& name) const { return (logs / name).string(); }
    /// A viewer that hides what the files held "at start-up" (now).
    LogsPanel* make_panel() {
        // The offsets are taken at the moment of the call and keyed by full path. With the planted
        // launcher file the entry is 16, the length of "launcher before\n", so only bytes from 16
        // on count as this session. Content planted after this call would show as new.
        LogsPanel::HideMap sizes;
        for (const char* name : {"kolvranelauncher.txt", "managerserver.txt"})
            sizes[path(name)] = fs::file_size(logs / name);
        panel.reset(new LogsPanel(nullptr, logs.str(), sizes));
        return panel.get();
    }
    QString text() const { return panel->right()->toPlainText(); }
    // Polls instead of comparing once, because the viewer picks up file changes on its own timer.
    // The whole text has to match, so stale lines left in the pane fail the test as surely as
    // missing ones.
    bool shows(const QString& expected) {
        return guitest::wait_for([&] { return text() == expected; }, 5);
    }

    // Members are destroyed in reverse order: the panel goes first, then the folder it reads, then
    // the settings. Moving panel above logs would leave a live viewer on a deleted folder.
    testsupport::FreshSettings settings;
    testsupport::TempDir logs;
    std::unique_ptr<LogsPanel> panel;
};

TEST(LogText, BytesBecomeText) {
    // Carriage returns vanish, even without a newline after them, and newlines stay. A tab becomes
    // a visible \t. Other control bytes and bytes from 0x7f up become \xNN one at a time, so the
    // two UTF-8 bytes of an accented letter give two escapes. The control-byte case passes its
    // length because a plain literal would end at the leading zero byte.
    const struct {
        std::string bytes;
        QString text;
    } cases[] = {
        {"plain text ~!", "plain text ~!"},
        {"one\r\ntwo\n", "one\ntwo\n"},
        {"a\tb", "a\\tb"},
        {std::string("\x00\x01\x1b\x7f", 4), "\\x00\\x01\\x1b\\x7f"},
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\xff\r", "\\xff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(launcher::log_bytes_to_text(c.bytes.data(), c.bytes.size()), c.text) << c.bytes;
}

TEST_F(LogsPanelTest, FileListLastSessionAndClear) {
    make_panel();
    QStringList names;
    for (int k = 0; k < panel->left()->count(); ++k)
        names << panel->left()->item(k)->text();
    // Sorted so that the order of the list is not part of the check. The absence of notes.log is.
    names.sort();
    EXPECT_EQ(names, QStringList({"kolvranelauncher.txt", "managerserver.txt"}));

    panel->show();
    EXPECT_EQ(panel->shown_file(), path("kolvranelauncher.txt"));
    EXPECT_TRUE(panel->last_session_cb()->isChecked());
    EXPECT_EQ(text(), ""); // nothing written since start-up

    // A click on another file shows it; what it grows by appears.
    auto items = panel->left()->findItems("managerserver.txt", Qt::MatchExactly);
    ASSERT_EQ(items.size(), 1);
    // Emits the list's signal directly, which runs the panel's handler without needing a mouse
    // position on the item.
    emit panel->left()->itemClicked(items[0]);
    EXPECT_EQ(panel->shown_file(), path("managerserver.txt"));
    append_file(logs / "managerserver.txt", "server new\n");
    EXPECT_TRUE(shows("server new\n"));

    panel->last_session_cb()->setChecked(false);
    EXPECT_TRUE(shows("server before\nserver new\n"));

    panel->clear_btn()->click();
    EXPECT_TRUE(shows(""));
    // Clearing only moves the point the view starts from. The file keeps its content, which is why
    // "server new" can come back further down.
    append_file(logs / "managerserver.txt", "after clear\n");
    EXPECT_TRUE(shows("after clear\n"));

    // Ticking it again brings back the start-up offsets, not the cleared one.
    panel->last_session_cb()->setChecked(true);
    EXPECT_TRUE(shows("server new\nafter clear\n"));
}

TEST_F(LogsPanelTest, GrowingFileIsReadByItsAppendedBytesUntilItIsTrimmed) {
    make_panel();
    panel->last_session_cb()->setChecked(false);
    panel->show();
    // Taken after show(), so the loads needed to fill the pane the first time are not counted
    // against the appends.
    const int loads = panel->full_loads();
    std::string expected = "launcher before\n";
    for (int k = 0; k < 20; ++k) {
        const std::string line = "[I 01.01.2026 10:00:00.000] line " + std::to_string(k) + "\n";
        append_file(logs / "kolvranelauncher.txt", line);
        expected += line;
        // Refreshes by hand so that the comparison right after it does not depend on when the
        // timer fires.
        panel->refresh();
        ASSERT_EQ(text(), QString::fromStdString(expected));
    }
    // Twenty appends without one full load show that the new text was added from the file's tail,
    // not by reading the file again.
    EXPECT_EQ(panel->full_loads(), loads);

    // A trim that left the file larger than before still shows the file as it is now.
    const std::string trimmed = "\n" + std::string(expected.size() + 100, 'z') + "\n";
    // The new content is 102 bytes longer than the old: 100 extra letters and two newlines. Size
    // alone would make it look like an append, so the viewer has to notice that the earlier bytes
    // changed.
    write_file(logs / "kolvranelauncher.txt", trimmed);
    panel->refresh();
    EXPECT_EQ(text(), QString::fromStdString(trimmed));
    EXPECT_EQ(panel->full_loads(), loads + 1);
    // ...and a trim that shrank it.
    write_file(logs / "kolvranelauncher.txt", "short\n");
    panel->refresh();
    EXPECT_EQ(text(), "short\n");
}

TEST_F(LogsPanelTest, SessionStaysShownWhenTheLogIsTrimmed) {
    const std::string before = numbered_lines("[I 01.01.2026 09:00:00.000] earlier session ", 200);
    write_file(logs / "kolvranelauncher.txt", before);
    make_panel();
    panel->show();
    append_file(logs / "kolvranelauncher.txt", "this session 1\n");
    // Waiting here makes sure the viewer has read this line before the file is rewritten below.
    EXPECT_TRUE(shows("this session 1\n"));

    // The log keeps its newer half, then goes on.
    const std::string whole = before + "this session 1\n";
    const std::string kept = whole.substr(whole.find('\n', whole.size() / 2));
    write_file(logs / "kolvranelauncher.txt", kept);
    // No refresh comes between the rewrite and this append, so the viewer may meet the trim and
    // the new line in a single reading.
    append_file(logs / "kolvranelauncher.txt", "this session 2\n");
    EXPECT_TRUE(shows("this session 1\nthis session 2\n"));
    // The start-up mark moved along: ticking "Last Session" again shows the same.
    panel->last_session_cb()->setChecked(false);
    EXPECT_TRUE(shows(QString::fromStdString(kept + "this session 2\n")));
    panel->last_session_cb()->setChecked(true);
    EXPECT_TRUE(shows("this session 1\nthis session 2\n"));
}

TEST_F(LogsPanelTest, FollowsTheEndUntilScrolledUp) {
    write_file(logs / "kolvranelauncher.txt", numbered_lines("line ", 300));
    make_panel();
    panel->last_session_cb()->setChecked(false);
    panel->resize(800, 500);
    panel->show();
    QScrollBar* bar = panel->right()->verticalScrollBar();
    // The scroll range is known only once the text is laid out. It must be well above 10, or the
    // later jump to 10 would not count as leaving the end.
    ASSERT_TRUE(guitest::wait_for([&] { return bar->maximum() > 20; }));

    append_file(logs / "kolvranelauncher.txt", "more\nmore\nmore\n");
    panel->refresh();
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(panel->scroll_to_bottom());

    bar->setValue(10); // the user scrolls up
    EXPECT_FALSE(panel->scroll_to_bottom());
    append_file(logs / "kolvranelauncher.txt", "even more\n");
    panel->refresh();
    EXPECT_TRUE(text().endsWith("even more\n"));
    // The text grew but the view stayed put. New lines must not pull away a user who is reading
    // further up.
    EXPECT_EQ(bar->value(), 10);

    // Returning to the end by hand is enough to switch following on again.
    bar->setValue(bar->maximum());
    EXPECT_TRUE(panel->scroll_to_bottom());
}

// The marked ranges of every line of the pane, as (line, start, length).
std::vector<std::tuple<int, int, int>> marks(LogsPanel& panel) {
    std::vector<std::tuple<int, int, int>> out;
    // Highlighting laid over a line is held in the layout of its block, not in the document's
    // text, so it is read from there. Start positions count from the beginning of the line, and
    // only white on black is taken as a search mark.
    for (QTextBlock b = panel.right()->document()->begin(); b.isValid(); b = b.next())
        for (const auto& f : b.layout()->formats())
            if (f.format.background().color() == Qt::black && f.format.foreground().color() == Qt::white)
                out.emplace_back(b.blockNumber(), f.start, f.length);
    return out;
}

TEST_F(LogsPanelTest, SearchMarksEveryNonEmptyMatchAndEndsOnEmptyMatches) {
    // The empty middle line gives patterns such as "o*" and "^" a place where they can match only
    // with zero length. A search that did not step past such a match would never finish.
    write_file(logs / "kolvranelauncher.txt", "foo boo\n\nxoo\n");
    make_panel();
    panel->last_session_cb()->setChecked(false);
    panel->show();
    using M = std::vector<std::tuple<int, int, int>>;
    const struct {
        QString pattern;
        M expected;
    } cases[] = {
        {"o+", {{0, 1, 2}, {0, 5, 2}, {2, 1, 2}}},
        {"o*", {{0, 1, 2}, {0, 5, 2}, {2, 1, 2}}}, // empty matches between them mark nothing
        {"x*", {{2, 0, 1}}},
        {"^", {}},
        {"$", {}},
        {"[", {}}, // invalid: no marks
        {"", {}},
    };
    for (const auto& c : cases) {
        panel->search_box()->setText(c.pattern);
        panel->refresh(); // the change asks for a reload, which the timer would do
        // The cases share one panel, so a pattern that marks nothing also has to remove the marks
        // of the one before: "^" must clear the "x" that "x*" marked.
        EXPECT_EQ(marks(*panel), c.expected) << c.pattern.toStdString();
    }
}

TEST_F(LogsPanelTest, ContextMenuSearchesTheSelection) {
    write_file(logs / "kolvranelauncher.txt", "alpha beta\n");
    make_panel();
    panel->last_session_cb()->setChecked(false);
    panel->show();
    auto search_entry = [](QMenu& menu) -> QAction* {
        for (QAction* a : menu.actions())
            if (a->text().startsWith("Search"))
                return a;
        return nullptr;
    };
    // The test takes ownership of the menu that context_menu() returns, here and below.
    std::unique_ptr<QMenu> plain(panel->context_menu());
    EXPECT_EQ(search_entry(*plain), nullptr); // nothing selected

    QTextCursor cursor = panel->right()->textCursor();
    // "beta" fills positions 6 to 10 of "alpha beta", the end being exclusive. Keeping the anchor
    // at 6 turns the second move into a selection.
    cursor.setPosition(6);
    cursor.setPosition(10, QTextCursor::KeepAnchor);
    panel->right()->setTextCursor(cursor);
    std::unique_ptr<QMenu> menu(panel->context_menu());
    QAction* found = search_entry(*menu);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->text(), "Search \"beta\"");
    found->trigger();
    EXPECT_EQ(panel->search_box()->text(), "beta");
}

// ---------------------------------------------------------------- archives and secrets

struct Secrets {
    std::string password = "Hunter2-pass!";
    std::string access = "acc3ss-T0ken-91f2";
    std::string refresh = "r3fresh-T0ken-77ab";
    std::string client_id = "launcher-client";
    std::string client_secret = "Qg8e5IZFAlK2CGgmDwDEJl1nQCXAM4ou";
    std::string token_key = "71a95964c93ea63c0f1fb38eeca7b39cc0ffc72b";
    // The client id is not listed by itself, only inside the Base64 pair of id and secret that a
    // Basic header carries. That pair must stay last, because SetUp takes it with back().
    std::vector<std::string> all() const {
        return {
            password,  access,
            refresh,   client_secret,
            token_key, QByteArray::fromStdString(client_id + ":" + client_secret).toBase64().toStdString()};
    }
};

class LogArchiveTest : public LogsPanelTest {
protected:
    // Puts the same secrets into the two logs in different ways. The launcher's lines are masked
    // before they are written. The server's lines hold them raw as a form body, JSON, a quoted
    // header, a Basic header, a setting and bare words, one of them in upper case. Only the client
    // credentials and the token key are in the settings; the password and the two tokens are not.
    void SetUp() override {
        LogsPanelTest::SetUp();
        settings->set("VORN_CLIENT_ID", s.client_id);
        settings->set("VORN_CLIENT_SECRET", s.client_secret);
        settings->set("VORN_TOKEN_KEY", s.token_key);
        // Through the log itself, as the Launcher writes its file.
        const std::string previous = frame::KolvraneLogger::path();
        frame::KolvraneLogger::open(path("kolvranelauncher.txt"));
        frame::i("REQUEST 1 to https://127.0.0.1/o/token/ " +
                 vorn::mask_secrets({{"grant_type", "password"},
                                     {"username", "ana"},
                                     {"password", s.password},
                                     {"client_secret", s.client_secret}}));
        frame::i("REQUEST 2 to https://127.0.0.1/o/revoke_token/ " +
                 vorn::mask_secrets({{"token", s.refresh}, {"client_id", s.client_id}}));
        frame::i("Logged in to the online service");
        // The logger's path is shared by the whole process, so a file that was open before is put
        // back. Later log lines then go there and not into the planted file.
        if (!previous.empty())
            frame::KolvraneLogger::open(previous);
        // Another program of the maker that is less careful about what it writes.
        append_file(
            logs / "managerserver.txt",
            "[D 01.01.2026 10:00:00.000] POST /o/token/ body grant_type=password&username=ana&password=" +
                s.password + "&client_secret=" + s.client_secret + "\n" +
                "[D 01.01.2026 10:00:00.001] answer {\"access_token\": \"" + s.access +
                "\", \"token_type\": \"Bearer\", \"refresh_token\": \"" + s.refresh + "\"}\n" +
                "[D 01.01.2026 10:00:00.002] headers {'Authorization': 'Bearer " + s.access + "'}\n" +
                "[D 01.01.2026 10:00:00.003] Authorization: Basic " + s.all().back() + "\n" +
                "[D 01.01.2026 10:00:00.004] settings VORN_TOKEN_KEY=" + s.token_key + "\n" +
                "[D 01.01.2026 10:00:00.005] key " +
                QString::fromStdString(s.token_key).toUpper().toStdString() + " secret " + s.client_secret +
                "\n" + "[I 01.01.2026 10:00:00.006] Plugged: Pellin 16\n");
    }
    /// Every entry of the ZIP archive at `zip`, by name.
    std::map<std::string, std::string> unzip(const std::string& zip) {
        // The folder lasts only for this call, so the contents are read into the map before it
        // goes.
        testsupport::TempDir out;
        toolkit::extract_archive(zip, out.str());
        std::map<std::string, std::string> entries;
        for (const auto& e : fs::recursive_directory_iterator(out.path()))
            if (e.is_regular_file())
                entries[fs::relative(e.path(), out.path()).string()] = read_file(e.path());
        return entries;
    }
    void expect_clean(const std::map<std::string, std::string>& entries) {
        // Exactly three entries also proves that notes.log was left out. A failed ASSERT leaves
        // only this helper, and the calling test goes on.
        ASSERT_EQ(entries.size(), 3u);
        ASSERT_TRUE(entries.count("kolvranelauncher.txt") && entries.count("managerserver.txt"));
        // The installation history travels with the logs.
        ASSERT_TRUE(entries.count("install_history.json"));
        EXPECT_TRUE(nlohmann::ordered_json::parse(entries.at("install_history.json"))["records"].is_array());
        for (const auto& [name, content] : entries) {
            for (const auto& secret : s.all())
                EXPECT_EQ(content.find(secret), std::string::npos) << name << " holds " << secret;
            // The server log holds the token key in upper case as well, which the exact search
            // above would miss.
            EXPECT_EQ(QString::fromStdString(content).indexOf(QString::fromStdString(s.token_key), 0,
                                                              Qt::CaseInsensitive),
                      -1);
        }
        // Everything else is kept.
        EXPECT_NE(entries.at("kolvranelauncher.txt").find("Logged in to the online service"),
                  std::string::npos);
        // The user name and the token type stand right beside masked values, so finding them shows
        // that masking does not swallow the neighbouring fields.
        EXPECT_NE(entries.at("kolvranelauncher.txt").find("\"username\":\"ana\""), std::string::npos);
        EXPECT_NE(entries.at("managerserver.txt").find("\"token_type\": \"Bearer\""), std::string::npos);
        EXPECT_NE(entries.at("managerserver.txt").find("Plugged: Pellin 16"), std::string::npos);
    }

    Secrets s;
};

TEST_F(LogArchiveTest, SavedArchiveHoldsTheLogsWithoutSecrets) {
    make_panel();
    testsupport::TempDir out;
    const std::string zip = (out / "Logs.zip").string();
    // The answer to the file dialog has to be queued before the click that asks for it.
    launcher::kit::Answers::instance().push_file(QString::fromStdString(zip));
    panel->save_btn()->click();
    ASSERT_TRUE(fs::exists(zip));
    EXPECT_EQ(toolkit::get_archive_type(zip), toolkit::ArchiveType::zip);
    expect_clean(unzip(zip));
    // Gives an empty text when no dialog is open or the newest one is not a message, so the checks
    // below fail with a readable result and do not crash.
    const auto last_message = [&] {
        auto dialogs = panel->dlgs();
        auto* message =
            dialogs.empty() ? nullptr : qobject_cast<launcher::kit::MessageDialog*>(dialogs.back());
        return message ? message->text() : QString();
    };
    // The user is told where the archive went.
    EXPECT_TRUE(last_message().contains("The logs were saved to " + QString::fromStdString(zip)))
        << last_message().toStdString();

    // A place that cannot be written: said with its cause, nothing left behind.
    const auto missing = out / "missing/Logs.zip";
    // The folder "missing" is never created, so the archive cannot be opened for writing there.
    launcher::kit::Answers::instance().push_file(QString::fromStdString(missing.string()));
    panel->save_btn()->click();
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_TRUE(last_message().startsWith("The logs could not be saved (")) << last_message().toStdString();
}

class SupportUploadTest : public LogArchiveTest, public testsupport::DevsimHarness {
protected:
    void SetUp() override {
        LogArchiveTest::SetUp();
        start_browser();
        // The simulator has to exist before the settings are filled, since the path of its CA file
        // comes from it.
        online = std::make_unique<vornsim::VornSimulator>();
        settings->set("VORN_CA_FILE", online->ca_file());
        settings->set("CP_VERSION", "3.2.0");
        settings->set("NOCV", false);
    }
    void TearDown() override { stop_all(); }
    testsupport::LogCapture log;
    std::unique_ptr<vornsim::VornSimulator> online;
    // Puts the window title before the text, so one comparison covers both the kind of message and
    // its wording.
    QString last_message() {
        auto dialogs = panel->dlgs();
        if (dialogs.empty())
            return {};
        auto* message = qobject_cast<launcher::kit::MessageDialog*>(dialogs.back());
        return message ? message->windowTitle() + ": " + message->text() : QString();
    }
};

TEST_F(SupportUploadTest, UploadCarriesTheCleanArchiveAndTheAnnouncedSerials) {
    start_sim({device_config()});
    // The device must have announced itself before the upload, because its serial is expected
    // among the fields sent.
    ASSERT_TRUE(announcement());
    make_panel();
    panel->set_browser(browser.get());
    panel->set_upload_url(online->url("/userlogs/"));
    panel->send_btn()->click();
    EXPECT_TRUE(panel->send_btn()->isEnabled());
    // Nothing waits between the click and this check, so the upload must be finished and its
    // message open by the time click() returns.
    EXPECT_EQ(last_message(), "Warning: Logs were successfully sent to Kolvrane Support.") << log.text();

    auto uploads = online->uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0]["serials"], kSerial);
    EXPECT_EQ(uploads[0]["filename"], "logs.zip");
    EXPECT_EQ(uploads[0]["content_type"], "application/zip");
    // The request must carry no credentials of the online service; an empty string here stands for
    // an absent header.
    EXPECT_EQ(online->requests("/userlogs/").at(0).header("Authorization"), "");
    testsupport::TempDir got;
    const auto& bytes = uploads[0]["archive"].get_binary();
    write_file(got / "logs.zip", std::string(bytes.begin(), bytes.end()));
    expect_clean(unzip((got / "logs.zip").string()));

    // Any answer but "ok" is a failure.
    for (const auto& [status, body] :
         std::vector<std::pair<int, std::string>>{{200, "fine"}, {503, "busy"}}) {
        // Status 200 with the body "fine" shows that the status alone does not count as success.
        // The button has to be usable again after a failure too, so the user can retry.
        online->inject(vornsim::Fault::respond(status, body, "/userlogs/"));
        panel->send_btn()->click();
        EXPECT_EQ(last_message(), "Error: Something went wrong while sending logs.") << status << body;
        EXPECT_TRUE(panel->send_btn()->isEnabled());
    }
    // No service at all.
    online->stop();
    // Here there is no answer to read at all, yet the user gets the same message as for a wrong
    // one.
    panel->send_btn()->click();
    EXPECT_EQ(last_message(), "Error: Something went wrong while sending logs.");
}

} // namespace

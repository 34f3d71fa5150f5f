/*
 * Exercises the base dialog and the message, change log, flags and console dialogs with real
 * widgets on the UI thread. Input is sent as synthetic mouse and key events, and the results are
 * read back from geometry, texts and button states. Where a result arrives through the event loop,
 * wait_for pumps events until it holds, so a plain check straight after the call would be too
 * early. The URL opener is a process-wide hook, so the test that replaces it puts the previous one
 * back.
 */
#include "gui_support.h"
#include "launcher/kit/console_dialog.h"
#include "launcher/kit/flags_dialog.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/kit/seams.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <thread>

using namespace launcher::kit;

namespace {
// Creates the application before each test body, since Qt aborts when a widget is built without
// one.
struct KitTest : ::testing::Test {
    void SetUp() override { guitest::gui_app(); }
};
} // namespace

// Fades are counted: two fades need two unfades before the cover goes. The third unfade leaves the
// count at 0 rather than -1, so the next single fade shows the cover again.
TEST_F(KitTest, FadeCountsAndTheCoverFollowsIt) {
    Dialog d("Fade");
    d.resize(300, 200);
    d.fade();
    d.fade();
    // The dialog is not shown here, so isVisible() would be false in any case; isVisibleTo tells
    // whether the cover would show along with it.
    EXPECT_TRUE(d.cover()->isVisibleTo(&d));
    EXPECT_EQ(d.cover()->geometry(), QRect(0, 0, 300, 200));
    d.unfade();
    EXPECT_TRUE(d.cover()->isVisibleTo(&d));
    d.unfade();
    EXPECT_FALSE(d.cover()->isVisibleTo(&d));
    d.unfade();
    EXPECT_EQ(d.covers_count(), 0);
    d.fade();
    EXPECT_TRUE(d.cover()->isVisibleTo(&d));
}

TEST_F(KitTest, AChildCentresOnItsParentFadesItAndDragsItAlong) {
    Dialog parent("<b>Main</b>   window");
    // The window title is the plain text after the bold part, trimmed, while the title label keeps
    // the markup as given.
    EXPECT_EQ(parent.windowTitle(), "window");
    EXPECT_EQ(parent.title()->text(), "<b>Main</b>   window");
    parent.setGeometry(100, 100, 600, 400);
    parent.show();
    auto* child = new Dialog("Child", &parent);
    child->setFixedSize(200, 100);
    child->show();
    EXPECT_TRUE(child->isModal());
    EXPECT_EQ(child->geometry().center(), parent.geometry().center());
    EXPECT_EQ(parent.covers_count(), 1);
    const QPoint parent_at = parent.pos();

    // Inside the parent: the parent follows at half speed, by a drag of the mouse.
    const QPoint start = child->pos();
    QTest::mousePress(child, Qt::LeftButton, {}, QPoint(50, 50));
    // The move event is built by hand because it must carry the held left button; from x 50 to x
    // 60 it drags the child by 10, and the parent by half of that, 5.
    QMouseEvent drag(QEvent::MouseMove, QPointF(60, 50), QPointF(child->mapToGlobal(QPoint(60, 50))),
                     Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(child, &drag);
    QTest::mouseRelease(child, Qt::LeftButton, {}, QPoint(60, 50));
    EXPECT_EQ(child->pos(), start + QPoint(10, 0));
    EXPECT_EQ(parent.pos(), parent_at + QPoint(5, 0));

    // Past the parent's right edge: full speed.
    const QPoint far(parent.geometry().right() - 150, child->y());
    // With the flag set, placing the child leaves the parent where it is; otherwise this jump
    // would drag the parent too and spoil the measured step of 10.
    child->dont_propagate_move = true;
    child->move(far);
    child->dont_propagate_move = false;
    const QPoint before = parent.pos();
    child->move(far + QPoint(10, 0));
    EXPECT_EQ(parent.pos(), before + QPoint(10, 0));

    // Keys are ignored: Escape does not close.
    QTest::keyClick(child, Qt::Key_Escape);
    EXPECT_TRUE(child->isVisible());
    child->hide();
    // Hiding the child takes back the one fade that showing it added, so the parent becomes usable
    // again.
    EXPECT_EQ(parent.covers_count(), 0);
}

// Centred on a parent 120 high, a child 430 high would start at about 60 - 215 = -155. The
// position is clamped to the available screen, while the horizontal centring is kept.
TEST_F(KitTest, ADialogTallerThanItsParentStaysOnTheScreen) {
    Dialog parent("Main");
    parent.setGeometry(0, 0, 600, 120);
    parent.show();
    auto* child = new Dialog("Login", &parent);
    child->setFixedSize(300, 430); // centred on the parent its top would be above the screen
    child->show();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_GE(child->y(), screen.top());
    EXPECT_GE(child->x(), screen.left());
    EXPECT_EQ(child->geometry().center().x(), parent.geometry().center().x());
    child->hide();
}

// Until the user moves it, an open child re-centres whenever its parent moves; after a drag it
// keeps the place the user gave it.
TEST_F(KitTest, ADialogFollowsItsParentPlacedAfterItOpenedUntilTheUserMovesIt) {
    Dialog parent("Main");
    parent.setGeometry(0, 0, 800, 600);
    parent.show();
    auto* child = new Dialog("Login", &parent);
    child->setFixedSize(300, 200);
    child->show();
    // The window manager places the main window only after the log-in dialog opened over it.
    parent.QDialog::move(200, 150);
    EXPECT_TRUE(guitest::wait_for([&] { return child->geometry().center() == parent.geometry().center(); }))
        << child->x() << "," << child->y();
    child->move(child->pos() + QPoint(40, 0)); // the user drags it (the parent comes half way)
    // Read after the drag has also moved the parent, so that only a later re-centring could change
    // it.
    const QPoint dragged = child->pos();
    parent.QDialog::move(100, 100);
    // Runs whatever the parent's move has queued, so a late re-centring would be seen by the next
    // check.
    QCoreApplication::processEvents();
    EXPECT_EQ(child->pos(), dragged);
    child->hide();
    // A dialog whose parent is a widget inside the window (the account button's) is centred on
    // that window, not on the widget's own coordinates.
    auto* inner = new QWidget(&parent);
    // Centring on this widget's own coordinates would put the dialog near the screen's top left
    // corner instead of over the window.
    inner->setGeometry(10, 10, 50, 20);
    auto* login = new Dialog("Login", inner);
    login->setFixedSize(300, 200);
    login->show();
    EXPECT_EQ(login->geometry().center(), parent.frameGeometry().center());
    login->hide();
}

TEST_F(KitTest, MessagesPickTheirDialogByTypeAndWireTheirButtons) {
    // The capture must exist before the messages are shown, since the last check looks for their
    // text in the log.
    testsupport::LogCapture log;
    Dialog owner("Owner");
    struct Case {
        const char* type;
        const char* title;
        bool cancel_shown;
    };
    // The type picks the window title and whether Cancel shows. Both short and long forms are
    // accepted, and case matters: "c" gives an Info box with Cancel, while "Changes" gives one
    // without.
    for (const Case& c :
         {Case{"e", "Error", false}, Case{"Error", "Error", false}, Case{"w", "Warning", false},
          Case{"question", "Question", true}, Case{"c", "Info", true}, Case{"Changes", "Info", false}}) {
        int oks = 0;
        MessageOptions options;
        options.ok_text = "Fine";
        options.on_ok = [&oks] { ++oks; };
        // With nowrap the spaces between words become &nbsp;, while the tags stay as they are.
        options.nowrap = true;
        owner.show_message(c.type, "two <b>words</b> here", options);
        // The owner lists its open dialogs with the newest last, so the back is the message just
        // shown.
        Dialog* shown = owner.dlgs().back();
        auto* message = qobject_cast<MessageDialog*>(shown);
        ASSERT_NE(message, nullptr) << c.type;
        EXPECT_EQ(shown->windowTitle(), c.title) << c.type;
        EXPECT_EQ(message->text(), "two&nbsp;<b>words</b>&nbsp;here") << c.type;
        EXPECT_EQ(message->cancel_btn()->isVisible(), c.cancel_shown) << c.type;
        EXPECT_EQ(message->ok_btn()->text(), "Fine");
        // One click must call on_ok exactly once and also close the box.
        QTest::mouseClick(message->ok_btn(), Qt::LeftButton);
        EXPECT_EQ(oks, 1) << c.type;
        EXPECT_FALSE(shown->isVisible());
    }
    // The log gets the message as plain words, with the tags removed.
    EXPECT_TRUE(log.contains("two words here"));
}

TEST_F(KitTest, TheChangeLogIsWrittenAndOpenedAsAFile) {
    testsupport::TempDir dir;
    QStringList opened;
    auto previous = set_url_opener([&](const QString& url) { return opened << url, true; });
    EXPECT_TRUE(ChangelogDialog::open_changelog("<b>1.1</b> faster", QString::fromStdString(dir.str())));
    set_url_opener(previous);
    EXPECT_EQ(testsupport::read_file(dir / "changelog.html"),
              "<html><body><div style=\"margin:40;\"><b>1.1</b> faster</div></body></html>");
    ASSERT_EQ(opened.size(), 1);
    // The path is absolute and brings its own leading slash, so the address starts with three
    // slashes.
    EXPECT_EQ(opened[0].toStdString(), "file://" + (dir / "changelog.html").string());

    // A link planted at the name is replaced, never written through.
    testsupport::write_file(dir / "victim", "keep");
    // The file from the first half has to go first, because create_symlink throws when the name is
    // already taken.
    std::filesystem::remove(dir / "changelog.html");
    std::filesystem::create_symlink(dir / "victim", dir / "changelog.html");
    set_url_opener([&](const QString& url) { return opened << url, true; });
    EXPECT_TRUE(ChangelogDialog::open_changelog("again", QString::fromStdString(dir.str())));
    set_url_opener(previous);
    // The link's target keeps its text, and the name now holds a regular file with the new page.
    EXPECT_EQ(testsupport::read_file(dir / "victim"), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "changelog.html"));
    EXPECT_EQ(testsupport::read_file(dir / "changelog.html"),
              "<html><body><div style=\"margin:40;\">again</div></body></html>");
}

TEST_F(KitTest, FlagsLoadTicksUsableOptionsOnceAndGetKeepsFormOrder) {
    // Each option pairs a flag with its default and a help text. A flag whose default is true can
    // be ticked; one whose default is a string takes a value, so its box is disabled.
    FlagsDialog::Options options{{"--nocv", {true, "no certificate check"}},
                                 {"--localonly", {true, "only local devices"}},
                                 {"--server", {"", "service address"}}};
    FlagsDialog d("Flags", options, "");
    EXPECT_FALSE(d.check("--server")->isEnabled());
    struct Case {
        const char* text;
        QStringList ticked;
        QString free;
        QStringList got;
    };
    // In the second row the first --localonly and --nocv become ticks, and the repeated
    // --localonly stays in the free text. get() then lists the ticks in form order, not typed
    // order, followed by the free words: 3 entries in all.
    const Case cases[] = {
        {"--localonly two words", {"--localonly"}, "two words", {"--localonly", "two", "words"}},
        {"--localonly --nocv --localonly",
         {"--nocv", "--localonly"},
         "--localonly",
         {"--nocv", "--localonly", "--localonly"}},
        {"--server x", {}, "--server x", {"--server", "x"}},
        {"", {}, "", {}},
    };
    // All rows go through one dialog, so load() must also clear the ticks and text of the row
    // before; the empty last row shows that it does.
    for (const Case& c : cases) {
        d.load(c.text);
        QStringList ticked;
        for (const char* o : {"--nocv", "--localonly", "--server"})
            if (d.check(o)->isChecked())
                ticked << o;
        EXPECT_EQ(ticked, c.ticked) << c.text;
        EXPECT_EQ(d.free_text()->text(), c.free) << c.text;
        EXPECT_EQ(d.get(), c.got) << c.text;
    }
}

TEST_F(KitTest, ALongListOfFlagsScrollsInsideTheScreen) {
    FlagsDialog::Options options;
    for (int k = 0; k < 40; ++k)
        options.emplace_back("--flag" + std::to_string(k),
                             std::make_pair(nlohmann::ordered_json(true), std::string("an option")));
    // The start text is loaded by the constructor, which is why the last flag is already ticked
    // below.
    FlagsDialog d("Flags", options, "--flag39");
    d.show();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_LE(d.height(), screen.height()) << d.height() << " of " << screen.height();
    // Every option is still there and usable.
    EXPECT_TRUE(d.check("--flag39")->isChecked());
    // A scroll bar maximum above 0 means that the rows are taller than the area showing them.
    EXPECT_TRUE(d.findChild<QScrollArea*>("flags_scroll")->verticalScrollBar()->maximum() > 0);
}

TEST_F(KitTest, TheConsoleFollowsTheEndUnlessTheUserScrolledAway) {
    ConsoleDialog console("Console");
    console.resize(500, 300);
    // start() locks OK while work is running and stop() releases it.
    console.start();
    EXPECT_FALSE(console.ok_btn()->isEnabled());
    QScrollBar* bar = console.console()->verticalScrollBar();
    for (int k = 0; k < 40; ++k)
        console.add_row(new QLabel(QString("line %1").arg(k)));
    // The bar's range grows only when the new rows are laid out in the event loop.
    ASSERT_TRUE(guitest::wait_for([&] { return bar->maximum() > 0; }));
    EXPECT_EQ(bar->value(), bar->maximum());
    bar->setValue(0); // the user scrolls up
    EXPECT_FALSE(console.auto_scroll());
    // Waiting for the range to pass this old maximum proves that the new row was laid out;
    // otherwise the position would be checked before anything could have moved it.
    const int max = bar->maximum();
    console.add_row(new QLabel("more"));
    ASSERT_TRUE(guitest::wait_for([&] { return bar->maximum() > max; }));
    EXPECT_EQ(bar->value(), 0);
    // Going back to the very end turns the following on again, without any separate call.
    bar->setValue(bar->maximum());
    EXPECT_TRUE(console.auto_scroll());
    const int max2 = bar->maximum();
    console.add_row(new QLabel("again"));
    ASSERT_TRUE(guitest::wait_for([&] { return bar->maximum() > max2; }));
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(console.console()->items().back()->objectName(), "row");
    console.clear();
    EXPECT_TRUE(console.console()->items().empty());
    console.stop();
    EXPECT_TRUE(console.ok_btn()->isEnabled());
}

// The line list is built on the first show, not in the constructor, and clear() must cope with its
// absence. The checks use findChild so that they do not rely on the console() accessor.
TEST_F(KitTest, AConsoleBuildsItsLinesWhenFirstShownAndOkIsReported) {
    ConsoleDialog console("Console");
    console.clear(); // nothing to clear: nothing is built for it
    EXPECT_EQ(console.findChild<ListWidget*>(), nullptr);
    console.show();
    ASSERT_NE(console.findChild<ListWidget*>(), nullptr);
    EXPECT_EQ(console.console(), console.findChild<ListWidget*>());
    int clicked = 0;
    QObject::connect(&console, &ConsoleDialog::ok_clicked, [&] { ++clicked; });
    console.ok_btn()->click();
    EXPECT_EQ(clicked, 1);
    EXPECT_FALSE(console.isVisible()); // OK still closes it
}

TEST_F(KitTest, TheUpdateConsoleTakesWorkerCallsInOrder) {
    testsupport::LogCapture log;
    UpdateConsole console;
    console.set_progress(5); // no bar yet: logged, nothing shown
    EXPECT_TRUE(log.contains("set_progress without a progress bar"));
    // The worker is joined before any event is processed. That works only because its calls are
    // queued: one that waited for the UI thread would hang here.
    std::thread worker([&] {
        console.update_started("Starting");
        console.start_progress();
        console.set_progress(40);
        console.set_progress_label("Downloading x");
        // Info lines between disable_info and enable_info are dropped, so only three labels
        // arrive.
        console.disable_info();
        console.show_info("hidden");
        console.enable_info();
        console.show_info("<b>shown</b>");
        console.update_complete("Done");
    });
    worker.join();
    QStringList lines;
    // The third label is the completion line, sent last, so once it is there the earlier calls
    // have been handled too.
    ASSERT_TRUE(guitest::wait_for([&] {
        lines.clear();
        for (QWidget* w : console.console()->items())
            if (auto* label = qobject_cast<QLabel*>(w))
                lines << label->text();
        return lines.size() == 3;
    }));
    EXPECT_TRUE(console.ok_btn()->isEnabled());
    EXPECT_EQ(lines, (QStringList{"Starting", "<b>shown</b>", "Done"}));
    ASSERT_NE(console.current_bar(), nullptr);
    // The bar stays current after completion and keeps its last value and label until
    // reset_progress clears both.
    EXPECT_EQ(console.current_bar()->value(), 40);
    EXPECT_EQ(console.current_bar()->text(), "Downloading x");
    console.reset_progress();
    EXPECT_EQ(console.current_bar()->value(), 0);
    EXPECT_EQ(console.current_bar()->text(), "");
}

/*
 * Tests the kit's widgets, its background loading of fonts and pictures, the larger windows and
 * the shipped resource files. Looks are checked by grabbing a kit widget and a plain Qt one under
 * the same style sheet and comparing the pixels. Loading is checked by rewriting a picture file
 * between steps, so that the colour tells which read was handed out. Hooks that block a worker,
 * and clocks held in local variables, fix the order of events without relying on sleeps. The
 * loading functions share process-wide state, so a test that starts them ends with
 * finish_background_loading.
 */
#include "gui_support.h"
#include "launcher/application.h"
#include "launcher/kit/cannot_see.h"
#include "launcher/kit/console_bases.h"
#include "launcher/kit/login_dialog.h"
#include "launcher/kit/main_dialog.h"
#include "launcher/kit/row.h"
#include "launcher/kit/update_button.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QSizeGrip>
#include <QTest>
#include <QTextCharFormat>

#include "dev/device_catalog.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <set>

using namespace launcher::kit;

namespace {
// The application has to exist before a test builds its first widget or pixmap.
struct KitWidgets : ::testing::Test {
    void SetUp() override { guitest::gui_app(); }
};

/// Writes a one-colour PNG of `size` to `file`.
bool write_picture(const QString& file, QSize size, Qt::GlobalColor colour) {
    // An alpha channel is kept, though the fill colours used here are opaque.
    QImage image(size, QImage::Format_ARGB32);
    image.fill(colour);
    // The format follows from the file name's suffix, so callers pass names ending in .png; false
    // means that nothing usable was written.
    return image.save(file);
}
} // namespace

TEST_F(KitWidgets, ADisabledComboBoxLooksTheSameAndIgnoresOnlyTheMouse) {
    ComboBox combo;
    combo.addItems({"USB", "Thunderbolt", "Both"});
    combo.show();
    // Disabling is kept apart from Qt's own flag: QWidget::isEnabled stays true, so the style does
    // not grey the box out. Only the mouse is shut off.
    combo.setEnabled(false);
    EXPECT_TRUE(combo.QWidget::isEnabled());
    QTest::mouseClick(&combo, Qt::LeftButton);
    EXPECT_FALSE(combo.view()->isVisible());
    // Adding items to an empty box selects the first, so one Down key goes from index 0 to 1 even
    // while the box counts as disabled.
    QTest::keyClick(&combo, Qt::Key_Down);
    EXPECT_EQ(combo.currentIndex(), 1);
    combo.setEnabled(true);
    QTest::mouseClick(&combo, Qt::LeftButton);
    // The popup may open through the event loop, hence the wait.
    EXPECT_TRUE(guitest::wait_for([&] { return combo.view()->isVisible(); }));
    combo.hidePopup();
}

// A style sheet's text colour can spill over to the placeholder as well. The hint is therefore
// compared with the application palette, while the text must take the white of the sheet.
TEST_F(KitWidgets, AFieldsHintStaysDimmerThanItsTextUnderAStyleSheetColour) {
    QWidget holder;
    holder.setStyleSheet("QLineEdit { color: #ffffff; }");
    auto* field = new LineEdit(&holder);
    field->setPlaceholderText("Email");
    holder.show();
    // The sheet's colours reach the palette when the field is styled, so the events of showing it
    // are run first.
    QCoreApplication::processEvents();
    EXPECT_EQ(field->palette().color(QPalette::Text), QColor("#ffffff"));
    EXPECT_EQ(field->palette().color(QPalette::PlaceholderText),
              QApplication::palette().color(QPalette::PlaceholderText));
}

// The button starts on frame 1, but the animation leaves that frame out. With 11 frames in the
// cycle, 30 ticks go round more than twice, so every frame that can come up has been seen.
TEST_F(KitWidgets, TheUpdateButtonNeverShowsFrameOne) {
    UpdateButton button("update");
    EXPECT_FALSE(button.isEnabled());
    EXPECT_EQ(button.frame_name(), "off_1");
    EXPECT_EQ(button.timer().interval(), 41);
    std::set<int> seen;
    for (int k = 0; k < 30; ++k) {
        button.tick();
        seen.insert(button.frame());
    }
    EXPECT_EQ(seen.size(), 11u);
    EXPECT_FALSE(seen.count(1));
    // Enabling changes only the prefix of the picture's name, on_ or off_, and setDisabled must go
    // the same way as setEnabled.
    button.setEnabled(true);
    EXPECT_TRUE(button.frame_name().startsWith("on_"));
    button.setDisabled(true);
    EXPECT_TRUE(button.frame_name().startsWith("off_"));

    UpdateButton fast("update", nullptr, 1);
    fast.spin(true);
    // Spinning is a switch and not a count: after two starts a single stop is enough.
    fast.spin(true);
    // Frame 12 is the last of the cycle, so reaching it shows that the timer alone drives the
    // frames.
    EXPECT_TRUE(guitest::wait_for([&] { return fast.frame() == 12; }));
    fast.spin(false);
    EXPECT_FALSE(fast.spinning());
}

TEST_F(KitWidgets, OnlyAShortPressOnTheNotSeeingWidgetCounts) {
    CannotSeeDeviceWidget widget;
    double now = 100;
    // The widget asks this clock for the time, so adding to now makes a press longer without any
    // waiting.
    widget.clock = [&] { return now; };
    int clicks = 0;
    widget.clicked.connect([&] { ++clicks; });
    QTest::mousePress(&widget, Qt::LeftButton, {}, QPoint(5, 5));
    // A press of 0.3 seconds counts and one of 1.0 does not, so the limit lies between the two.
    now += 0.3;
    QTest::mouseRelease(&widget, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicks, 1);
    QTest::mousePress(&widget, Qt::LeftButton, {}, QPoint(5, 5));
    now += 1.0;
    QTest::mouseRelease(&widget, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicks, 1);
    // The inner button has no such limit: its click goes straight to the same signal.
    widget.button()->click();
    EXPECT_EQ(clicks, 2);
}

TEST_F(KitWidgets, TheAddDriversDialogOffersShownDevicesSortedAndConnections) {
    CannotSeeDialog dialog;
    QStringList devices;
    for (int k = 0; k < dialog.device_combo()->count(); ++k)
        devices << dialog.device_combo()->itemText(k);
    ASSERT_FALSE(devices.empty());
    QStringList sorted = devices;
    sorted.sort();
    EXPECT_EQ(devices, sorted);
    // removeDuplicates returns how many entries it took out, so 0 means that each device is
    // offered once.
    EXPECT_EQ(devices.removeDuplicates(), 0);
    EXPECT_EQ(dialog.connection_combo()->count(), 3);
    // Asked relative to the dialog, which is not shown here; isVisible() would be false whatever
    // the button's state.
    EXPECT_FALSE(dialog.close_btn()->isVisibleTo(&dialog));
}

TEST_F(KitWidgets, APictureAskedForSoonIsTheWorkersCopyHandedOutOnce) {
    testsupport::TempDir dir;
    const QString file = QString::fromStdString((dir / "soon.png").string());
    ASSERT_TRUE(write_picture(file, {8, 8}, Qt::green));
    // Starts the loading with no fonts and no files, so the copy below can come only from
    // read_soon.
    load_in_background({}, {});
    read_soon(file);
    read_soon(file); // asked twice: one copy
    wait_for_pictures();
    // Overwritten after the worker has read it: green now means the worker's copy and red a new
    // read from disk.
    ASSERT_TRUE(write_picture(file, {8, 8}, Qt::red));
    EXPECT_EQ(picture(file).toImage().pixelColor(3, 3), QColor(Qt::green)); // the worker's copy
    EXPECT_EQ(picture(file).toImage().pixelColor(3, 3), QColor(Qt::red));   // handed out once: read anew
    // A failed read must not leave picture() waiting or failing; the caller gets a null pixmap.
    read_soon(QString::fromStdString((dir / "missing.png").string()));      // a missing file: a null picture
    EXPECT_TRUE(picture(QString::fromStdString((dir / "missing.png").string())).isNull());
    finish_background_loading();
}

// title_runs turns bold and superscript markup into plain text plus formatted ranges, each given
// as start and length. It returns nothing for input it does not handle, and the label then shows
// the markup itself.
TEST_F(KitWidgets, TitleMarkupOfBoldAndSuperscriptBecomesRunsAndAnythingElseIsLeftAlone) {
    struct Case {
        const char* markup;
        const char* text; // nullptr: left to the label
        std::vector<std::pair<int, int>> runs;
    };
    // White space folds as in HTML: in the second case three spaces become one, so the bold word
    // starts at 6 + 1 + 2 + 1 + 1 = 11 and is 5 long. Tags match in either case, and an unclosed
    // <b> runs to the end. Text without tags, other tags, entities, a bare > and a cut-off tag
    // give no result.
    const Case cases[] = {
        {"Kolvrane Launcher <sup>1.0.0</sup>", "Kolvrane Launcher 1.0.0", {{18, 5}}},
        {"Kestra 16   (<b>Local</b>)", "Kestra 16 (Local)", {{11, 5}}},
        {"  <b>Kestra</b>\n 16 ", "Kestra 16", {{0, 6}}},
        {"<B>a <SUP>b</SUP></B>", "a b", {{0, 2}, {2, 1}}},
        {"plain text", nullptr, {}},
        {"<i>slanted</i>", nullptr, {}},
        {"a &amp; b <b>c</b>", nullptr, {}},
        {"<b>open", "open", {{0, 4}}},
        {"<b", nullptr, {}},
        {"a > b <b>c</b>", nullptr, {}},
    };
    for (const Case& c : cases) {
        const auto runs = title_runs(c.markup);
        if (!c.text) {
            EXPECT_FALSE(runs) << c.markup;
            continue;
        }
        ASSERT_TRUE(runs) << c.markup;
        EXPECT_EQ(runs->text, c.text) << c.markup;
        ASSERT_EQ(runs->formats.size(), static_cast<int>(c.runs.size())) << c.markup;
        for (int k = 0; k < runs->formats.size(); ++k) {
            EXPECT_EQ(runs->formats[k].start, c.runs[k].first) << c.markup;
            EXPECT_EQ(runs->formats[k].length, c.runs[k].second) << c.markup;
        }
    }
    // Where the tags nest, the inner run carries both formats; "a " is one run and "b" a second
    // one.
    const auto both = title_runs("<b>a <sup>b</sup></b>");
    EXPECT_EQ(both->formats[1].format.fontWeight(), QFont::Bold);
    EXPECT_EQ(both->formats[1].format.verticalAlignment(), QTextCharFormat::AlignSuperScript);
}

// A plain label is the measure: same sheet, same text and same alignment must give the same size
// hints and the same pixels. The texts cover titles drawn from runs as well as those left to the
// label.
TEST_F(KitWidgets, ATitleLooksAndMeasuresAsTheSameMarkupInAPlainLabel) {
    const char* const texts[] = {"Kolvrane Launcher <sup>1.0.0</sup>", "Kestra 16   (<b>Local</b>)",
                                 "plain title", "<i>other</i> markup"};
    const Qt::Alignment alignments[] = {Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignHCenter | Qt::AlignTop};
    for (const char* text : texts)
        for (const Qt::Alignment alignment : alignments) {
            QWidget host;
            host.setStyleSheet("QLabel { color: #f2f3f5; font-size: 15px; padding-top: 3px; }");
            // Styled first, then given its text, as windows do.
            QLabel reference(&host);
            TitleLabel title(&host);
            for (QLabel* label : {&reference, static_cast<QLabel*>(&title)}) {
                label->setAlignment(alignment);
                // Applies the 15px font and the padding now, so that the text is measured with
                // them when it is set.
                label->ensurePolished();
            }
            reference.setText(text);
            title.setText(text);
            EXPECT_EQ(title.sizeHint(), reference.sizeHint()) << text;
            EXPECT_EQ(title.minimumSizeHint(), reference.minimumSizeHint()) << text;
            EXPECT_EQ(title.text(), QString(text));
            // The plain title and the <i> one give no runs, so the spoken name is checked only for
            // the other two.
            if (const auto runs = title_runs(text)) {
                EXPECT_EQ(title.accessibleName(), runs->text); // read out without its tags
            }
            // The spare 40 by 20 pixels let the alignments differ; at the exact hint size there
            // would be no room to place the text differently.
            const QSize size = reference.sizeHint() + QSize(40, 20);
            reference.resize(size);
            title.resize(size);
            EXPECT_EQ(title.grab().toImage(), reference.grab().toImage()) << text << " " << alignment;
        }
}

// The header buttons, check boxes and drop-downs draw their pictures themselves; each must look
// exactly as the style sheet's own `image` drew it, in every state that has its own picture.
TEST_F(KitWidgets, PicturesDrawnByTheWidgetsLookAsTheStyleSheetDrewThem) {
    testsupport::TempDir dir;
    // A picture larger than the button's box, with structure and translucency, so that any
    // difference in scaling or placement shows.
    const auto write_pattern = [&](const char* name, int shift) {
        // Red, green and blue change along different directions and alpha follows x * y, so a
        // shifted, mirrored or rescaled picture does not match. Pixel (1, 1) is (8, 8, 8) with
        // alpha 41; with a shift of 100 its red is 108, which sets the hover picture apart.
        QImage image(32, 32, QImage::Format_ARGB32);
        for (int y = 0; y < 32; ++y)
            for (int x = 0; x < 32; ++x)
                image.setPixelColor(
                    x, y,
                    QColor((x * 8 + shift) % 256, (y * 8) % 256, ((x + y) * 4) % 256, (x * y + 40) % 256));
        const QString file = QString::fromStdString((dir / name).string());
        EXPECT_TRUE(image.save(file));
        return file;
    };
    const QString normal = write_pattern("normal.png", 0), hover = write_pattern("hover.png", 100);
    const QString on = icon_file("check_on.png"), off = icon_file("check_off.png"),
                  disabled = icon_file("check_disabled.png"), arrow = icon_file("combo_arrow.png");
    // Equal minimum and maximum pin the box to 28 pixels, smaller than the 32 pixel pattern. The
    // left margin moves the box off the widget's edge, so placement is tested too.
    const QString box =
        "min-width: 28px; max-width: 28px; min-height: 28px; max-height: 28px; margin-left: 4px;"
        " border: none; border-radius: 6px; padding: 0px;";
    QWidget host;
    // The image rules name only #reference. The kit widgets get the same sizes and borders but
    // must paint the picture themselves. A style sheet writes the :: of a C++ class name as --,
    // hence launcher--kit--CheckBox. All seven values go into one arg() call, so a percent sign in
    // a path is not taken for a place marker.
    host.setStyleSheet(QString(R"(
        QPushButton { %1 }
        QPushButton:hover { background-color: #2f3339; }
        QPushButton#reference { image: url('%2'); }
        QPushButton#reference:hover { image: url('%3'); }
        QCheckBox { spacing: 8px; min-height: 24px; }
        QCheckBox::indicator { width: 18px; height: 18px; }
        launcher--kit--CheckBox::indicator { border: none; }
        QCheckBox#reference::indicator:unchecked { image: url('%4'); }
        QCheckBox#reference::indicator:checked { image: url('%5'); }
        QCheckBox#reference::indicator:disabled { image: url('%6'); }
        QComboBox { border: 1px solid #3a3f47; border-radius: 6px; padding: 4px 10px; }
        QComboBox::drop-down { width: 26px; border: none; }
        QComboBox::down-arrow { width: 14px; height: 14px; }
        QComboBox#reference::down-arrow { image: url('%7'); }
    )")
                           .arg(box, normal, hover, off, on, disabled, arrow));
    // Both widgets are styled before their size hints are asked for, since the sheet decides the
    // hints. Each takes its own hint, at least 120 by 30, so differing hints also show up as
    // images of different size.
    const auto same_look = [](QWidget& reference, QWidget& kit, const char* what) {
        for (QWidget* w : {&reference, &kit}) {
            w->ensurePolished();
            w->resize(w->sizeHint().expandedTo({120, 30}));
        }
        EXPECT_EQ(kit.grab().toImage(), reference.grab().toImage()) << what;
    };

    QPushButton reference_button(&host);
    reference_button.setObjectName("reference");
    Button button(QString(), &host);
    button.set_pictures(normal, hover);
    same_look(reference_button, button, "button");
    // Kept for the check after the hover: without it, two buttons that both missed the hover state
    // would still look alike.
    const QImage before_hover = button.grab().toImage();
    // Under the pointer: a push button counts as hovered once the pointer moved over it.
    for (QWidget* w : {static_cast<QWidget*>(&reference_button), static_cast<QWidget*>(&button)}) {
        // No real pointer is over the widgets, so the hover flags are set by hand. The move at
        // (16, 14) falls inside the box, which spans x from 4 to 32.
        w->setAttribute(Qt::WA_Hover);
        w->setAttribute(Qt::WA_UnderMouse);
        QMouseEvent move(QEvent::MouseMove, QPointF(16, 14), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w, &move);
    }
    same_look(reference_button, button, "button under the pointer");
    EXPECT_NE(button.grab().toImage(), before_hover); // the hover picture is drawn, not the other

    QCheckBox reference_check("Autorun Control Panel", &host);
    reference_check.setObjectName("reference");
    CheckBox check("Autorun Control Panel", &host);
    same_look(reference_check, check, "unchecked");
    reference_check.setChecked(true);
    check.setChecked(true);
    same_look(reference_check, check, "checked");
    // The boxes stay checked here. In the sheet the disabled rule follows the checked one with the
    // same weight, so it wins, and the kit's box must choose in that order too.
    reference_check.setEnabled(false);
    check.setEnabled(false);
    same_look(reference_check, check, "disabled");

    QComboBox reference_combo(&host);
    reference_combo.setObjectName("reference");
    ComboBox combo(&host);
    // Both get the same entries, because the longest text sets the width of a drop-down.
    for (QComboBox* c : {&reference_combo, static_cast<QComboBox*>(&combo)})
        c->addItems({"1.1.0  (new)", "1.0.0  (current)"});
    same_look(reference_combo, combo, "drop-down");
}

// row_look maps a slug to a title and a picture folder. The mac flag changes the title of
// driver_tb here, and an unknown slug serves as its own title, with its picture looked for among
// the devices.
TEST_F(KitWidgets, RowsTakeTitleAndPictureFolderFromTheirSlug) {
    struct Case {
        const char* slug;
        bool mac;
        const char* title;
        const char* folder;
    };
    const Case cases[] = {
        {"kestra16", false, "Kolvrane Kestra 16", "device_images"},
        {"sw_harrowverb", false, "Harrow Reverb", "effects_images"},
        {"managerserver", false, "Manager Server", "images"},
        {"driver_tb", false, "Thunderbolt Driver", "images"},
        {"driver_tb", true, "Kolvrane Unified Driver", "images"},
        {"driver_usb", false, "USB Drivers", "images"},
        {"mystery", false, "mystery", "device_images"},
    };
    for (const Case& c : cases) {
        const RowLook look = row_look(c.slug, c.mac);
        EXPECT_EQ(look.title, c.title) << c.slug;
        EXPECT_EQ(look.folder, c.folder) << c.slug;
    }
    Row row("mystery"); // no picture: logged, the row still works
    EXPECT_TRUE(row.picture_path().endsWith("device_images/mystery.png"));
    // The displacement moves the picture up inside the row: 12 gives a y of -12 with x unchanged.
    row.set_displacement(12);
    EXPECT_EQ(row.image()->pos(), QPoint(5, -12));
    EXPECT_EQ(row.title()->y(), 17);
    row.anim_start();
    // Only the state and the loop count are read, so the test need not wait for the five rounds to
    // play.
    EXPECT_EQ(row.animation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(row.animation()->loopCount(), 5);
}

// items() holds everything in the list, rows() only the Row widgets, and clear() removes just the
// rows. Other entries, such as a label at the top, survive it.
TEST_F(KitWidgets, ListsKeepRowsApartFromOtherEntries) {
    ListWidget list;
    auto* other = new QLabel("not a row");
    list.add_row(other);
    auto* a = new Row("kestra16");
    auto* b = new Row("kestra32");
    list.add_row(b);
    // Inserted at index 1, which counts all entries: the label stays at 0 and this row goes before
    // the one already there.
    list.add_row(a, 1);
    EXPECT_EQ(list.items(), (std::vector<QWidget*>{other, a, b}));
    EXPECT_EQ(list.rows(), (std::vector<Row*>{a, b}));
    list.clear();
    EXPECT_EQ(list.items(), std::vector<QWidget*>{other});
    ProgressBar bar;
    bar.setValue(30);
    EXPECT_EQ(bar.value(), 30);
    // A plain Qt bar with a range of 0 to 100 would ignore -2 and stay at 30; this one keeps the
    // value so that callers can read it back.
    bar.setValue(-2); // a marker, shown as empty
    EXPECT_EQ(bar.value(), -2);
}

TEST_F(KitWidgets, AHiddenTabIsStyledWhenFirstShownAndNotBefore) {
    QStackedWidget tabs;
    auto* shown = new QWidget();
    auto* hidden = new QWidget();
    auto* gone = new QWidget();
    tabs.addWidget(shown);
    tabs.addWidget(hidden);
    tabs.addWidget(gone);
    tabs.show();
    // Marked after the stack is shown but while the page is still hidden; from here on its styling
    // waits for its first show.
    polish_when_first_shown(hidden);
    polish_when_first_shown(gone);
    delete gone; // a watched page may go before it is ever shown
    auto* inside = new QLabel("inside", hidden);
    // The counterpart on the visible page: that it gets styled proves the posted events ran, so
    // the hidden label was held back and not merely late.
    auto* outside = new QLabel("outside", shown);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(outside->testAttribute(Qt::WA_WState_Polished));
    EXPECT_FALSE(inside->testAttribute(Qt::WA_WState_Polished));
    // Switching shows the page at once, and its label is styled within this call, with no event
    // loop needed.
    tabs.setCurrentWidget(hidden);
    EXPECT_TRUE(inside->testAttribute(Qt::WA_WState_Polished));
    // Once shown, the tab is like any other: what is built in it later is styled as usual.
    auto* later = new QLabel("later", hidden);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(later->testAttribute(Qt::WA_WState_Polished));
}

// Covers pages marked before their window is shown, the moment when Qt would otherwise style the
// whole tree. Both ways out of the delay are tried: polish_now ahead of the switch, and the switch
// alone.
TEST_F(KitWidgets, TabsBuiltBeforeTheirWindowShowsAreStyledOnlyWhenChosen) {
    QWidget window;
    auto* tabs = new QStackedWidget(&window);
    auto* first = new QWidget();
    auto* chosen = new QWidget(); // shown through polish_now, as the main window's tabs are
    auto* plain = new QWidget();  // shown without it
    // The first page added becomes the current one, so the other two are hidden when the window
    // shows.
    for (QWidget* page : {first, chosen, plain})
        tabs->addWidget(page);
    auto* in_chosen = new QLabel("in chosen", chosen);
    auto* in_plain = new QLabel("in plain", plain);
    polish_when_first_shown(chosen);
    polish_when_first_shown(plain);
    window.show(); // a window styles all it holds as it first shows: not these two tabs
    QCoreApplication::sendPostedEvents();
    for (QWidget* w : std::initializer_list<QWidget*>{chosen, in_chosen, plain, in_plain})
        EXPECT_FALSE(w->testAttribute(Qt::WA_WState_Polished)) << w->objectName().toStdString();
    // Styles the page together with its contents while it is still hidden, so that work is already
    // done when the tab is switched.
    polish_now(chosen);
    EXPECT_TRUE(in_chosen->testAttribute(Qt::WA_WState_Polished)); // before it shows
    EXPECT_FALSE(in_chosen->isVisible());
    tabs->setCurrentWidget(chosen);
    tabs->setCurrentWidget(plain);
    EXPECT_TRUE(plain->testAttribute(Qt::WA_WState_Polished));
    EXPECT_TRUE(in_plain->testAttribute(Qt::WA_WState_Polished));
}

TEST_F(KitWidgets, AnIconFromAFileIsReadWhenFirstDrawn) {
    testsupport::TempDir dir;
    const QString file = QString::fromStdString((dir / "icon.png").string());
    ASSERT_TRUE(write_picture(file, {16, 16}, Qt::red));
    // Only the file's existence matters at this point: a present file gives an icon that is not
    // null, a missing one a null icon.
    const QIcon icon = icon_read_when_drawn(file);
    EXPECT_FALSE(icon.isNull());
    // Replaced before the first drawing: the new picture is read.
    ASSERT_TRUE(write_picture(file, {48, 48}, Qt::blue));
    // Asking for the sizes is enough to make the icon read its file. Had it been read when
    // created, this would give 16 by 16.
    EXPECT_EQ(icon.availableSizes(), QList<QSize>{QSize(48, 48)});
    EXPECT_EQ(icon.pixmap(48, 48).toImage().pixelColor(5, 5), QColor(Qt::blue));
    EXPECT_TRUE(icon_read_when_drawn(QString::fromStdString((dir / "missing.png").string())).isNull());
}

// Holds the font worker to show three things: pictures load without waiting for fonts, a dialog
// built meanwhile puts off its title and size grip, and its first styling waits until the fonts
// are in.
TEST_F(KitWidgets, StartUpFontsAndPicturesComeFromTheWorkerAndDialogsWaitForThemToStyle) {
    testsupport::TempDir dir;
    const QString file = QString::fromStdString((dir / "scheme.png").string());
    ASSERT_TRUE(write_picture(file, {36, 11}, Qt::green));
    const QStringList fonts = launcher::Application::bundled_fonts();
    ASSERT_FALSE(fonts.isEmpty());

    // The font worker is held until the test lets it register the fonts.
    std::promise<void> reached, go;
    std::shared_future<void> gate = go.get_future().share();
    // The hook runs on the worker before the fonts are registered. The gate is captured by copy,
    // so the worker has its own handle on the shared state.
    load_in_background(fonts, {file}, [&reached, gate] {
        reached.set_value();
        gate.wait();
    });
    EXPECT_TRUE(fonts_pending());
    // From here the worker is known to be inside the hook, so the fonts cannot arrive during the
    // following checks.
    reached.get_future().wait();
    wait_for_pictures(); // while the fonts are held
    // Too late: the worker's copy is the green one (no fatal check while the worker is held).
    EXPECT_TRUE(write_picture(file, {36, 11}, Qt::red));
    EXPECT_EQ(picture(file).toImage().pixelColor(3, 3), QColor(Qt::green));
    EXPECT_EQ(picture(file).toImage().pixelColor(3, 3), QColor(Qt::red)); // handed over once
    EXPECT_TRUE(picture(QString::fromStdString((dir / "missing.png").string())).isNull());

    // Built while fonts are pending, so neither the title nor the grip exists yet; both come with
    // the first styling.
    Dialog dialog("<b>Kestra</b> 16");
    EXPECT_TRUE(dialog.title()->text().isEmpty()); // laid out only once the fonts are in
    EXPECT_EQ(dialog.findChild<QSizeGrip*>(), nullptr);
    // Must come before ensurePolished, which blocks this thread until the fonts are in; the other
    // way round neither thread could go on.
    go.set_value();
    dialog.ensurePolished(); // the first styling waits for the fonts
    EXPECT_FALSE(fonts_pending());
    EXPECT_EQ(dialog.title()->text(), "<b>Kestra</b> 16");
    EXPECT_NE(dialog.findChild<QSizeGrip*>(), nullptr);
    finish_background_loading();
    Dialog later("<b>Later</b>"); // built with the fonts in: nothing waits
    EXPECT_EQ(later.title()->text(), "<b>Later</b>");
    EXPECT_NE(later.findChild<QSizeGrip*>(), nullptr);
}

// Each file is rewritten in a colour of its own per step. For the first file green is the read on
// this thread, red is what the worker would have found, and yellow is the file's last content.
TEST_F(KitWidgets, APictureAskedForBeforeTheWorkerReachedItIsReadAtOnceAndOnlyThere) {
    testsupport::TempDir dir;
    const QString first = QString::fromStdString((dir / "first.png").string());
    const QString second = QString::fromStdString((dir / "second.png").string());
    ASSERT_TRUE(write_picture(first, {8, 8}, Qt::green));
    ASSERT_TRUE(write_picture(second, {8, 8}, Qt::blue));
    // The picture worker is held before its first file: the UI thread must not wait for it.
    std::promise<void> go;
    std::shared_future<void> gate = go.get_future().share();
    // The fourth argument is a hook that holds the picture worker, while the empty third one
    // leaves the font worker free.
    load_in_background({}, {first, second}, {}, [gate] { gate.wait(); });
    // Returning at all shows that picture() does not wait for a file the worker has not reached,
    // as the gate is still closed.
    EXPECT_EQ(picture(first).toImage().pixelColor(3, 3), QColor(Qt::green)); // read here
    EXPECT_TRUE(write_picture(first, {8, 8}, Qt::red));
    go.set_value();
    wait_for_pictures();
    EXPECT_TRUE(write_picture(first, {8, 8}, Qt::yellow));
    // Rewritten after the worker has finished, so blue below can only be the copy it read earlier.
    EXPECT_TRUE(write_picture(second, {8, 8}, Qt::red));
    EXPECT_EQ(picture(second).toImage().pixelColor(3, 3), QColor(Qt::blue));  // the worker's copy
    // Had the worker read the first file as well, its red copy would be handed out here.
    EXPECT_EQ(picture(first).toImage().pixelColor(3, 3), QColor(Qt::yellow)); // the worker skipped it
    finish_background_loading();
}

TEST_F(KitWidgets, TheLoginDialogFollowsTheClientsEvents) {
    // The client holds only pointers to these lists. They are declared before the dialog, so they
    // are destroyed after it.
    toolkit::CallbackList<void()> ev_login, ev_logout;
    toolkit::CallbackList<void(const std::string&)> ev_failed;
    std::atomic<int> logins{0};
    std::string seen_user, seen_password;
    std::mutex mutex;
    LoginClient client;
    client.ev_login = &ev_login;
    client.ev_logout = &ev_logout;
    client.ev_failed = &ev_failed;
    client.login = [&](const std::string& user, const std::string& password) {
        // The login call may come from another thread, so the strings are guarded and the counter
        // is atomic. It is raised last: once the test sees 1, both strings have been written.
        std::lock_guard lock(mutex);
        seen_user = user;
        seen_password = password;
        ++logins;
    };
    client.email = [] { return std::string("ana@example.test"); };
    LoginDialog dialog(client);
    dialog.show();
    EXPECT_FALSE(dialog.title()->isVisible());

    dialog.email_edit()->setText("ana@example.test");
    // With no password, Return must not reach the client at all.
    QTest::keyClick(dialog.password_edit(), Qt::Key_Return); // empty password: nothing
    EXPECT_EQ(logins, 0);
    dialog.password_edit()->setText("s3cret");
    QTest::keyClick(dialog.password_edit(), Qt::Key_Return);
    ASSERT_TRUE(guitest::wait_for([&] { return logins == 1; }));
    // The password leaves the field once it has been handed over; the address is not checked here.
    EXPECT_EQ(dialog.password_edit()->text(), "");
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen_user, "ana@example.test");
        EXPECT_EQ(seen_password, "s3cret");
    }

    // The failure is raised on another thread that has already ended. The page changes only when
    // this thread handles its events, hence the wait.
    std::thread([&] { ev_failed.call("Wrong password"); }).join();
    // Page 0 is the form, 1 the logged-in view and 2 the failure message; OK on the failure leads
    // back to the form.
    ASSERT_TRUE(guitest::wait_for([&] { return dialog.pages()->currentIndex() == 2; }));
    EXPECT_EQ(dialog.failure_label()->text(), "Wrong password");
    QTest::mouseClick(dialog.failure_ok(), Qt::LeftButton);
    EXPECT_EQ(dialog.pages()->currentIndex(), 0);

    // A login from any page switches to the logged-in view and hides the dialog; the address shown
    // comes from the client's email function.
    std::thread([&] { ev_login.call(); }).join();
    ASSERT_TRUE(guitest::wait_for([&] { return dialog.pages()->currentIndex() == 1; }));
    EXPECT_EQ(dialog.logged_in_label()->text(), "Logged in as: ana@example.test");
    EXPECT_FALSE(dialog.isVisible());
    // Called on the UI thread, so the form is back on return and no wait is needed.
    ev_logout.call();
    EXPECT_EQ(dialog.pages()->currentIndex(), 0);
    dialog.show();
    QTest::keyClick(&dialog, Qt::Key_F10);
    EXPECT_FALSE(dialog.isVisible());
}

// The button of the open tab is the disabled one, which marks the tab and keeps it from being
// chosen again. Each switch must therefore enable the button of the tab it leaves, and the clicks
// visit all three to check that.
TEST_F(KitWidgets, TheSettingsConsoleSwitchesTabs) {
    AdminDialog admin("Settings");
    EXPECT_EQ(admin.pages()->currentWidget(), admin.options_tab());
    EXPECT_FALSE(admin.options_btn()->isEnabled());
    QTest::mouseClick(admin.network_btn(), Qt::LeftButton);
    EXPECT_EQ(admin.pages()->currentWidget(), admin.network_tab());
    EXPECT_TRUE(admin.options_btn()->isEnabled());
    EXPECT_FALSE(admin.network_btn()->isEnabled());
    QTest::mouseClick(admin.history_btn(), Qt::LeftButton);
    EXPECT_EQ(admin.pages()->currentWidget(), admin.history_tab());
    EXPECT_TRUE(admin.options_btn()->isEnabled() && admin.network_btn()->isEnabled());
    EXPECT_FALSE(admin.history_btn()->isEnabled());
    QTest::mouseClick(admin.options_btn(), Qt::LeftButton);
    EXPECT_EQ(admin.pages()->currentWidget(), admin.options_tab());
    EXPECT_TRUE(admin.history_btn()->isEnabled());
    LogsDialog logs("Logs");
    EXPECT_FALSE(logs.isModal());
    EXPECT_EQ(logs.right()->lineWrapMode(), QPlainTextEdit::NoWrap);
}

TEST_F(KitWidgets, ChoosingATabGivesTheFocusToItsListNotToTheFirstFieldInIt) {
    MainDialog::Timing timing = MainDialog::default_timing();
    // A fixed text takes the place of the default news source, so the test does not depend on an
    // outside answer.
    timing.fetch_news = [] { return std::optional<std::string>("news"); };
    MainDialog window("Kolvrane Launcher", timing);
    // One field that can take the focus is put in each tab: this one holds it before the switch,
    // the drop-down is where it might wrongly land after it.
    auto* name = new LineEdit(window.devices_tab->list());
    window.devices_tab->add_row(name);
    auto* versions = new ComboBox(window.effects_tab->list());
    window.effects_tab->add_row(versions);
    window.activateWindow();
    // hasFocus() is true only in the active window, so activation has to be complete before the
    // focus is set.
    ASSERT_TRUE(guitest::wait_for([&] { return QApplication::activeWindow() == &window; }));
    name->setFocus();
    ASSERT_TRUE(guitest::wait_for([&] { return name->hasFocus(); }));
    // Hiding the page of the focused field makes Qt hand the focus on along the tab order, where
    // the drop-down could receive it. The window gives it to the tab's list instead.
    QTest::mouseClick(window.effects_btn, Qt::LeftButton);
    EXPECT_EQ(window.current_tab(), "effects");
    EXPECT_FALSE(versions->hasFocus()); // it would show the focus frame as if chosen
    EXPECT_TRUE(window.effects_tab->hasFocus());
    // Focus already inside the chosen tab stays where it is.
    versions->setFocus();
    // Choosing the tab that is already open must not take the focus from a field the user is in.
    window.set_tab("effects");
    EXPECT_TRUE(versions->hasFocus());
}

// Follows the main window through its tabs, the blinking status picture and the news line. Time
// comes from a local clock and the news from a counted stub, so each ticker step has one possible
// outcome.
TEST_F(KitWidgets, TheMainWindowBlinksTheServerStatusAndScrollsTheNews) {
    double now = 1000;
    std::atomic<int> fetches{0};
    MainDialog::Timing timing = MainDialog::default_timing();
    timing.blink_ms = 1;
    timing.ticker_ms = 100000; // stepped by hand below
    timing.clock = [&] { return now; };
    // The first fetch gives text with padding and a link, later ones a text too short to scroll.
    // The counter is atomic because fetching may happen on another thread.
    timing.fetch_news = [&]() -> std::optional<std::string> {
        return ++fetches == 1 ? std::optional<std::string>("  <a href='x'>ab</a>cd  ")
                              : std::optional<std::string>("ab");
    };
    MainDialog window("Kolvrane Launcher", timing);
    EXPECT_EQ(window.current_tab(), "devices");
    EXPECT_FALSE(window.devices_btn->isEnabled());
    QTest::mouseClick(window.system_btn, Qt::LeftButton);
    EXPECT_EQ(window.current_tab(), "system");
    EXPECT_TRUE(window.devices_btn->isEnabled());
    EXPECT_FALSE(window.system_btn->isEnabled());
    EXPECT_EQ(window.devices_tab->items().front(), window.cannot_see_widget);
    // The add-drivers dialog is built when first used, as the window's child.
    EXPECT_FALSE(window.cannot_see_dlg.built());
    EXPECT_EQ(window.cannot_see_dlg->parentWidget(), &window);
    EXPECT_TRUE(window.cannot_see_dlg.built());

    std::set<QString> pictures;
    // Before the first status report the icon blinks between two pictures. Collecting the names
    // until both have been seen avoids relying on which one is up at a given moment.
    ASSERT_TRUE(guitest::wait_for([&] {
        pictures.insert(window.status_icon_picture().section('/', -1));
        return pictures.size() == 2;
    }));
    EXPECT_EQ(pictures, (std::set<QString>{"1.png", "2.png"}));
    // A good status ends the blinking on a third, steady picture.
    window.show_server_status(true);
    EXPECT_TRUE(window.status_icon_picture().endsWith("server_status/3.png"));
    EXPECT_TRUE(window.status_icon->styleSheet().startsWith("border-image: url('"));

    window.start_news();
    // The fetched text is stored without its outer spaces, and the link's tags are kept.
    ASSERT_TRUE(guitest::wait_for([&] { return window.news() == "<a href='x'>ab</a>cd"; }));
    window.show_info("Installing");
    window.ticker_step(); // a fresh status message holds for 3 seconds
    EXPECT_EQ(window.status->text(), "Installing");
    // The message was set at 1000. The step at that time leaves it alone; at 1004 more than 3
    // seconds have passed, so the news takes the line from its beginning.
    now += 4;
    window.ticker_step();
    EXPECT_EQ(window.status->text(), "<a href='x'>ab</a>cd");
    // A step drops the first visible character and not the first character of the markup: "ab" in
    // the link becomes "b", and the tag stays whole.
    window.ticker_step();
    EXPECT_EQ(window.status->text(), "<a href='x'>b</a>cd");
    window.show_info(""); // changes nothing
    EXPECT_EQ(window.status->text(), "<a href='x'>b</a>cd");

    QMetaObject::invokeMethod(
        &window, [&] {}, Qt::QueuedConnection);
    // "ab" has only two visible characters, where the earlier "abcd" had four.
    window.start_news(); // "ab" is too short: the status line empties
    ASSERT_TRUE(guitest::wait_for([&] { return window.status->text().isEmpty(); }));
}

// Uses no widgets, only the file system and the device catalogue, so it needs no application. A
// device or effect added to the catalogue without its picture fails here.
TEST(KitResources, EveryShownDeviceEffectAndFrameHasItsPicture) {
    const std::filesystem::path resources = std::filesystem::path(KOLVRANE_SOURCE_DIR) / "resources";
    std::vector<std::filesystem::path> missing;
    // Collects what is absent instead of stopping at the first gap, so the whole list is checked
    // before the verdict.
    const auto need = [&](const std::filesystem::path& relative) {
        if (!std::filesystem::is_regular_file(resources / relative))
            missing.push_back(relative);
    };
    for (const auto& [slug, name] : dev::devices())
        need("device_images/" + slug + ".png");
    for (const auto& effect : dev::effects())
        need("effects_images/" + effect.bundle_slug + ".png");
    for (const char* name : {"managerserver", "driver_tb", "driver_usb", "play", "play_on", "server_status/1",
                             "server_status/2", "server_status/3"})
        need(std::string("images/") + name + ".png");
    // All 12 frames are needed in both states, 24 pictures; frame 1 too, since the button starts
    // on it although the animation skips it.
    for (int n = 1; n <= 12; ++n) {
        need("images/update_btn/on_" + std::to_string(n) + ".png");
        need("images/update_btn/off_" + std::to_string(n) + ".png");
    }
    need("style.css");
    need("howto.html");
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(missing.empty()) << missing.front();
}

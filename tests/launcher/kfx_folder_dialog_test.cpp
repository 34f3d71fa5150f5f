/*
 * Checks the folder dialog in its macOS and Windows forms, each built from the default fields for
 * that system. Row counts and buttons are checked first, then a zero timer clicks a button while
 * invoke() runs, and the returned pairs are compared. Done hands back the chosen folders; Skip
 * hands back every field without one.
 */
#include "gui_support.h"
#include "launcher/kfx_folder_dialog.h"
#include "support/settings_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

using namespace sw_bundle;

namespace {
// The binary's one application: a second one, or one destroyed at exit after the objects it
// serves, crashes the process when every test runs in it.
QApplication& app() {
    return guitest::gui_app();
}

// Compares the whole caption and returns null when nothing matches, which is how the test shows
// that Skip is absent.
QPushButton* button(QWidget& w, const QString& text) {
    for (auto* b : w.findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}
} // namespace

TEST(KfxFolderDialog, RowsPerSystemChoicesAndSkip) {
    app();
    testsupport::FreshSettings s;
    testsupport::TempDir dir;
    const std::string recent = (dir / "recent_kfx_folders_x64.json").string();
    auto mac_fields = default_effect_fields(platform::Os::MacOS, false, frame::process_environment());
    launcher::KfxFolderDialog mac("Choose Effects destination folders!", kNormalCaption, mac_fields, false,
                                  true, nullptr, recent);
    EXPECT_EQ(mac.findChildren<QComboBox*>().size(), 4u);
    EXPECT_EQ(mac.size(), QSize(580, 360));
    EXPECT_TRUE(mac.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(button(mac, "Skip"), nullptr);
    ASSERT_NE(button(mac, "Done"), nullptr);
    EXPECT_EQ(mac.combo(1)->currentText().toStdString(), "/Library/Audio/Plug-ins/VST");

    mac.choose(1, "/chosen/vst");
    EXPECT_EQ(mac.combo(1)->currentText().toStdString(), "/chosen/vst");
    // The default plus the chosen folder make 2; the recent list in a new temporary folder adds no
    // others.
    EXPECT_EQ(mac.combo(1)->count(), 2);
    // The click must be queued before invoke(), which returns only after a button ends it; the
    // timer fires once an event loop runs.
    QTimer::singleShot(0, &mac, [&] { button(mac, "Done")->click(); });
    auto choices = mac.invoke();
    EXPECT_EQ(choices[1], (std::pair<std::string, std::optional<std::string>>("VST", "/chosen/vst")));

    auto win_fields = default_effect_fields(platform::Os::Windows, true, frame::process_environment());
    launcher::KfxFolderDialog win("Choose Effects destination folders!", kX32Caption, win_fields, true, false,
                                  nullptr, (dir / "recent_kfx_folders.json").string());
    EXPECT_EQ(win.findChildren<QComboBox*>().size(), 3u);
    ASSERT_NE(button(win, "Skip"), nullptr);
    QTimer::singleShot(0, &win, [&] { button(win, "Skip")->click(); });
    for (const auto& [field, folder] : win.invoke())
        EXPECT_FALSE(folder.has_value()) << field;
}

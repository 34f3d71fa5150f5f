// The test seam that tells the journeys what the windows show: what it writes and how.
#include "gui_support.h"
#include "launcher/kit/dialog.h"
#include "launcher/ui_probe.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPushButton>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

// Widgets need the application before each test. The variable belongs to the whole process, so it
// is removed afterwards and no later test starts a probe by accident.
struct UiProbeTest : ::testing::Test {
    void SetUp() override { guitest::gui_app(); }
    void TearDown() override { unsetenv("KOLVRANE_UI_PROBE"); }
};

} // namespace

TEST_F(UiProbeTest, VisibleWidgetsWithTheirStateOneLineEach) {
    launcher::kit::Dialog dialog("Probe");
    dialog.setObjectName("probe_dialog");
    // The tab here and the newline in the button's tooltip are the output's own separators:
    // written as they are, they would split a field or a line.
    auto* label = new QLabel("two\tparts<br>and a line", &dialog);
    label->setObjectName("note");
    label->setTextFormat(Qt::RichText);
    auto* button = new QPushButton("Go", &dialog);
    button->setObjectName("go_btn");
    button->setEnabled(false);
    button->setToolTip("Waits for\nthe checks");
    auto* hidden = new QPushButton("Hidden", &dialog);
    hidden->setObjectName("hidden_btn");
    dialog.addWidget(label);
    dialog.addWidget(button);
    dialog.addWidget(hidden);
    // Hidden explicitly, because showing the dialog would otherwise show this child too.
    hidden->hide();
    dialog.show();
    ASSERT_TRUE(guitest::wait_for([&] { return dialog.isVisible(); }));

    const QStringList lines = launcher::describe_visible_widgets().split('\n', Qt::SkipEmptyParts);
    // Looks a line up by its first field, the path of object names, and returns all its fields, or
    // an empty list if the widget was not written.
    const auto find = [&](const QString& path) {
        for (const QString& line : lines)
            if (line.section('\t', 0, 0) == path)
                return line.split('\t');
        return QStringList();
    };
    const QStringList go = find("probe_dialog/go_btn");
    // A fixed count of eleven shows that no text added a separator, and it guards the indexing
    // below.
    ASSERT_EQ(go.size(), 11) << lines.join('\n').toStdString();
    EXPECT_EQ(go[1], "QPushButton");
    EXPECT_EQ(go[3], "0"); // off
    EXPECT_EQ(go[5], "-"); // not checkable
    EXPECT_EQ(go[7], "Go");
    EXPECT_EQ(go[8], "Waits for the checks");
    // Field 2 is the position on the screen with the size, while field 10 is the position within
    // the dialog.
    const QPoint at = button->mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(go[2],
              QString("%1,%2,%3,%4").arg(at.x()).arg(at.y()).arg(button->width()).arg(button->height()));
    const QPoint in = button->mapTo(&dialog, QPoint(0, 0));
    EXPECT_EQ(go[10], QString("%1,%2").arg(in.x()).arg(in.y()));
    const QStringList note = find("probe_dialog/note");
    ASSERT_EQ(note.size(), 11);
    EXPECT_EQ(note[7], "two parts and a line"); // what the label shows, on one line
    EXPECT_EQ(find("probe_dialog")[7], "Probe");
    EXPECT_TRUE(find("probe_dialog/hidden_btn").isEmpty());
}

TEST_F(UiProbeTest, OffWithoutTheVariableAndWrittenForTheOwnerOnlyReplacingALink) {
    unsetenv("KOLVRANE_UI_PROBE");
    EXPECT_EQ(launcher::start_ui_probe_from_environment(), nullptr);

    testsupport::TempDir dir;
    const auto target = dir.path() / "elsewhere.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // link is made.
    std::ofstream(target) << "keep";
    const auto probe = dir.path() / "ui.txt";
    std::filesystem::create_symlink(target, probe);
    setenv("KOLVRANE_UI_PROBE", probe.c_str(), 1);
    launcher::kit::Dialog dialog("Probe");
    dialog.setObjectName("probe_dialog");
    dialog.show();
    // Owned here and declared after the folder and the dialog, so the timer is destroyed first and
    // cannot write into a folder that has been removed.
    std::unique_ptr<QObject> timer(launcher::start_ui_probe_from_environment());
    ASSERT_NE(timer, nullptr);
    // The link disappearing is the sign of the first write: the probe puts a new file in its place
    // and does not write through it.
    ASSERT_TRUE(guitest::wait_for([&] { return !std::filesystem::is_symlink(probe); }));
    QFile file(QString::fromStdString(probe.string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(file.readAll()).contains("probe_dialog\t"));
    // Compares all permission bits, so any access for the group or for others would fail, not just
    // a missing owner bit.
    EXPECT_EQ(std::filesystem::status(probe).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The link's former target must still hold its old text; a write that followed the link would
    // have replaced it.
    std::ifstream kept(target);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
}

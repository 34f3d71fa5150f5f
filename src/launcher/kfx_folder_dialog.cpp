/*
 * Asks for an installation folder for each given field and returns the answers in field order. The
 * list of recent folders holds the state: a pick or a browsed folder is recorded there, and the
 * combo box is then rebuilt from it with the first entry selected. The result is read from the
 * combo boxes after the dialog has closed, so the dialog must still exist at that point. The
 * presenter wraps this into one blocking call for a request.
 */
#include "launcher/kfx_folder_dialog.h"

#include "frame/persistent_storage.h"
#include "launcher/kit/widgets.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace launcher {

namespace {
// The selectors name the dialog's object name, so the style applies only while the constructor
// sets exactly that name.
const char* kStyle = R"(
QDialog#KfxFolderDialog { background-color: black; border: 2px solid gray; }
QDialog#KfxFolderDialog QLabel { color: white; background: transparent; }
QDialog#KfxFolderDialog QPushButton {
    color: white; background-color: black; border: 2px solid gray;
    padding: 1px 5px 1px 5px; font-family: "Roboto"; font-size: 12px; font-weight: bold;
}
)";
} // namespace

// Without a file of its own, the dialog uses the recent folders list that belongs to the x64 flag.
// The window has no frame and so no close button; has_cancel decides whether a "Skip" button is
// offered.
KfxFolderDialog::KfxFolderDialog(const QString& title, const QString& caption,
                                 std::vector<sw_bundle::FolderField> fields, bool has_cancel, bool x64,
                                 QWidget* parent, const std::string& recent_folders_file)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint), m_fields(std::move(fields)),
      m_recent(frame::get_storage(recent_folders_file.empty() ? sw_bundle::recent_folders_path(x64)
                                                              : recent_folders_file)) {
    setObjectName("KfxFolderDialog");
    setWindowTitle(title);
    setFixedSize(580, 360);
    setStyleSheet(kStyle);

    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(caption, this);
    heading->setTextFormat(Qt::RichText);
    layout->addWidget(heading);

    for (size_t k = 0; k < m_fields.size(); ++k) {
        const int index = static_cast<int>(k);
        auto* row = new QHBoxLayout;
        auto* name = new QLabel(QString::fromStdString(m_fields[k].name), this);
        name->setMinimumWidth(48);
        auto* combo = new kit::ComboBox(this);
        combo->setObjectName(QString::fromStdString("folders_" + m_fields[k].name));
        combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        auto* browse = new QPushButton("...", this);
        // Must come before refill(), which looks the combo box up by its index and would throw for
        // one not yet in the list.
        m_combos.push_back(combo);
        refill(index);
        // activated is sent for a user's pick, not for changes made by code, so the rebuild in
        // refill() does not call choose() again.
        connect(combo, QOverload<int>::of(&QComboBox::activated), this,
                [this, index, combo](int) { choose(index, combo->currentText()); });
        connect(browse, &QPushButton::clicked, this, [this, index] {
            const QString field = QString::fromStdString(m_fields[static_cast<size_t>(index)].name);
            const QString folder = QFileDialog::getExistingDirectory(
                this, QString("Select %1 folder").arg(field), QDir::homePath(), QFileDialog::ShowDirsOnly);
            // An empty folder means the selection was cancelled; the field then keeps what it had.
            if (!folder.isEmpty())
                choose(index, folder);
        });
        row->addWidget(name);
        row->addWidget(combo, 1);
        row->addWidget(browse);
        layout->addLayout(row);
    }
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout;
    if (has_cancel) {
        auto* skip = new QPushButton("Skip", this);
        connect(skip, &QPushButton::clicked, this, [this] {
            // Set before the dialog closes, because reject() also runs for Escape, which keeps the
            // choices. The flag is what tells the two apart.
            m_cancelled = true;
            reject();
        });
        buttons->addWidget(skip);
    }
    buttons->addStretch(1);
    auto* done = new QPushButton("Done", this);
    done->setDefault(true);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(done);
    layout->addLayout(buttons);
}

// Selects the first recent folder. With no recent folders the combo box stays empty and its text
// is an empty string.
void KfxFolderDialog::refill(int field_index) {
    QComboBox* combo = m_combos.at(static_cast<size_t>(field_index));
    combo->clear();
    for (const auto& folder : m_recent.folders(m_fields.at(static_cast<size_t>(field_index))))
        combo->addItem(QString::fromStdString(folder));
    combo->setCurrentIndex(0);
}

// The pick stays selected only because use() is expected to put it at the front of the list. It is
// recorded at once, so a later "Skip" does not take it back out of the recent folders.
void KfxFolderDialog::choose(int field_index, const QString& folder) {
    m_recent.use(m_fields.at(static_cast<size_t>(field_index)), folder.toStdString());
    refill(field_index);
}

// Gives one entry per field in either case. After "Skip" each has no value, which differs from the
// empty string of a field without a folder, so callers should test for the value first.
sw_bundle::FolderChoices KfxFolderDialog::get_install_folders() const {
    sw_bundle::FolderChoices out;
    for (size_t k = 0; k < m_fields.size(); ++k) {
        if (m_cancelled)
            out.emplace_back(m_fields[k].name, std::nullopt);
        else
            out.emplace_back(m_fields[k].name, m_combos[k]->currentText().toStdString());
    }
    return out;
}

sw_bundle::FolderChoices KfxFolderDialog::invoke() {
    exec(); // "Done" and closing the window both keep the choices; "Skip" clears them
    return get_install_folders();
}

// The dialog lives on the stack and blocks until it is closed, so this has to be called on the UI
// thread. It has no parent window.
sw_bundle::FolderChoices KfxFolderDialogPresenter::invoke(const sw_bundle::FolderDialogRequest& request) {
    KfxFolderDialog dialog(QString::fromStdString(request.title), QString::fromStdString(request.caption),
                           request.fields, request.has_cancel, request.x64, nullptr,
                           request.recent_folders_file);
    return dialog.invoke();
}

} // namespace launcher

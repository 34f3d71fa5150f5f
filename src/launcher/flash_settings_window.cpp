/*
 * Builds a dialog that edits the station settings kept in one file of a versions folder, with one
 * text field per settings key. The constructor loads the file, or falls back to defaults whose
 * probe ids are labelled from the flashing rules, and fills the fields from the result. From then
 * on the fields hold the working state: browsing only changes a field's text, and saving reads all
 * of them back into a fresh settings object before the file is written. Errors are shown in the
 * label under the fields and leave the dialog open.
 */
#include "launcher/flash_settings_window.h"

#include "flash/device_flasher.h"
#include "flash/flash_rules.h"
#include "frame/log.h"
#include "launcher/kit/seams.h"

#include <QFileDialog>

#include <QGridLayout>
#include <QHBoxLayout>
#include <algorithm>

namespace launcher {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRedMark = "QLineEdit {background-color: #f52525;}";

// The size test must come first: with a shorter text the unsigned subtraction would wrap and
// compare would throw. For "Tool_Path" and "_Path" the comparison starts at 9 - 5 = 4.
bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

/// Labels of the steps that take a probe id, in the order of the rules, each once.
std::vector<std::string> probe_labels(const std::string& device_slug) {
    std::vector<std::string> labels;
    try {
        for (const auto& rule :
             flash::read_rules(flash::flashsoft_installed_folder(device_slug) / flash::kRulesFileName))
            for (const auto& step : rule.steps)
                if (flash::takes_probe_id(step.tool) &&
                    std::find(labels.begin(), labels.end(), step.label) == labels.end())
                    labels.push_back(step.label);
    } catch (const std::exception& e) {
        // Unreadable rules are not fatal: the labels come back empty and the window still opens.
        frame::w("No probe labels from the rules:", e.what());
    }
    return labels;
}

} // namespace

FlashSettingsWindow::FlashSettingsWindow(const std::string& device_slug, fs::path versions_folder,
                                         QWidget* parent)
    : kit::Dialog("Settings", parent), m_file(std::move(versions_folder) / flash::kSettingsFileName) {
    setObjectName("flash_settings_window");
    flash::ProjectSettings settings;
    try {
        settings = flash::ProjectSettings::load(m_file);
    } catch (const std::exception& e) {
        // Any failed load lands here, not just a missing file. The assignment did not happen, so
        // settings still holds its defaults, and these are written to the file at once.
        frame::w("Station settings not read, defaults stored:", e.what());
        settings.set_empty_programmer_ids(probe_labels(device_slug));
        try {
            settings.save(m_file);
        } catch (const std::exception& error) {
            // The window opens even so, with the defaults in its fields.
            frame::e(error.what());
        }
    }

    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(10);
    int row = 0;
    for (const auto& key : flash::ProjectSettings::keys()) {
        auto* label = new kit::Label(QString::fromStdString(key), this);
        label->setFixedWidth(200);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(label, row, 0);
        auto* edit = new kit::LineEdit(QString::fromStdString(settings.text(key)), this);
        edit->setObjectName(QString::fromStdString(key + "_edit"));
        edit->setMinimumWidth(360); // a tool's whole path shows
        grid->addWidget(edit, row, 1);
        // save() and choose_folder() look fields up with at(), which throws for an unknown key, so
        // every key needs its entry here.
        m_fields[key] = edit;
        if (ends_with(key, "_Path") || ends_with(key, "_folder")) {
            auto* browse = new kit::SecondaryButton("...", this);
            browse->setObjectName(QString::fromStdString(key + "_browse"));
            grid->addWidget(browse, row, 2);
            // The key is captured by value because the click comes long after the loop's reference
            // has ended.
            connect(browse, &QPushButton::clicked, this, [this, key] { choose_folder(key); });
        }
        ++row;
    }
    // The fields and the message under them keep clear of the window's edges.
    auto* body = new kit::Widget(this);
    body->setObjectName("body");
    body->box()->setContentsMargins(16, 12, 16, 8);
    body->box()->addLayout(grid);
    body->addSpacing(6);
    m_info = new kit::Label(body);
    m_info->setObjectName("settings_info");
    m_info->setWordWrap(true);
    body->addWidget(m_info);
    addWidget(body, 1);

    auto* footer = add_footer();
    footer->addStretch(1);
    auto* save_btn = new kit::Button("SAVE", footer);
    save_btn->setObjectName("save_btn");
    auto* close_btn = new kit::SecondaryButton("CLOSE", footer);
    close_btn->setObjectName("settings_close_btn");
    footer->addWidget(save_btn);
    footer->addSpacing(8);
    footer->addWidget(close_btn);
    footer->addStretch(1);
    connect(save_btn, &QPushButton::clicked, this, [this] { save(); });
    connect(close_btn, &QPushButton::clicked, this, &QWidget::close);
}

// Stops at the first value that apply() rejects, marks that field and returns false with the file
// not yet touched, so one wrong field keeps the others from being stored too.
bool FlashSettingsWindow::save() {
    // Clears the mark of an earlier attempt, or a corrected field would stay red.
    for (auto& [key, edit] : m_fields)
        edit->setStyleSheet({});
    m_info->clear();
    flash::ProjectSettings settings;
    for (const auto& key : flash::ProjectSettings::keys()) {
        try {
            settings.apply(key, m_fields.at(key)->text().toStdString());
        } catch (const std::exception& e) {
            m_fields.at(key)->setStyleSheet(kRedMark);
            m_info->setText(QString::fromStdString(e.what()));
            return false;
        }
    }
    try {
        settings.save(m_file);
    } catch (const std::exception& e) {
        frame::e(e.what());
        m_info->setText(QString::fromStdString(e.what()));
        return false;
    }
    m_info->setText("Saved");
    return true;
}

// An answer queued in kit::Answers replaces the folder dialog.
void FlashSettingsWindow::choose_folder(const std::string& key) {
    QString folder;
    if (auto pre = kit::Answers::instance().next_file())
        folder = *pre;
    else
        folder = QFileDialog::getExistingDirectory(this, "Choose folder", m_fields.at(key)->text());
    // A cancelled dialog returns an empty string, which keeps the field's text. A chosen folder
    // reaches the file only through save().
    if (!folder.isEmpty())
        m_fields.at(key)->setText(folder);
}

} // namespace launcher

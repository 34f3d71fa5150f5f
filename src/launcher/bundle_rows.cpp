/*
 * Builds the rows that offer a bundle's versions in a drop-down and keeps the check box or the
 * button beside it in step with the choice. set_bundle() stores the data and calls refresh(),
 * which fills the drop-down and ends in on_version_selected(); that one reads the version back out
 * of the item's text, so the text itself carries the choice. selection_due() then decides, by the
 * update rules and the policy from rows_policy(), whether the choice can be installed. The device
 * variant adds the button, a floating information label and the writing of an offline answer.
 */
#include "launcher/bundle_rows.h"

#include "dev/remote_device.h"
#include "frame/errors.h"
#include "frame/json_text.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "launcher/main_dialog.h"
#include "launcher/update_entry.h"
#include "platform/raw_file.h"

#include <QEvent>
#include <QMouseEvent>

#include <algorithm>
#include <filesystem>

namespace launcher {

namespace {
constexpr const char* kLoading = "Loading...";
constexpr const char* kUnable = "Unable to show bundles";
} // namespace

// Falls back to the stored settings when no main window exists, so the rules can be asked without
// one.
update::InstallPolicy rows_policy() {
    if (MainDialog* window = MainDialog::instance())
        return window->install_policy();
    return update::InstallPolicy::from_store(frame::get_slug_storage());
}

bool should_be_installed(sw_bundle::SwControl& component, dev::RemoteDevice* device) {
    return update::should_be_installed(component, device, rows_policy());
}

// With 2.1.0 installed, an offered 2.0.0 is "old", 2.1.0 is "current" and 2.2.0 is "new". The
// words are not only shown: the device row picks its button text by comparing them, so a changed
// word must be changed there too.
const char* version_label(const toolkit::version& offered, const toolkit::version& installed) {
    if (offered < installed)
        return "old";
    if (offered == installed)
        return "current";
    return "new";
}

BundleRow::BundleRow(const std::string& slug, std::shared_ptr<dev::RemoteDevice> device,
                     sw_bundle::DriskUpdateI* ui, QWidget* parent)
    : kit::Row(slug, std::move(device), parent), upd_ui(ui) {
    m_version_box = new QWidget(panel());
    auto* box = new kit::VBoxLayout(m_version_box);
    auto* label = new kit::Label("Bundle Version", m_version_box);
    label->setObjectName("bundle_version_lbl");
    box->addWidget(label);
    auto* line = new kit::HBoxLayout();
    updates_combo = new kit::ComboBox(m_version_box);
    updates_combo->setObjectName("updates_combo");
    updates_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    updates_combo->setMinimumWidth(190);
    updates_combo->setEnabled(false);
    update_check = new kit::CheckBox(m_version_box);
    update_check->setObjectName("update_check");
    update_check->setEnabled(false);
    line->addWidget(updates_combo, 1);
    line->addSpacing(8);
    line->addWidget(update_check);
    box->addLayout(line);
    right()->addStretch(5);
    right()->addWidget(m_version_box);
    right()->addStretch(7);
    // Clearing and refilling the drop-down changes its text several times. The flag mutes those
    // steps, and refresh() makes one call itself at the end.
    connect(updates_combo, &QComboBox::currentTextChanged, this, [this](const QString& text) {
        if (!m_refreshing)
            on_version_selected(text);
    });
    connect(update_check, &QCheckBox::toggled, this, [this] { emit selection_changed(); });
}

// Both flags are cleared before the refresh, because refresh() reads them when there is no bundle.
// Passing none therefore leaves an empty, disabled drop-down.
void BundleRow::set_bundle(std::optional<sw_bundle::BundleOfVersions> b) {
    downloading = false;
    download_error = false;
    bundle = std::move(b);
    refresh();
}

// Rebuilds the row from its fields alone, so it can be called again after a change to any of them.
// A bundle with versions wins over the loading text, and that over the error text.
void BundleRow::refresh() {
    m_refreshing = true;
    // Reset before the query below: if that throws, the row counts as having nothing installed and
    // nothing newer, instead of keeping the last answer.
    version_installed = toolkit::version("0");
    m_has_newer_bundle = false;
    updates_combo->clear();
    updates_combo->setEnabled(false);
    update_check->setEnabled(false);
    update_check->setChecked(false);
    if (bundle && !bundle->versions.empty()) {
        updates_combo->setEnabled(true);
        update_check->setEnabled(true);
        try {
            version_installed = bundle->version_installed(device().get());
            // Without an installed version this stays false, however many versions are offered.
            m_has_newer_bundle = bool(version_installed) && bundle->version_latest() > version_installed;
        } catch (const std::exception& ex) {
            frame::e(frame::describe_exception(ex));
        }
        for (const auto& bc : bundle->versions) {
            QStringList tip;
            for (const auto& c : bc.components)
                tip << QString::fromStdString(c->type.value_or("?") + ": " + c->version.to_string());
            const QString text = QString("%1  (%2)")
                                     .arg(QString::fromStdString(bc.version.to_string()),
                                          version_label(bc.version, version_installed));
            // Inserting at the front reverses the bundle's order: versions listed as 1.0, 1.1, 1.2
            // appear as 1.2, 1.1, 1.0. The index 0 chosen below is thus the last one listed.
            updates_combo->insertItem(0, text);
            updates_combo->setItemData(0, tip.join("\n"), Qt::ToolTipRole);
        }
        updates_combo->setCurrentIndex(0);
    } else if (downloading) {
        updates_combo->addItem(kLoading);
    } else if (download_error) {
        updates_combo->addItem(kUnable);
        updates_combo->setItemData(0, QString::fromStdString(download_error_text), Qt::ToolTipRole);
    }
    updates_combo->setToolTip(download_error && !bundle ? QString::fromStdString(download_error_text)
                                                        : QString());
    m_refreshing = false;
    // Needed because the signal was muted. The call is virtual, so a derived row updates its
    // button here as well.
    on_version_selected(updates_combo->currentText());
}

// Null stands for no bundle, no selection or a version the bundle does not know. Other exceptions
// than BundleError pass on to the caller.
sw_bundle::BundleOfComponents* BundleRow::get_selected_bundle_version() {
    if (!bundle || !version_selected)
        return nullptr;
    try {
        return &bundle->get_bc_version(*version_selected);
    } catch (const sw_bundle::BundleError&) {
        return nullptr;
    }
}

// In "1.4.2  (old)" the brackets are at 7 and 11, so the three characters from 8 on, "old", are
// returned. A text without brackets gives an empty string.
QString BundleRow::selected_label() const {
    const QString text = updates_combo->currentText();
    const int open = text.lastIndexOf('(');
    const int close = text.lastIndexOf(')');
    return open >= 0 && close > open ? text.mid(open + 1, close - open - 1) : QString();
}

bool BundleRow::selection_due() {
    auto* bc = get_selected_bundle_version();
    return bc && update::anything_due(*bc, device().get(), rows_policy());
}

// The first word that is a valid version is taken: "1.4.2  (new)" selects 1.4.2. The selection is
// reset first, so a text without a version leaves none, and selection_due() then turns the check
// box off.
void BundleRow::on_version_selected(const QString& text) {
    version_selected.reset();
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts))
        if (toolkit::version::valid(word.toStdString())) {
            version_selected = toolkit::version(word.toStdString());
            break;
        }
    // A tick made for one version must not carry over to the next. Clearing it emits
    // selection_changed through the box's own signal, so listeners can be called twice for one
    // change.
    update_check->setChecked(false);
    update_check->setEnabled(selection_due());
    emit selection_changed();
}

UpdateButtonedBundleRow::UpdateButtonedBundleRow(const std::string& slug,
                                                 std::shared_ptr<dev::RemoteDevice> device,
                                                 sw_bundle::DriskUpdateI* ui, QWidget* parent,
                                                 MainDialog* main)
    : BundleRow(slug, std::move(device), ui, parent), main_dialog(main) {
    // The box is hidden, not removed, since the base class goes on setting it in every refresh.
    update_check->hide();
    auto* line = new kit::HBoxLayout();
    device_info_btn = new kit::SecondaryTextButton("Device Info", panel());
    device_info_btn->setObjectName("device_info_btn");
    update_button = new kit::Button("Update", panel());
    update_button->setObjectName("update_button");
    update_button->setEnabled(false);
    line->addWidget(device_info_btn, 0, Qt::AlignLeft);
    line->addStretch(1);
    line->addWidget(update_button);
    if (settingskit::truthy(settingskit::settings().get_or("PREPARE_NONETWORK", false))) {
        prepare_button = new kit::Button("Prepare", panel());
        prepare_button->setObjectName("prepare_button");
        line->addSpacing(8);
        line->addWidget(prepare_button);
        connect(prepare_button, &QPushButton::clicked, this, [this] { prepare_offline(); });
    }
    right()->addStretch(1);
    right()->addLayout(line);
    right()->addStretch(2);
    // Child of the row but in no layout: it floats over the other parts, and toggle_device_info()
    // has to place it.
    device_info_lbl = new QLabel(this);
    device_info_lbl->setObjectName("device_info_lbl");
    device_info_lbl->setTextFormat(Qt::PlainText);
    // The serial and versions are what support asks for: they can be selected and copied.
    device_info_lbl->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    device_info_lbl->setContextMenuPolicy(Qt::DefaultContextMenu);
    device_info_lbl->hide();
    device_info_lbl->installEventFilter(this);
    connect(device_info_btn, &QPushButton::clicked, this, [this] { toggle_device_info(); });
    connect(update_button, &QPushButton::clicked, this, [this] {
        if (main_dialog)
            start_update_process(*main_dialog, UpdateOrigin::Row, this);
    });
}

void UpdateButtonedBundleRow::toggle_device_info() {
    if (device_info_lbl->isVisible()) {
        device_info_lbl->hide();
        return;
    }
    const QPoint at = device_info_btn->mapTo(this, QPoint(0, 0)) + QPoint(20, 0);
    // Never past the row's right edge.
    device_info_lbl->adjustSize();
    // Uses the width that adjustSize() has just set. In a row 600 wide, a label 300 wide starts at
    // 296 at most, which leaves 4 pixels free.
    device_info_lbl->move(std::min(at.x(), width() - device_info_lbl->width() - 4), at.y());
    device_info_lbl->raise();
    device_info_lbl->show();
}

bool UpdateButtonedBundleRow::eventFilter(QObject* watched, QEvent* event) {
    // A click hides it; a drag that selected text leaves it for the copy.
    if (watched == device_info_lbl && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton && !device_info_lbl->hasSelectedText()) {
        toggle_device_info();
        return true;
    }
    return BundleRow::eventFilter(watched, event);
}

// The base call comes first because it sets the version that selection_due() reads. Without a
// label word the text is "Update".
void UpdateButtonedBundleRow::on_version_selected(const QString& text) {
    BundleRow::on_version_selected(text);
    const bool due = selection_due();
    update_button->setEnabled(due);
    const QString label = selected_label();
    update_button->setText(label == "old" ? "Downgrade" : label == "current" ? "Re-install" : "Update");
}

// Returns false without a bundle, a selection or a device. A failure while writing is logged and
// also gives false, so nothing is thrown for a std::exception.
bool UpdateButtonedBundleRow::prepare_offline() {
    if (!bundle || !version_selected || !device())
        return false;
    try {
        auto reduced = bundle->copy();
        // Only the copy is reduced to the selected version; the row keeps offering all of them.
        std::erase_if(reduced.versions, [this](const auto& bc) { return bc.version != *version_selected; });
        const std::string folder = frame::locations().slug_folder(slug());
        std::filesystem::create_directories(folder);
        const std::string file = (std::filesystem::path(folder) / "nn.json").string();
        // replace_file() reports by a text that is empty on success. Throwing it leads into the
        // same handler as a folder that cannot be created.
        if (auto error =
                platform::replace_file(file, frame::dump_json(reduced.data(), frame::kOneLine), 0666);
            !error.empty())
            throw frame::KolvraneError("cannot write " + file + ": " + error);
        frame::i("Prepared offline bundle", file);
        return true;
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        return false;
    }
}

} // namespace launcher

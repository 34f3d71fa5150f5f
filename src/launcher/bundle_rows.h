#pragma once
// Rows that offer the versions of one software bundle: a drop-down of the offered versions,
// each marked against what is installed, and the check box (or, for device rows, the "Update"
// button) that selects one for installation.
#include "launcher/kit/row.h"
#include "sw_bundle/bundle_of_versions.h"
#include "sw_bundle/update_ui.h"
#include "update/install_policy.h"

#include <memory>
#include <optional>
#include <string>

namespace launcher {

class MainDialog;

/// Whether the update runner would install `component` for `device` (the window's install modes).
bool should_be_installed(sw_bundle::SwControl& component, dev::RemoteDevice* device);
/// The rules the rows enable their buttons by: the update runner's, with the window's modes.
update::InstallPolicy rows_policy();

/// "old", "current" or "new": an offered version against the installed one.
const char* version_label(const toolkit::version& offered, const toolkit::version& installed);

class BundleRow : public kit::Row {
    Q_OBJECT
public:
    BundleRow(const std::string& slug, std::shared_ptr<dev::RemoteDevice> device,
              sw_bundle::DriskUpdateI* upd_ui, QWidget* parent = nullptr);

    /// UI thread: takes the bundle (or none), clears the loading and error flags, refreshes.
    void set_bundle(std::optional<sw_bundle::BundleOfVersions> bundle);
    virtual void refresh();
    virtual bool has_newer_bundle() const { return m_has_newer_bundle; }
    /// The bundle's version that the drop-down selects; null without one.
    sw_bundle::BundleOfComponents* get_selected_bundle_version();
    virtual void update_all() {}

    const std::string& slug_str() const { return slug(); }
    sw_bundle::DriskUpdateI* upd_ui;
    std::optional<sw_bundle::BundleOfVersions> bundle;
    toolkit::version version_installed{"0"};
    std::optional<toolkit::version> version_selected;
    bool downloading = false;
    bool download_error = false;
    /// Why the online service gave no bundles, in plain words (the drop-down's tip).
    std::string download_error_text;
    kit::ComboBox* updates_combo;
    kit::CheckBox* update_check;

signals:
    /// The selected version or the check box changed.
    void selection_changed();

protected:
    virtual void on_version_selected(const QString& text);
    /// The selected version's "label" word, "" without one.
    QString selected_label() const;
    /// Whether something of the selected version is due.
    bool selection_due();
    /// The label line and its box, for rows that move them.
    QWidget* version_box() const { return m_version_box; }

    bool m_has_newer_bundle = false;

private:
    QWidget* m_version_box;
    bool m_refreshing = false;
};

class UpdateButtonedBundleRow : public BundleRow {
    Q_OBJECT
public:
    UpdateButtonedBundleRow(const std::string& slug, std::shared_ptr<dev::RemoteDevice> device,
                            sw_bundle::DriskUpdateI* upd_ui, QWidget* parent, MainDialog* main_dialog);

    QPushButton* update_button;
    QPushButton* prepare_button = nullptr;
    QPushButton* device_info_btn;
    QLabel* device_info_lbl;
    MainDialog* main_dialog;

    /// Shows or hides the information label by the "Device Info" button.
    void toggle_device_info();
    /// Writes the selected version as the offline answer "nn.json" of the device's type.
    bool prepare_offline();

protected:
    void on_version_selected(const QString& text) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace launcher

#pragma once
// The folder dialog of effects installation: one row per plug-in format with the recent
// folders and a folder chooser, "Skip" (when offered) and "Done".
#include "sw_bundle/effect_folders.h"

#include <QDialog>

#include <vector>

class QComboBox;

namespace launcher {

class KfxFolderDialog : public QDialog {
public:
    KfxFolderDialog(const QString& title, const QString& caption, std::vector<sw_bundle::FolderField> fields,
                    bool has_cancel = false, bool x64 = false, QWidget* parent = nullptr,
                    const std::string& recent_folders_file = {});
    /// Shows the dialog modally and returns the choices (every folder empty after "Skip").
    sw_bundle::FolderChoices invoke();
    /// The choices as they stand, without showing the dialog.
    sw_bundle::FolderChoices get_install_folders() const;
    /// Makes `folder` the field's folder and the most recent one.
    void choose(int field_index, const QString& folder);
    QComboBox* combo(int field_index) const { return m_combos.at(static_cast<size_t>(field_index)); }

private:
    void refill(int field_index);

    std::vector<sw_bundle::FolderField> m_fields;
    std::vector<QComboBox*> m_combos;
    sw_bundle::RecentFolders m_recent;
    bool m_cancelled = false;
};

/// Shows KfxFolderDialog for the core's requests; registered at start-up.
class KfxFolderDialogPresenter : public sw_bundle::FolderDialogPresenter {
public:
    sw_bundle::FolderChoices invoke(const sw_bundle::FolderDialogRequest& request) override;
};

} // namespace launcher

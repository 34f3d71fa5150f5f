#pragma once
// The station settings of one device type's flash software, one row per key.
#include "flash/project_settings.h"
#include "launcher/kit/dialog.h"

#include <filesystem>
#include <map>
#include <string>

namespace launcher {

class FlashSettingsWindow : public kit::Dialog {
    Q_OBJECT
public:
    /// `versions_folder`: where "_settings.json" lives; the rules of the installed version
    /// below it name the probe labels.
    FlashSettingsWindow(const std::string& device_slug, std::filesystem::path versions_folder,
                        QWidget* parent = nullptr);

    QSize sizeHint() const override { return {640, 200}; }
    QLineEdit* field(const std::string& key) const { return m_fields.at(key); }
    /// Applies the rows in order and stores them; false (the faulty row marked red, the reason
    /// in the info line) when one cannot be read or the file not written.
    bool save();

private:
    void choose_folder(const std::string& key);

    std::filesystem::path m_file;
    std::map<std::string, QLineEdit*> m_fields;
    QLabel* m_info;
};

} // namespace launcher

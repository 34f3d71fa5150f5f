#pragma once
// The launcher flags: one check box per switch option with its help, and a free-text line
// for everything else.
#include "launcher/kit/dialog.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

class QScrollArea;
class QShowEvent;

namespace launcher::kit {

class FlagsDialog : public Dialog {
    Q_OBJECT
public:
    /// Option text, its switch value (only `true` can be ticked) and its help, in form order.
    using Options = std::vector<std::pair<std::string, std::pair<nlohmann::ordered_json, std::string>>>;

    FlagsDialog(const QString& title, Options all_args, const QString& args_txt, QWidget* parent = nullptr);

    /// Ticks the usable options named in `args_txt` (each once); the rest goes to the free text.
    void load(const QString& args_txt);
    /// The ticked options in form order, then the words of the free text.
    QStringList get() const;

    QPushButton* apply_btn() const { return m_apply; }
    QPushButton* cancel_btn() const { return m_cancel; }
    CheckBox* check(const std::string& option) const;
    QLineEdit* free_text() const { return m_free; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    /// The options' area as tall as they are at the dialog's width, within the screen.
    void fit_options();
    Options m_options;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_list = nullptr;
    int m_room = 500;
    std::vector<CheckBox*> m_checks;
    QLineEdit* m_free;
    QPushButton* m_apply;
    QPushButton* m_cancel;
};

} // namespace launcher::kit

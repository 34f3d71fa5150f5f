#pragma once
// Text dialogs: an editable text with a row of buttons, messages of four kinds, and a message
// with a "Change Log" button.
#include "launcher/kit/dialog.h"

#include <QTextEdit>

#include <map>
#include <utility>

namespace launcher::kit {

class GenericTextDialog : public Dialog {
    Q_OBJECT
public:
    using Buttons = std::vector<std::pair<QString, QString>>; ///< (label, object name)
    GenericTextDialog(const QString& title, const QString& text, QWidget* parent = nullptr,
                      const Buttons& buttons = {{"OK", "ok_btn"}, {"Cancel", "cancel_btn"}});
    QTextEdit* text_edit() const { return m_text; }
    QPushButton* button(const QString& name) const;

private:
    QTextEdit* m_text;
    std::map<QString, QPushButton*> m_buttons;
};

class MessageDialog : public Dialog {
    Q_OBJECT
public:
    MessageDialog(const QString& title, const QString& text, QWidget* parent = nullptr);
    /// The text without the paragraph wrapper.
    QString text() const { return m_text; }
    void set_text(const QString& text);
    QLabel* label() const { return m_label; }
    QPushButton* ok_btn() const { return m_ok; }
    QPushButton* cancel_btn() const { return m_cancel; }
    /// A wrapped rich-text label below the text.
    QLabel* add_note(const QString& object_name);
    /// A footer button before OK that leaves the dialog open.
    QPushButton* add_button(const QString& label, const QString& object_name);

protected:
    ListWidget* m_list;
    QLabel* m_label;
    Widget* m_footer;
    QPushButton* m_ok;
    QPushButton* m_cancel;

private:
    QString m_text;
};

class WarningDialog : public MessageDialog {
    Q_OBJECT
public:
    explicit WarningDialog(const QString& text, QWidget* parent = nullptr);
};

class ErrorDialog : public MessageDialog {
    Q_OBJECT
public:
    explicit ErrorDialog(const QString& text, QWidget* parent = nullptr);
};

class QuestionDialog : public MessageDialog {
    Q_OBJECT
public:
    explicit QuestionDialog(const QString& text, QWidget* parent = nullptr);
};

class ChangelogDialog : public MessageDialog {
    Q_OBJECT
public:
    ChangelogDialog(const QString& title, const QString& text, const QString& changelog,
                    QWidget* parent = nullptr);
    QPushButton* changelog_btn() const { return m_changelog_btn; }
    /// Writes "changelog.html" into `folder` and opens it in the browser; false when either failed.
    static bool open_changelog(const QString& changelog, const QString& folder);

private:
    QPushButton* m_changelog_btn;
    QString m_changelog;
};

} // namespace launcher::kit

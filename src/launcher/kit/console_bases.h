/*
 * Declares two windows that build their own layout and hand out the inner widgets as plain
 * pointers, so that other code can fill and connect them.
 */
#pragma once
// Bases of the admin console's windows: the log viewer and the settings console.
#include "launcher/kit/dialog.h"

#include <QListWidget>

namespace launcher::kit {

// Non-modal, unlike a Dialog with a parent by default; the right pane is read-only to the user,
// but code can still set its text.
class LogsDialog : public Dialog {
    Q_OBJECT
public:
    explicit LogsDialog(const QString& title, QWidget* parent = nullptr);
    QListWidget* left() const { return m_left; }
    QPlainTextEdit* right() const { return m_right; }
    Widget* footer() const { return m_footer; }

private:
    // Set once in the constructor and owned by the Qt parent chain: they live as long as the
    // dialog and must not be deleted separately.
    QListWidget* m_left;
    QPlainTextEdit* m_right;
    Widget* m_footer;
};

class AdminDialog : public Dialog {
    Q_OBJECT
public:
    explicit AdminDialog(const QString& title, QWidget* parent = nullptr);
    /// "options", "network" or "history".
    void set_tab(const QString& name);
    QPushButton* options_btn() const { return m_options_btn; }
    QPushButton* network_btn() const { return m_network_btn; }
    QPushButton* history_btn() const { return m_history_btn; }
    Widget* options_tab() const { return m_options_tab; }
    ListWidget* network_tab() const { return m_network_tab; }
    Widget* history_tab() const { return m_history_tab; }
    // Already connected to close the dialog; further connections run in addition to that.
    QPushButton* ok_btn() const { return m_ok; }
    QStackedWidget* pages() const { return m_pages; }

private:
    QPushButton* m_options_btn;
    QPushButton* m_network_btn;
    QPushButton* m_history_btn;
    Widget* m_options_tab;
    ListWidget* m_network_tab;
    Widget* m_history_tab;
    QStackedWidget* m_pages;
    QPushButton* m_ok;
};

} // namespace launcher::kit

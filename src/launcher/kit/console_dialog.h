#pragma once
// The console that shows the lines of a long operation, and the update console through which
// installers report their progress.
#include "launcher/kit/dialog.h"
#include "sw_bundle/update_ui.h"

namespace launcher::kit {

class ConsoleDialog : public Dialog {
    Q_OBJECT
public:
    explicit ConsoleDialog(const QString& title = "Console", QWidget* parent = nullptr);

    /// UI thread: appends a line; the view follows the end while auto-scroll is on.
    void add_row(QWidget* widget);
    /// UI thread: shows the console with "OK" disabled; `stop` enables it.
    void start();
    void stop();
    /// UI thread: removes every line.
    void clear();

    ListWidget* console() const;
    QPushButton* ok_btn() const;
    bool auto_scroll() const { return m_auto_scroll; }

signals:
    /// "OK" was clicked.
    void ok_clicked();

protected:
    void setVisible(bool visible) override;

private:
    /// The lines' list and the footer are made when first needed: a console that a session
    /// never shows (the update console) then costs the window's start nothing but its frame.
    void build() const;

    mutable ListWidget* m_console = nullptr;
    mutable QPushButton* m_ok = nullptr;
    bool m_auto_scroll = true;
    bool m_scrolling = false; // our own scroll-bar moves, not the user's
};

class UpdateConsole : public ConsoleDialog, public sw_bundle::DriskUpdateI {
    Q_OBJECT
public:
    explicit UpdateConsole(QWidget* parent = nullptr);

    void start_progress() override;
    void set_progress(int percent) override;
    void set_progress_label(const std::string& label) override;
    void reset_progress() override;
    void show_info(const std::string& info) override;
    void update_started(const std::string& status = {}) override;
    void update_complete(const std::string& status = {}) override;
    bool must_quit() override { return false; }
    void disable_info() override;
    void enable_info() override;

    ProgressBar* current_bar() const { return m_bar; }

private:
    void add_label(const std::string& text);

    QPointer<ProgressBar> m_bar;
    bool m_info_enabled = true;
};

} // namespace launcher::kit

#pragma once
// The kit's dialog: frameless and translucent, styled only by the application style sheet,
// with a header (icon, title, central and right sections, close button), a fade cover that
// dims it while a child dialog is open, centring on show and dragging that carries the parent.
#include "launcher/kit/widgets.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <string>
#include <vector>

namespace launcher::kit {

class MessageDialog;

/// What `show_message` does besides showing the text.
struct MessageOptions {
    QString ok_text = "OK";
    QString cancel_text = "Cancel";
    std::function<void()> on_ok;
    std::function<void()> on_cancel;
    bool nowrap = false;
    QWidget* parent = nullptr; ///< none: the dialog that shows it
    QString changelog;
    /// Called with the dialog before it shows (further content, buttons, OK's state).
    std::function<void(MessageDialog&)> prepare;
};

class Dialog : public QDialog {
    Q_OBJECT
public:
    explicit Dialog(const QString& title = {}, QWidget* parent = nullptr);

    /// The title label shows `text` with markup; the system's title is its plain text.
    void setWindowTitle(const QString& text);

    void fade();
    void unfade();
    int covers_count() const { return m_covers_count; }
    QWidget* cover() const { return m_cover; }

    /// Shows, fades the parent and centres on it (or on the screen); a visible dialog only
    /// comes to the front.
    void show();
    void bring_to_front();
    /// Moves to `point`, carrying the parent along (half speed while inside it).
    void move(const QPoint& point);
    void move(int x, int y) { move(QPoint(x, y)); }

    /// UI thread: keeps `dialog` alive in `dlgs` and shows it.
    void show_dialogue(Dialog* dialog);
    /// UI thread: a message of `type` ("e"/"error", "w"/"warning", "q"/"question",
    /// "c"/"changelog", anything else "Info"), logged without markup at level E.
    void show_message(const QString& type, const QString& text, MessageOptions options = {});
    void show_msg_i(const QString& text, MessageOptions options = {}) { show_message("i", text, options); }
    void show_msg_e(const QString& text, MessageOptions options = {}) { show_message("e", text, options); }
    void show_msg_w(const QString& text, MessageOptions options = {}) { show_message("w", text, options); }
    void show_msg_q(const QString& text, MessageOptions options = {}) { show_message("q", text, options); }
    void show_msg_c(const QString& text, MessageOptions options = {}) { show_message("c", text, options); }

    // Forwarded to the dialog's own vertical box.
    void addWidget(QWidget* w, int stretch = 0, Qt::Alignment alignment = {});
    void insertWidget(int index, QWidget* w, int stretch = 0, Qt::Alignment alignment = {});
    void removeWidget(QWidget* w);
    void addStretch(int stretch = 0);
    void insertStretch(int index, int stretch = 0);
    void addSpacing(int size);
    void addLayout(QLayout* layout, int stretch = 0);
    QLayoutItem* itemAt(int index) const;
    QBoxLayout* box() const { return m_layout; }

    /// A button bar ("footer") added at the bottom.
    Widget* add_footer();
    /// A footer with one centred "OK" ("ok_btn") that closes the dialog.
    Button* add_ok_footer();

    Widget* header() const { return m_header; }
    QBoxLayout* central() const { return m_central; }
    QBoxLayout* right() const { return m_right; }
    TitleLabel* title() const { return m_title; }
    QLabel* icon() const { return m_icon; }
    QPushButton* close_btn() const { return m_close_btn; }
    std::vector<Dialog*> dlgs() const;

    bool dont_propagate_move = false;
    bool dont_fade_parent = false;
    /// Escape closes the dialog (every other key is still ignored).
    bool escape_closes = false;

protected:
    bool event(QEvent* event) override;
    void setVisible(bool visible) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    /// How far in from its edges a dialog's background may differ from its flat colour: the
    /// style sheet's corner radius and border stay within it.
    static constexpr int kFrameBand = 16;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    Dialog* parent_dialog() const;
    void keep(Dialog* dialog);

private:
    void centre();

    QBoxLayout* m_layout;
    Widget* m_header;
    QLabel* m_icon;
    TitleLabel* m_title;
    QBoxLayout* m_central;
    QBoxLayout* m_right;
    QPushButton* m_close_btn;
    Widget* m_cover;
    int m_covers_count = 0;
    bool m_parent_faded = false;
    bool m_dragging = false;
    bool m_placed = false; ///< moved by the user or the code: it no longer follows its parent
    QPoint m_drag_position;
    std::vector<QPointer<Dialog>> m_dlgs;
    bool m_late_header = false; ///< size grip and title label wait for the fonts
    QString m_late_title;
};

} // namespace launcher::kit

#include "launcher/kit/dialog.h"

#include "frame/log.h"
#include "frame/resources.h"
#include "launcher/kit/message_dialogs.h"
#include "toolkit/markup.h"
#include "toolkit/ui_thread.h"

#include <QApplication>
#include <QDesktopWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

namespace launcher::kit {

Dialog::Dialog(const QString& title, QWidget* parent) : QDialog(parent) {
    setObjectName("dialog");
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::Dialog);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_AlwaysShowToolTips);
    setAttribute(Qt::WA_StyledBackground);
    if (parent)
        setWindowModality(Qt::ApplicationModal);

    // The cover is kept out of the layout because it must lie over everything; fade() and
    // resizeEvent() size it by hand.
    m_cover = new Widget(this);
    m_cover->setObjectName("cover");
    m_cover->hide();

    m_layout = new VBoxLayout(this);
    m_header = new Widget(this, new HBoxLayout());
    m_header->setObjectName("header");
    m_header->box()->setContentsMargins(14, 0, 10, 0);
    m_icon = new QLabel(m_header);
    m_icon->setObjectName("icon");
    if (const QPixmap& icon = launcher_icon(); !icon.isNull())
        m_icon->setPixmap(icon.scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_title = new TitleLabel(m_header);
    m_title->setObjectName("title");
    // Mouse events pass through the title, so the window can be dragged by it.
    m_title->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_central = new HBoxLayout();
    m_right = new HBoxLayout(nullptr, true);
    auto* close = new Button(QString(), m_header);
    close->setObjectName("close_btn");
    close->setToolTip("Close");
    close->set_pictures(icon_file("close.png"), icon_file("close_hover.png"));
    m_close_btn = close;
    m_right->addWidget(m_close_btn);
    m_header->addWidget(m_icon);
    m_header->addWidget(m_title);
    m_header->addStretch(1);
    m_header->addLayout(m_central);
    m_header->addStretch(2);
    m_header->addLayout(m_right);
    m_layout->addWidget(m_header);
    connect(m_close_btn, &QPushButton::clicked, this, &QDialog::close);
    // The size grip measures itself, and a title with markup is laid out at once: while the fonts
    // are still being registered, both wait for the dialog's styling.
    m_late_header = fonts_pending();
    if (!m_late_header)
        setSizeGripEnabled(true);
    // Must follow the creation of m_title and the choice of m_late_header, since setWindowTitle
    // uses both.
    setWindowTitle(title);
}

// The header shows the text with its markup, while the window system gets plain text with runs of
// white space collapsed. While the header is late, the last title set wins.
void Dialog::setWindowTitle(const QString& text) {
    if (m_late_header)
        m_late_title = text;
    else
        m_title->setText(text);
    QDialog::setWindowTitle(
        QString::fromStdString(toolkit::remove_markup(text.toStdString(), true)).simplified());
}

bool Dialog::event(QEvent* event) {
    // Qt polishes a widget before it is first shown, so the postponed work is done in time. The
    // flag makes it happen once, and later titles go straight to the label.
    if (event->type() == QEvent::Polish && m_late_header) {
        m_late_header = false;
        wait_for_fonts();
        setSizeGripEnabled(true);
        m_title->ensurePolished(); // its style's font first: text with markup is laid out at once
        m_title->setText(m_late_title);
        m_late_title.clear();
    }
    return QDialog::event(event);
}

void Dialog::fade() {
    // Counts the dialogs that cover this one. With two open the count is 2; closing one leaves 1
    // and the cover stays, closing the other hides it.
    if (++m_covers_count == 1) {
        m_cover->setGeometry(0, 0, width(), height());
        // Widgets added after the cover lie above it until it is raised.
        m_cover->raise();
        m_cover->show();
    }
}

void Dialog::unfade() {
    // A surplus call is ignored, so the count cannot go negative and spoil the next fade.
    if (m_covers_count == 0)
        return;
    if (--m_covers_count == 0)
        m_cover->hide();
}

void Dialog::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // A hidden cover needs no update, because fade() sizes it again before showing it.
    if (m_cover->isVisible())
        m_cover->setGeometry(0, 0, width(), height());
}

Dialog* Dialog::parent_dialog() const {
    return qobject_cast<Dialog*>(parentWidget());
}

void Dialog::show() {
    setVisible(true);
}

void Dialog::setVisible(bool visible) {
    if (!visible) {
        const bool was = isVisible();
        QDialog::setVisible(false);
        if (was && m_parent_faded) {
            m_parent_faded = false;
            if (Dialog* p = parent_dialog())
                p->unfade();
        }
        return;
    }
    if (isVisible()) {
        bring_to_front();
        return;
    }
    const bool propagate = dont_propagate_move;
    dont_propagate_move = true;
    QDialog::setVisible(true);
    if (Dialog* p = parent_dialog(); p && !dont_fade_parent && !m_parent_faded) {
        m_parent_faded = true;
        p->fade();
    }
    centre();
    raise();
    dont_propagate_move = propagate;
    // A parent that the window manager places after this dialog opened (at start) takes it along.
    m_placed = false;
    if (QWidget* p = parentWidget())
        p->window()->installEventFilter(this);
}

void Dialog::centre() {
    if (!testAttribute(Qt::WA_Resized))
        adjustSize();
    QPoint target;
    // Over the parent's window: a parent inside a window has its geometry in that window's
    // coordinates, not the screen's.
    if (QWidget* p = parentWidget() ? parentWidget()->window() : nullptr) {
        target = p->frameGeometry().center();
    } else {
        QScreen* screen = QGuiApplication::screenAt(geometry().center());
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        target = screen ? screen->availableGeometry().center() : QPoint(width() / 2, height() / 2);
    }
    QRect placed(QPoint(0, 0), size());
    placed.moveCenter(target);
    // Never off the screen: a header and a close button that cannot be reached leave the user
    // no way out of a modal dialog.
    QScreen* screen = QGuiApplication::screenAt(target);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        placed.moveLeft(
            std::clamp(placed.left(), area.left(), std::max(area.left(), area.right() - width() + 1)));
        placed.moveTop(
            std::clamp(placed.top(), area.top(), std::max(area.top(), area.bottom() - height() + 1)));
    }
    move(placed.topLeft());
}

void Dialog::bring_to_front() {
    // Only the minimized bit is cleared, so a maximized window comes back maximized.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    QDialog::setVisible(true);
    raise();
    activateWindow();
}

bool Dialog::eventFilter(QObject* watched, QEvent* event) {
    if (parentWidget() && watched == parentWidget()->window() && isVisible()) {
        const auto type = event->type();
        if (type == QEvent::Move && !m_placed && !m_dragging) {
            const bool propagate = dont_propagate_move;
            dont_propagate_move = true;
            centre();
            dont_propagate_move = propagate;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void Dialog::move(const QPoint& point) {
    QWidget* p = parentWidget();
    if (!dont_propagate_move)
        m_placed = true;
    if (p && !dont_propagate_move && p->isWindow()) {
        double dx = point.x() - x();
        double dy = point.y() - y();
        const QRect pr = p->frameGeometry();
        const QRect moved(point, size());
        if (moved.left() > pr.left() && moved.right() < pr.right())
            dx /= 2;
        if (moved.top() > pr.top() && moved.bottom() < pr.bottom())
            dy /= 2;
        const QPoint d(static_cast<int>(std::lround(dx)), static_cast<int>(std::lround(dy)));
        if (!d.isNull()) {
            if (auto* pd = qobject_cast<Dialog*>(p))
                pd->QDialog::move(pd->pos() + d); // the parent's own parent stays put
            else
                p->move(p->pos() + d);
        }
    }
    QDialog::move(point);
}

void Dialog::keep(Dialog* dialog) {
    // Entries of destroyed dialogs are dropped on each addition, which keeps the list from growing
    // with every message. The list does not own its dialogs.
    std::erase_if(m_dlgs, [](const QPointer<Dialog>& d) { return d.isNull(); });
    m_dlgs.emplace_back(dialog);
}

// Returns dialogs that still exist, hidden ones included; one that was kept twice appears twice.
std::vector<Dialog*> Dialog::dlgs() const {
    std::vector<Dialog*> out;
    for (const auto& d : m_dlgs)
        if (d)
            out.push_back(d);
    return out;
}

void Dialog::show_dialogue(Dialog* dialog) {
    // The lambda holds a bare pointer, so the dialog must stay alive until the UI thread has run
    // it.
    if (toolkit::ui_thread().reroute(this, [this, dialog] { show_dialogue(dialog); }))
        return;
    keep(dialog);
    dialog->show();
}

void Dialog::show_message(const QString& type, const QString& text, MessageOptions options) {
    if (toolkit::ui_thread().reroute(this,
                                     [this, type, text, options] { show_message(type, text, options); }))
        return;
    try {
        // The message goes to the log whatever its type, without markup and before the window is
        // built, so it is recorded even if that fails.
        frame::e(toolkit::remove_markup(text.toStdString()));
        QString shown = text;
        if (options.nowrap)
            shown.replace(" ", "&nbsp;");
        QWidget* parent = options.parent ? options.parent : this;
        // Types match in any case, in short or long form: "E" and "Error" both give an error box.
        // An unknown type gives the plain information box.
        const QString kind = type.toLower();
        MessageDialog* dialog = nullptr;
        if (kind == "e" || kind == "error")
            dialog = new ErrorDialog(shown, parent);
        else if (kind == "w" || kind == "warning")
            dialog = new WarningDialog(shown, parent);
        else if (kind == "q" || kind == "question")
            dialog = new QuestionDialog(shown, parent);
        else if (kind == "c" || kind == "changelog")
            dialog = new ChangelogDialog("Info", shown, options.changelog, parent);
        else
            dialog = new MessageDialog("Info", shown, parent);
        // Deletion hangs on close(), so the handlers below call that and not hide().
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        keep(dialog);
        MessageDialog* message = dialog;
        // A kind of box without this button returns null, and its text and callback are then
        // unused.
        if (QPushButton* ok = message->ok_btn()) {
            ok->setText(options.ok_text);
            // The callback is copied into the lambda, as `options` is gone by the time the user
            // clicks. Closing comes first, so the parent is unfaded before the callback can open
            // another dialog; Qt defers the deletion, so the lambda survives its own close().
            connect(ok, &QPushButton::clicked, dialog, [dialog, on_ok = options.on_ok] {
                dialog->close();
                if (on_ok)
                    on_ok();
            });
        }
        if (QPushButton* cancel = message->cancel_btn()) {
            cancel->setText(options.cancel_text);
            connect(cancel, &QPushButton::clicked, dialog, [dialog, on_cancel = options.on_cancel] {
                dialog->close();
                if (on_cancel)
                    on_cancel();
            });
        }
        // Runs after the texts and connections are set, so it can still change them before the
        // dialog appears.
        if (options.prepare)
            options.prepare(*dialog);
        dialog->show();
    } catch (...) {
        // Failing to show a message is logged and not passed on to the caller.
        toolkit::log_current_failure("show_message");
    }
}

void Dialog::addWidget(QWidget* w, int stretch, Qt::Alignment alignment) {
    m_layout->addWidget(w, stretch, alignment);
}

void Dialog::insertWidget(int index, QWidget* w, int stretch, Qt::Alignment alignment) {
    m_layout->insertWidget(index, w, stretch, alignment);
}

void Dialog::removeWidget(QWidget* w) {
    m_layout->removeWidget(w);
}

void Dialog::addStretch(int stretch) {
    m_layout->addStretch(stretch);
}

void Dialog::insertStretch(int index, int stretch) {
    m_layout->insertStretch(index, stretch);
}

void Dialog::addSpacing(int size) {
    m_layout->addSpacing(size);
}

void Dialog::addLayout(QLayout* layout, int stretch) {
    m_layout->addLayout(layout, stretch);
}

QLayoutItem* Dialog::itemAt(int index) const {
    return m_layout->itemAt(index);
}

// Appended at the end of the layout, so widgets added later would land below it; call this after
// the content is in place.
Widget* Dialog::add_footer() {
    auto* footer = new Widget(this, new HBoxLayout());
    footer->setObjectName("footer");
    footer->box()->setContentsMargins(16, 10, 16, 10);
    m_layout->addWidget(footer);
    return footer;
}

Button* Dialog::add_ok_footer() {
    Widget* footer = add_footer();
    footer->addStretch(1);
    auto* ok = new Button("OK", footer);
    ok->setObjectName("ok_btn");
    footer->addWidget(ok);
    footer->addStretch(1);
    connect(ok, &QPushButton::clicked, this, &QDialog::close);
    return ok;
}

void Dialog::keyPressEvent(QKeyEvent* event) {
    if (escape_closes && event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    // QDialog's own key handling is deliberately not called: Escape does nothing when
    // escape_closes is off, and Enter does not press a default button through it.
    event->ignore();
}

void Dialog::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // Screen coordinates are used because the window moves under the cursor, which would
        // distort positions relative to the window.
        m_drag_position = event->globalPos();
    }
    QDialog::mousePressEvent(event);
}

void Dialog::mouseMoveEvent(QMouseEvent* event) {
    if (m_dragging) {
        const QPoint delta = event->globalPos() - m_drag_position;
        m_drag_position = event->globalPos();
        // This is Dialog::move, so dragging takes the parent along under the rules given there.
        move(pos() + delta);
    }
    QDialog::mouseMoveEvent(event);
}

void Dialog::mouseReleaseEvent(QMouseEvent* event) {
    m_dragging = false;
    QDialog::mouseReleaseEvent(event);
}

void Dialog::paintEvent(QPaintEvent*) {
    QStyleOption option;
    option.initFrom(this);
    QPainter painter(this);
    // The style sheet's background is one flat colour except along the rounded frame. Filling
    // the whole window through the frame's rounded clip is most of what a paint of it costs, so
    // the inside is filled flat and the style draws only the band along the edges.
    const QBrush& background = palette().brush(QPalette::Window);
    const QRect inside = rect().adjusted(kFrameBand, kFrameBand, -kFrameBand, -kFrameBand);
    // A patterned or translucent brush, or a window too small to have an inside, skips the
    // shortcut, and the style then paints the whole area.
    if (background.style() == Qt::SolidPattern && background.isOpaque() && inside.isValid()) {
        painter.fillRect(inside, background);
        // Limits the style to the band around the edges; without the clip it would paint the
        // inside again.
        painter.setClipRegion(QRegion(rect()) - inside);
    }
    // A widget with its own paintEvent has to draw this primitive itself to get its style sheet
    // background and border.
    style()->drawPrimitive(QStyle::PE_Widget, &option, &painter, this);
}

} // namespace launcher::kit

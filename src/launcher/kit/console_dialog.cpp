/*
 * Shows a list of rows that follows its end until the user scrolls away, and turns progress
 * reports into such rows. The public operations first offer themselves to the UI thread's reroute
 * and return if it takes the call, so the rest of each body touches widgets on that thread. The
 * list and the footer do not exist until build() has run, so code that uses them goes through it
 * first, directly or by showing the window. The update console adds text rows and one current
 * progress bar on top of this.
 */
#include "launcher/kit/console_dialog.h"

#include "frame/log.h"
#include "launcher/kit/seams.h"
#include "toolkit/ui_thread.h"

#include <QScrollBar>
#include <QStyleFactory>

namespace launcher::kit {

namespace {
QStyle* fusion() {
    // One style object serves every console, because setStyle does not take ownership. The factory
    // may return null, which is why build() checks it.
    static QStyle* style = QStyleFactory::create("Fusion");
    return style;
}
} // namespace

ConsoleDialog::ConsoleDialog(const QString& title, QWidget* parent) : Dialog(title, parent) {
    setObjectName("console_dialog");
    close_btn()->hide();
    setMinimumSize(560, 380);
}

void ConsoleDialog::build() const {
    // m_console doubles as the "already built" mark; m_ok is set in the same pass, so the two are
    // either both null or both ready.
    if (m_console)
        return;
    // The const accessors may be the first to need the widgets, hence the mutable members and this
    // cast.
    auto* self = const_cast<ConsoleDialog*>(this);
    if (QStyle* style = fusion())
        self->setStyle(style);
    m_console = new ListWidget(self, true);
    m_console->setObjectName("console");
    m_console->list()->layout()->setContentsMargins(14, 10, 14, 10);
    m_console->list()->layout()->setSpacing(6);
    self->addWidget(m_console, 1);
    m_ok = self->add_ok_footer();
    // add_ok_footer has already connected the click to close, and Qt runs connections in the order
    // they were made, so the dialog closes before ok_clicked is emitted.
    connect(m_ok, &QPushButton::clicked, self, &ConsoleDialog::ok_clicked);

    QScrollBar* bar = m_console->verticalScrollBar();
    // A move by the user decides whether to follow: with a range of 0 to 300, going to 250 turns
    // following off and returning to 300 turns it on. An empty range means that everything fits
    // and says nothing about the user's wish.
    connect(bar, &QScrollBar::valueChanged, self, [self, bar](int value) {
        if (!self->m_scrolling && bar->maximum() > bar->minimum())
            self->m_auto_scroll = value == bar->maximum();
    });
    // The range can grow after add_row has returned, once the layout has measured the new row, so
    // the jump to the end is repeated here.
    connect(bar, &QScrollBar::rangeChanged, self, [self, bar](int, int max) {
        if (self->m_auto_scroll) {
            self->m_scrolling = true;
            bar->setValue(max);
            self->m_scrolling = false;
        }
    });
}

ListWidget* ConsoleDialog::console() const {
    build();
    return m_console;
}

QPushButton* ConsoleDialog::ok_btn() const {
    build();
    return m_ok;
}

void ConsoleDialog::setVisible(bool visible) {
    // Built before the base class shows and centres the window, so that its size already counts
    // the list and the footer. Hiding builds nothing.
    if (visible)
        build();
    Dialog::setVisible(visible);
}

void ConsoleDialog::add_row(QWidget* widget) {
    if (toolkit::ui_thread().reroute(this, [this, widget] { add_row(widget); }))
        return;
    build();
    widget->setObjectName("row");
    widget->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    QScrollBar* bar = m_console->verticalScrollBar();
    const int before = bar->value();
    m_console->add_row(widget);
    m_scrolling = true;
    // When not following, the old position is put back: a reader at 120 stays at 120 while rows
    // arrive.
    bar->setValue(m_auto_scroll ? bar->maximum() : before);
    m_scrolling = false;
}

void ConsoleDialog::start() {
    if (toolkit::ui_thread().reroute(this, [this] { start(); }))
        return;
    show();
    // m_ok can be used directly, because show() has gone through setVisible and so through
    // build().
    m_ok->setEnabled(false);
}

void ConsoleDialog::stop() {
    if (toolkit::ui_thread().reroute(this, [this] { stop(); }))
        return;
    // Uses the accessor, as stop() may come without an earlier start() and the button may not
    // exist yet.
    ok_btn()->setEnabled(true);
}

void ConsoleDialog::clear() {
    if (toolkit::ui_thread().reroute(this, [this] { clear(); }))
        return;
    if (!m_console)
        return; // nothing shown yet
    for (QWidget* line : m_console->items()) {
        m_console->remove_row(line);
        line->hide();
        // Deletion waits for the event loop, so a row may trigger the clearing from its own
        // handler; hiding removes it from view at once.
        line->deleteLater();
    }
}

UpdateConsole::UpdateConsole(QWidget* parent) : ConsoleDialog("Update process", parent) {
    setObjectName("update_console");
}

// Creates the label before add_row can reroute, so it must be called on the UI thread; its callers
// have rerouted by then.
void UpdateConsole::add_label(const std::string& text) {
    auto* label = new QLabel(QString::fromStdString(text));
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    connect(label, &QLabel::linkActivated, label, [](const QString& link) { open_url(link); });
    add_row(label);
}

void UpdateConsole::start_progress() {
    if (toolkit::ui_thread().reroute(this, [this] { start_progress(); }))
        return;
    // The new bar becomes the current one; an earlier bar stays in the list with its last value.
    m_bar = new ProgressBar();
    add_row(m_bar);
}

void UpdateConsole::set_progress(int percent) {
    if (toolkit::ui_thread().reroute(this, [this, percent] { set_progress(percent); }))
        return;
    // Null before start_progress and again once clear() has had the bar deleted, since QPointer
    // resets itself. The report is then logged and dropped.
    if (!m_bar) {
        frame::e("set_progress without a progress bar:", percent);
        return;
    }
    m_bar->setValue(percent);
}

void UpdateConsole::set_progress_label(const std::string& label) {
    if (toolkit::ui_thread().reroute(this, [this, label] { set_progress_label(label); }))
        return;
    if (!m_bar) {
        frame::e("set_progress_label without a progress bar:", label);
        return;
    }
    m_bar->setText(QString::fromStdString(label));
}

void UpdateConsole::reset_progress() {
    if (toolkit::ui_thread().reroute(this, [this] { reset_progress(); }))
        return;
    if (!m_bar)
        return;
    m_bar->setValue(0);
    m_bar->setText({});
}

void UpdateConsole::show_info(const std::string& info) {
    if (toolkit::ui_thread().reroute(this, [this, info] { show_info(info); }))
        return;
    // The switch silences these lines only; the status texts of update_started and update_complete
    // are still added.
    if (m_info_enabled)
        add_label(info);
}

void UpdateConsole::update_started(const std::string& status) {
    if (toolkit::ui_thread().reroute(this, [this, status] { update_started(status); }))
        return;
    start();
    if (!status.empty())
        add_label(status);
}

void UpdateConsole::update_complete(const std::string& status) {
    if (toolkit::ui_thread().reroute(this, [this, status] { update_complete(status); }))
        return;
    stop();
    if (!status.empty())
        add_label(status);
}

void UpdateConsole::disable_info() {
    if (toolkit::ui_thread().reroute(this, [this] { disable_info(); }))
        return;
    m_info_enabled = false;
}

void UpdateConsole::enable_info() {
    if (toolkit::ui_thread().reroute(this, [this] { enable_info(); }))
        return;
    m_info_enabled = true;
}

} // namespace launcher::kit

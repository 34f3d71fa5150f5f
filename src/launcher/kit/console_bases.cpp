/*
 * Lays out a two-pane text viewer and a three-page settings window on top of Dialog. The panes and
 * pages start without content and are reached through the accessors. In the settings window,
 * set_tab keeps the visible page and the header buttons in step, and the constructor calls it once
 * all of them exist.
 */
#include "launcher/kit/console_bases.h"

#include <QSplitter>

namespace launcher::kit {

LogsDialog::LogsDialog(const QString& title, QWidget* parent) : Dialog(title, parent) {
    setObjectName("logs_dialog");
    // Dialog's constructor makes a window with a parent application modal; this undoes it, so the
    // parent stays usable while the logs are open.
    setWindowModality(Qt::NonModal);
    // As the parent remains in use, it is neither covered when this window opens nor dragged along
    // when this window moves.
    dont_fade_parent = true;
    dont_propagate_move = true;
    setMinimumSize(760, 480);
    auto* panes = new Widget(this, new HBoxLayout());
    panes->setObjectName("body");
    panes->box()->setSpacing(10);
    panes->box()->setContentsMargins(12, 6, 12, 6);
    m_left = new QListWidget(panes);
    m_left->setObjectName("left");
    m_left->setMaximumWidth(240);
    m_right = new PlainTextEdit(panes);
    m_right->setObjectName("right");
    m_right->setReadOnly(true);
    // Long lines stay on one row and scroll sideways, so each row matches one line of text.
    m_right->setLineWrapMode(QPlainTextEdit::NoWrap);
    panes->addWidget(m_left);
    panes->addWidget(m_right, 1);
    addWidget(panes, 1);
    m_footer = add_footer();
}

AdminDialog::AdminDialog(const QString& title, QWidget* parent) : Dialog(title, parent) {
    setObjectName("admin_dialog");
    setMinimumSize(620, 460);
    m_options_btn = new Button("Options", header());
    m_options_btn->setObjectName("options_btn");
    auto* sep = new QLabel("|", header());
    sep->setObjectName("sep");
    m_network_btn = new Button("Network", header());
    m_network_btn->setObjectName("network_btn");
    auto* sep2 = new QLabel("|", header());
    sep2->setObjectName("sep");
    m_history_btn = new Button("History", header());
    m_history_btn->setObjectName("history_btn");
    central()->addWidget(m_options_btn);
    central()->addWidget(sep);
    central()->addWidget(m_network_btn);
    central()->addWidget(sep2);
    central()->addWidget(m_history_btn);

    m_pages = new StackedWidget(this);
    m_options_tab = new Widget(m_pages, new VBoxLayout(nullptr, true));
    m_options_tab->setObjectName("options_tab");
    m_options_tab->addStretch(1);
    m_options_tab->box()->setContentsMargins(20, 20, 20, 20);
    m_options_tab->box()->setSpacing(10);
    m_network_tab = new ListWidget(m_pages);
    m_network_tab->setObjectName("network_tab");
    m_history_tab = new Widget(m_pages, new VBoxLayout());
    m_history_tab->setObjectName("history_tab");
    m_history_tab->box()->setContentsMargins(12, 10, 12, 6);
    m_history_tab->box()->setSpacing(8);
    m_pages->addWidget(m_options_tab);
    m_pages->addWidget(m_network_tab);
    m_pages->addWidget(m_history_tab);
    addWidget(m_pages, 1);

    // The footer is appended to the end of the layout, so it has to come after the pages to sit
    // below them.
    m_ok = add_ok_footer();
    connect(m_options_btn, &QPushButton::clicked, this, [this] { set_tab("options"); });
    connect(m_network_btn, &QPushButton::clicked, this, [this] { set_tab("network"); });
    connect(m_history_btn, &QPushButton::clicked, this, [this] { set_tab("history"); });
    set_tab("options");
}

// Names are compared exactly and anything unknown falls back to the options page: "history" gives
// index 2, while "History" gives 0.
void AdminDialog::set_tab(const QString& name) {
    // The shown page's button is the disabled one.
    const std::pair<QPushButton*, QWidget*> tabs[] = {
        {m_options_btn, m_options_tab}, {m_network_btn, m_network_tab}, {m_history_btn, m_history_tab}};
    const int shown = name == "network" ? 1 : name == "history" ? 2 : 0;
    m_pages->setCurrentWidget(tabs[shown].second);
    // Disabling the shown page's button marks the current tab and leaves just the other two
    // clickable.
    for (int k = 0; k < 3; ++k)
        tabs[k].first->setEnabled(k != shown);
}

} // namespace launcher::kit

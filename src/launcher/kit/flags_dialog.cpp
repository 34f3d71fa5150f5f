#include "launcher/kit/flags_dialog.h"

#include <QFrame>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>

#include <algorithm>

namespace launcher::kit {

FlagsDialog::FlagsDialog(const QString& title, Options all_args, const QString& args_txt, QWidget* parent)
    : Dialog(title, parent), m_options(std::move(all_args)) {
    setObjectName("flags_dialog");
    auto* body = new Widget(this);
    body->setObjectName("body");
    // The options scroll, so that a long list keeps the dialog on a small screen.
    auto* scroll = m_scroll = new QScrollArea(body);
    scroll->setObjectName("flags_scroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = m_list = new QWidget();
    list->setObjectName("flags_list");
    auto* options = new FormLayout(list);
    options->setLabelAlignment(Qt::AlignLeft);
    options->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    options->setHorizontalSpacing(24);
    options->setVerticalSpacing(10);
    options->setContentsMargins(30, 20, 30, 10);
    for (const auto& [option, value] : m_options) {
        auto* check = new CheckBox(QString::fromStdString(option), list);
        check->setEnabled(value.first.is_boolean() && value.first.get<bool>());
        auto* help = new QLabel(QString::fromStdString(value.second), list);
        help->setObjectName("help");
        help->setWordWrap(true);
        options->addRow(check, help);
        m_checks.push_back(check);
    }
    scroll->setWidget(list);
    // As tall as the options, but leaving the header, the text field and the buttons on the screen.
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    m_room = screen ? std::max(120, screen->availableGeometry().height() - 260) : 500;
    fit_options();
    body->addWidget(scroll);
    auto* form = new FormLayout();
    form->setVerticalSpacing(10);
    form->setContentsMargins(30, 0, 30, 20);
    m_free = new LineEdit(body);
    m_free->setObjectName("free_text");
    m_free->setPlaceholderText("More options");
    form->addRow(m_free);
    auto* buttons = new HBoxLayout();
    buttons->setSpacing(12);
    m_apply = new Button("Apply", body);
    m_apply->setObjectName("apply_btn");
    m_cancel = new Button("Cancel", body);
    m_cancel->setObjectName("cancel_btn");
    buttons->addStretch(1);
    buttons->addWidget(m_apply);
    buttons->addWidget(m_cancel);
    form->addRow(buttons);
    body->addLayout(form);
    addWidget(body, 1);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::close);
    load(args_txt);
}

void FlagsDialog::fit_options() {
    // Wrapped help texts are as tall as the width they get, known once the dialog is laid out.
    QLayout* layout = m_list->layout();
    const int width = m_scroll->viewport()->width();
    const int want = layout->hasHeightForWidth() && width > 0 ? layout->totalHeightForWidth(width)
                                                              : m_list->sizeHint().height();
    m_scroll->setFixedHeight(std::clamp(want, 60, m_room));
}

void FlagsDialog::showEvent(QShowEvent* event) {
    fit_options();
    adjustSize();
    Dialog::showEvent(event);
}

// With usable options -a and -b, "-b x -b" ticks -b and leaves "x -b" as free text, so get returns
// -b, x, -b. Names of disabled options also stay in the free text and so are not lost.
void FlagsDialog::load(const QString& args_txt) {
    QStringList words = args_txt.split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    for (CheckBox* check : m_checks) {
        const bool listed = check->isEnabled() && words.contains(check->text());
        if (listed)
            words.removeOne(check->text());
        // Unlisted boxes are cleared, so a second load starts afresh.
        check->setChecked(listed);
    }
    m_free->setText(words.join(' '));
}

QStringList FlagsDialog::get() const {
    QStringList out;
    for (CheckBox* check : m_checks)
        if (check->isChecked())
            out << check->text();
    out << m_free->text().split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    return out;
}

CheckBox* FlagsDialog::check(const std::string& option) const {
    for (CheckBox* c : m_checks)
        if (c->text().toStdString() == option)
            return c;
    return nullptr;
}

} // namespace launcher::kit

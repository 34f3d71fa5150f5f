/*
 * Turns an argument string into ticked boxes plus leftover words, and turns them back into a word
 * list. The constructor builds one row per option and calls load last, because load needs the
 * check boxes and the free-text line to exist; get then reads both back.
 */
#include "launcher/kit/flags_dialog.h"

#include <QRegularExpression>

namespace launcher::kit {

FlagsDialog::FlagsDialog(const QString& title, Options all_args, const QString& args_txt, QWidget* parent)
    : Dialog(title, parent), m_options(std::move(all_args)) {
    setObjectName("flags_dialog");
    auto* body = new Widget(this);
    body->setObjectName("body");
    auto* form = new FormLayout();
    form->setLabelAlignment(Qt::AlignLeft);
    form->setFormAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->setHorizontalSpacing(24);
    form->setVerticalSpacing(10);
    form->setContentsMargins(30, 20, 30, 20);
    for (const auto& [option, value] : m_options) {
        auto* check = new CheckBox(QString::fromStdString(option), body);
        // The type is tested first because get<bool> throws on a JSON value that is not a boolean;
        // such an option, or one set to false, shows its help but cannot be ticked.
        check->setEnabled(value.first.is_boolean() && value.first.get<bool>());
        auto* help = new QLabel(QString::fromStdString(value.second), body);
        help->setObjectName("help");
        help->setWordWrap(true);
        form->addRow(check, help);
        m_checks.push_back(check);
    }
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

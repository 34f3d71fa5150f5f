#include "launcher/kit/message_dialogs.h"

#include "frame/locations.h"
#include "frame/log.h"
#include "launcher/kit/seams.h"
#include "platform/raw_file.h"

#include <QDir>

namespace launcher::kit {

GenericTextDialog::GenericTextDialog(const QString& title, const QString& text, QWidget* parent,
                                     const Buttons& buttons)
    : Dialog(title, parent) {
    setMinimumSize(450, 300);
    m_text = new QTextEdit(this);
    m_text->setObjectName("text");
    m_text->setAcceptRichText(true);
    m_text->setHtml(text);
    addWidget(m_text, 1);
    Widget* footer = add_footer();
    footer->addStretch(1);
    for (const auto& [label, name] : buttons) {
        auto* b = new Button(label, footer);
        b->setObjectName(name);
        connect(b, &QPushButton::clicked, this, &QDialog::close);
        footer->addWidget(b);
        // A repeated name keeps both buttons in the footer, but the map then finds only the later
        // one.
        m_buttons[name] = b;
    }
    footer->addStretch(1);
}

QPushButton* GenericTextDialog::button(const QString& name) const {
    auto it = m_buttons.find(name);
    return it == m_buttons.end() ? nullptr : it->second;
}

MessageDialog::MessageDialog(const QString& title, const QString& text, QWidget* parent)
    : Dialog(title, parent) {
    m_list = new ListWidget(this);
    m_label = new QLabel(m_list->list());
    m_label->setObjectName("text");
    m_label->setWordWrap(true);
    m_label->setTextFormat(Qt::RichText);
    m_label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // With true, QLabel would open links itself and not emit linkActivated, so an opener set for
    // open_url would not see them.
    m_label->setOpenExternalLinks(false);
    connect(m_label, &QLabel::linkActivated, this, [](const QString& link) { open_url(link); });
    m_list->add_row(m_label);
    addWidget(m_list, 1);
    m_footer = add_footer();
    m_footer->addStretch(1);
    m_ok = new Button("OK", m_footer);
    m_ok->setObjectName("ok_btn");
    m_cancel = new Button("Cancel", m_footer);
    m_cancel->setObjectName("cancel_btn");
    m_cancel->hide();
    m_footer->addWidget(m_ok);
    m_footer->addWidget(m_cancel);
    m_footer->addStretch(1);
    set_text(text);
}

// The text is shown as rich text, so a literal less-than sign or ampersand must arrive escaped.
// The label must exist already, hence the call at the end of the constructor.
void MessageDialog::set_text(const QString& text) {
    m_text = text;
    m_label->setText("<p>" + text + "</p>");
}

QLabel* MessageDialog::add_note(const QString& object_name) {
    auto* note = new QLabel(m_list->list());
    note->setObjectName(object_name);
    note->setWordWrap(true);
    note->setTextFormat(Qt::RichText);
    m_list->add_row(note);
    return note;
}

QPushButton* MessageDialog::add_button(const QString& label, const QString& object_name) {
    auto* b = new Button(label, m_footer);
    b->setObjectName(object_name);
    // Inserting at OK's current index pushes OK to the right, so added buttons stand in the order
    // of their calls: A, then B, gives A, B, OK.
    m_footer->insertWidget(m_footer->box()->indexOf(m_ok), b);
    return b;
}

WarningDialog::WarningDialog(const QString& text, QWidget* parent) : MessageDialog("Warning", text, parent) {}

ErrorDialog::ErrorDialog(const QString& text, QWidget* parent) : MessageDialog("Error", text, parent) {}

QuestionDialog::QuestionDialog(const QString& text, QWidget* parent)
    : MessageDialog("Question", text, parent) {
    m_cancel->show();
}

ChangelogDialog::ChangelogDialog(const QString& title, const QString& text, const QString& changelog,
                                 QWidget* parent)
    : MessageDialog(title, text, parent), m_changelog(changelog) {
    setMinimumSize(450, 300);
    m_changelog_btn = new Button("Change Log", m_footer);
    m_changelog_btn->setObjectName("ok_btn");
    // The base added stretch, OK, Cancel, stretch, so in a footer that began empty index 2 lies
    // between OK and Cancel.
    m_footer->insertWidget(2, m_changelog_btn);
    m_cancel->show();
    connect(m_changelog_btn, &QPushButton::clicked, this,
            [this] { open_changelog(m_changelog, QString::fromStdString(frame::get_panel_base_path())); });
}

bool ChangelogDialog::open_changelog(const QString& changelog, const QString& folder) {
    QDir().mkpath(folder);
    const QString path = QDir(folder).filePath("changelog.html");
    // The folder is shared with every local user: a fresh file renamed over the name, never
    // one written through a link planted there.
    const QByteArray page =
        ("<html><body><div style=\"margin:40;\">" + changelog + "</div></body></html>").toUtf8();
    const std::string error = platform::replace_file(path.toStdString(), page.toStdString(), 0644);
    if (!error.empty()) {
        frame::e("Cannot write", path.toStdString(), error);
        return false;
    }
    // "file:///C:/..." on Windows; a POSIX path brings its own leading slash.
    return open_url((path.startsWith('/') ? "file://" : "file:///") + path);
}

} // namespace launcher::kit

#include "launcher/application.h"

#include "frame/log.h"
#include "frame/resources.h"
#include "launcher/kit/widgets.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QPalette>

namespace launcher {

QStringList Application::bundled_fonts() {
    // Listed without a name filter: a filter is first compiled into a pattern, which costs more
    // at start than the listing.
    const QDir fonts(QString::fromStdString(frame::resource({"fonts"})));
    QStringList files;
    for (const QString& name : fonts.entryList(QDir::Files, QDir::Name))
        if (name.endsWith(".ttf", Qt::CaseInsensitive))
            files << fonts.filePath(name);
    return files;
}

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    // The pictures of the main window's first sight that are not the style sheet's.
    const QStringList pictures = {
        QString::fromStdString(frame::resource({"icons", "launcher_32.png"})),
        QString::fromStdString(frame::resource({"images", "connection_scheme.png"})),
        QString::fromStdString(frame::resource({"images", "update_btn", "off_1.png"}))};
    kit::load_in_background(bundled_fonts(), pictures);
    // The base font is the application's, not a rule of the style sheet: a sheet font is set on
    // every widget while it is polished, and a combo box then builds its pop-up list at once.
    QFont base(QStringLiteral("Roboto"));
    base.setPixelSize(13);
    setFont(base);
    // Links in rich text (the news ticker's "read more") take the palette's colour, which a style
    // sheet cannot set: the kit's link blue instead of the default dark blue on a dark footer.
    QPalette colours = palette();
    colours.setColor(QPalette::Link, QColor(0x6c, 0xb8, 0xea));
    colours.setColor(QPalette::LinkVisited, QColor(0x9a, 0xd0, 0xf3));
    // A hint in an empty field is dimmer than what is typed there.
    colours.setColor(QPalette::PlaceholderText, QColor(0x6b, 0x71, 0x7a));
    setPalette(colours);
    QFile css(QString::fromStdString(frame::resource({"style.css"})));
    if (css.open(QIODevice::ReadOnly)) {
        const std::string text = css.readAll().toStdString();
        setStyleSheet(QString::fromStdString(frame::rewrite_style_urls(text, frame::resource())));
    } else {
        frame::w("Cannot read style sheet", css.fileName());
    }
}

Application::~Application() {
    kit::finish_background_loading(); // the worker must not outlive the application
}

} // namespace launcher

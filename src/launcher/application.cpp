#include "launcher/application.h"

#include "frame/log.h"
#include "frame/resources.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>

namespace launcher {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    QDir fonts(QString::fromStdString(frame::resource({"fonts"})));
    for (const QString& name : fonts.entryList({"*.ttf"}, QDir::Files)) {
        if (QFontDatabase::addApplicationFont(fonts.filePath(name)) < 0)
            frame::w("Cannot load font", fonts.filePath(name));
    }
    // The base font is the application's, not a rule of the style sheet: a sheet font is set on
    // every widget while it is polished, and a combo box then builds its pop-up list at once.
    QFont base(QStringLiteral("Roboto"));
    base.setPixelSize(13);
    setFont(base);
    QFile css(QString::fromStdString(frame::resource({"style.css"})));
    if (css.open(QIODevice::ReadOnly)) {
        const std::string text = css.readAll().toStdString();
        setStyleSheet(QString::fromStdString(frame::rewrite_style_urls(text, frame::resource())));
    } else {
        frame::w("Cannot read style sheet", css.fileName());
    }
}

} // namespace launcher

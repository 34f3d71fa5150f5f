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
    QFile css(QString::fromStdString(frame::resource({"style.css"})));
    if (css.open(QIODevice::ReadOnly)) {
        const std::string text = css.readAll().toStdString();
        setStyleSheet(QString::fromStdString(frame::rewrite_style_urls(text, frame::resource())));
    } else {
        frame::w("Cannot read style sheet", css.fileName());
    }
}

} // namespace launcher

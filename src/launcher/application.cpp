#include "launcher/application.h"

#include "app/resources.h"
#include "frame/log.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>

namespace launcher {

Application::Application(int& argc, char** argv) : QApplication(argc, argv) {
    QDir fonts(QString::fromStdString(app::resource({"fonts"})));
    for (const QString& name : fonts.entryList({"*.ttf"}, QDir::Files)) {
        if (QFontDatabase::addApplicationFont(fonts.filePath(name)) < 0)
            frame::w("Cannot load font", fonts.filePath(name));
    }
    QFile css(QString::fromStdString(app::resource({"style.css"})));
    if (css.open(QIODevice::ReadOnly)) {
        const std::string text = css.readAll().toStdString();
        setStyleSheet(QString::fromStdString(app::rewrite_style_urls(text, app::resource())));
    } else {
        frame::w("Cannot read style sheet", css.fileName());
    }
}

} // namespace launcher

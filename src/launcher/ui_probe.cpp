/*
 * Turns the visible widgets of the application into tab-separated text and keeps a file up to date
 * with it. When the environment variable is set, a timer owned by the application builds the whole
 * text at each tick, compares it with the last text written and replaces the file only on a
 * difference. The text for each widget comes from small helpers that find its path, its geometry
 * and what it shows.
 */
#include "launcher/ui_probe.h"

#include "frame/log.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryFile>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace launcher {

namespace {

QString one_line(QString text, bool rich = false) {
    // Rich text is reduced to what a reader sees, so a bold "Hi" comes out as just Hi.
    if (rich || Qt::mightBeRichText(text)) {
        QTextDocument document;
        document.setHtml(text);
        text = document.toPlainText();
    }
    // Tabs and line breaks separate the fields and records of the output, so none may survive
    // inside a text.
    text.replace('\t', ' ').replace('\n', ' ').replace('\r', ' ');
    return text.simplified();
}

QString shown_text(const QWidget* w) {
    if (w->isWindow())
        return one_line(w->windowTitle());
    if (auto* label = qobject_cast<const QLabel*>(w))
        return one_line(label->text(), label->textFormat() == Qt::RichText);
    if (auto* button = qobject_cast<const QAbstractButton*>(w))
        return one_line(button->text());
    if (auto* edit = qobject_cast<const QLineEdit*>(w))
        return one_line(edit->text().isEmpty() ? edit->placeholderText() : edit->text());
    if (auto* combo = qobject_cast<const QComboBox*>(w))
        return one_line(combo->currentText());
    return {};
}

QString path_of(const QWidget* w) {
    QStringList names;
    // Stops at the widget's own window: a dialog's parent may sit in another window and does not
    // belong in the path.
    for (const QWidget* p = w; p; p = p->isWindow() ? nullptr : p->parentWidget())
        names.prepend(p->objectName().isEmpty() ? QString(p->metaObject()->className()) : p->objectName());
    return names.join('/');
}

void describe(const QWidget* w, QString& out) {
    // The handle is null until the native window exists; the ratio then falls back to 1.
    const QWindow* handle = w->window()->windowHandle();
    const qreal ratio = handle ? handle->devicePixelRatio() : 1.0;
    const QPoint at = w->mapToGlobal(QPoint(0, 0));
    // Where the window manager placed a window is not always told back: the place inside the
    // window and the window's own id let a reader add the window's place as the server knows it.
    const QPoint in = w->mapTo(w->window(), QPoint(0, 0));
    // Qt gives logical pixels: 100 at a ratio of 1.5 is written as 150.
    const auto px = [ratio](int v) { return QString::number(qRound(v * ratio)); };
    QString checked = "-";
    if (auto* button = qobject_cast<const QAbstractButton*>(w); button && button->isCheckable())
        checked = button->isChecked() ? "1" : "0";
    out += path_of(w) + '\t' + w->metaObject()->className() + '\t' + px(at.x()) + ',' + px(at.y()) + ',' +
           px(w->width()) + ',' + px(w->height()) + '\t' + (w->isEnabled() ? "1" : "0") + '\t' +
           (w->hasFocus() ? "1" : "0") + '\t' + checked + '\t' +
           (w->isWindow() || !w->visibleRegion().isEmpty() ? "1" : "0") + '\t' + shown_text(w) + '\t' +
           one_line(w->toolTip()) + '\t' + QString::number(w->window()->internalWinId()) + '\t' + px(in.x()) +
           ',' + px(in.y()) + '\n';
}

} // namespace

QString describe_visible_widgets() {
    QString out;
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible())
            continue;
        describe(window, out);
        // findChildren() also reaches into child dialogs. These are top-level widgets themselves,
        // so the window test below keeps their widgets from being listed twice.
        for (const QWidget* w : window->findChildren<QWidget*>()) {
            if (w->isVisible() && w->window() == window)
                describe(w, out);
        }
    }
    return out;
}

QObject* start_ui_probe_from_environment() {
    const char* target = std::getenv("KOLVRANE_UI_PROBE");
    if (!target || !*target)
        return nullptr;
    const QString path = QString::fromLocal8Bit(target);
    frame::i("UI probe: writing the visible widgets to " + path.toStdString());
    auto* timer = new QTimer(qApp);
    auto last = std::make_shared<QByteArray>();
    QObject::connect(timer, &QTimer::timeout, qApp, [path, last] {
        const QByteArray now = describe_visible_widgets().toUtf8();
        if (now == *last)
            return;
        // Written whole into a new file of this user's only and renamed over the path: a reader
        // never sees half a picture, and a link planted at the path is replaced, not followed.
        QTemporaryFile file(path + ".XXXXXX");
        if (!file.open() || file.write(now) != now.size() || !file.flush())
            return;
        file.close();
        std::error_code error;
        std::filesystem::rename(QFile::encodeName(file.fileName()).toStdString(),
                                QFile::encodeName(path).toStdString(), error);
        // Only a successful rename updates the remembered text. After a failure the temporary file
        // is removed with its object and the next tick tries again.
        if (!error) {
            file.setAutoRemove(false);
            *last = now;
        }
    });
    timer->start(150);
    return timer;
}

} // namespace launcher

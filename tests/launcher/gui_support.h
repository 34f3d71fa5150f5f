#pragma once
// Window tests: the one Qt application (offscreen), waiting for a condition while the event
// loop runs, and finding windows and widgets by object name as the style sheet does.
#include <QApplication>
#include <QThread>
#include <QWidget>

#include <chrono>
#include <functional>

namespace guitest {

inline QApplication& gui_app() {
    if (auto* existing = qobject_cast<QApplication*>(QCoreApplication::instance()))
        return *existing;
    static int argc = 1;
    static char name[] = "test_launcher";
    static char* argv[] = {name, nullptr};
    return *new QApplication(argc, argv);
}

/// Runs the event loop until `done` holds; false when `seconds` passed first.
inline bool wait_for(const std::function<bool()>& done, double seconds = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

/// The visible top-level window named `name`, or none.
template <class T = QWidget> T* visible_window(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible())
            if (auto* t = qobject_cast<T*>(w))
                return t;
    return nullptr;
}

} // namespace guitest

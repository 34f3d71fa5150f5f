// The true minimal Qt program of the start benchmark: one window with one label, linked with Qt
// alone. Prints "shown rss <kB>" once its first paint is done, then ends.
#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

long rss_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

class FirstPaint : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && !m_seen) {
            m_seen = true;
            QTimer::singleShot(0, [] { // once this paint is done
                std::printf("shown rss %ld\n", rss_kb());
                std::fflush(stdout);
            });
        }
        return false;
    }

private:
    bool m_seen = false;
};

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel label("Kolvrane");
    label.resize(960, 640);
    FirstPaint watch(&label);
    label.installEventFilter(&watch);
    label.show();
    QTimer::singleShot(200, &app, &QApplication::quit);
    return app.exec();
}

#pragma once
#include <QApplication>

namespace launcher {

/// The Launcher's application object: fonts and style sheet from the resources folder.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    ~Application() override;
};

} // namespace launcher

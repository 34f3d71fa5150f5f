#pragma once
#include <QApplication>

namespace launcher {

/// The Launcher's application object: fonts and style sheet from the resources folder.
class Application : public QApplication {
public:
    Application(int& argc, char** argv);
    ~Application() override;
    /// The font files that ship in the resources folder.
    static QStringList bundled_fonts();
};

} // namespace launcher

/*
 * Builds a small window that shows the product name above the given version text.
 */
#include "launcher/placeholder_window.h"

#include <QLabel>
#include <QVBoxLayout>

namespace launcher {

PlaceholderWindow::PlaceholderWindow(const QString& version, QWidget* parent) : QWidget(parent) {
    setObjectName("PlaceholderWindow");
    setWindowTitle("Kolvrane Launcher");
    resize(720, 440);
    auto* title = new QLabel("Kolvrane Launcher", this);
    title->setObjectName("Title");
    auto* sub = new QLabel("Version " + version, this);
    sub->setObjectName("Subtitle");
    auto* layout = new QVBoxLayout(this);
    // Equal stretches above and below the labels keep the pair vertically centred at any window
    // height.
    layout->addStretch(1);
    layout->addWidget(title, 0, Qt::AlignHCenter);
    layout->addWidget(sub, 0, Qt::AlignHCenter);
    layout->addStretch(1);
}

} // namespace launcher

#pragma once
#include <QWidget>

namespace launcher {

/// Shown until the main window exists: the product name and version.
class PlaceholderWindow : public QWidget {
public:
    explicit PlaceholderWindow(const QString& version, QWidget* parent = nullptr);
};

} // namespace launcher

#pragma once
#include <QString>

#include <string>

/// Renders the real main window with demo data into `out`; `demo_folder` holds the portal data.
void main_window_shots(const QString& out, const std::string& demo_folder);

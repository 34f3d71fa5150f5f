#pragma once
// Windows that the main window opens and that live in modules of their own.
class QWidget;

namespace launcher {

/// The settings console, over `parent`.
void open_admin_console(QWidget* parent);
/// The production flash tool, as a window of its own.
void open_flash_window(QWidget* parent);

} // namespace launcher

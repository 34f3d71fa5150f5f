#pragma once
// An opt-in account of what the windows show, for tests that drive the Launcher through a real
// display server with real input events: with KOLVRANE_UI_PROBE naming a file, the visible
// widgets of the visible windows are written there a few times a second whenever they change.
// It only writes: nothing reads it back, so nothing can drive the Launcher through it.
#include <QString>

class QObject;

namespace launcher {

/// UI thread: starts the probe when KOLVRANE_UI_PROBE names a file and returns its timer (deleting
/// it stops the probe); without the variable does nothing and returns null.
QObject* start_ui_probe_from_environment();

/// UI thread: one line per visible widget of each visible window, tab-separated: the path of
/// object names from its window, the class, the geometry in device pixels of the screen
/// ("x,y,w,h"), enabled, focus, checked ("-" when not checkable), shown (not clipped away),
/// the text, the tooltip, the native id of its window (0 before it has one) and its place inside
/// that window ("x,y", device pixels).
QString describe_visible_widgets();

} // namespace launcher

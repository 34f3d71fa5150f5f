#pragma once
// The de-elevator: started by an elevated Launcher with a program path and its argument text,
// it starts that program with the rights of the logged-in user instead. Win32 and standard
// headers only.
#include <string>

namespace platform::win {

/// Starts `program` with `parameters` through the desktop shell, which runs without elevation;
/// when that is not possible (no shell running), starts it directly. 0 on success, else the
/// system error code.
unsigned long start_unelevated(const std::wstring& program, const std::wstring& parameters);

/// The program's entry: the command line holds the program path and the argument text.
int deelevator_main();

} // namespace platform::win

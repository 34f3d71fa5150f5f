#pragma once

namespace launcher {

/// The Launcher's start-up sequence, event loop and shutdown; never returns normally.
int launcher_main(int argc, char** argv);

} // namespace launcher

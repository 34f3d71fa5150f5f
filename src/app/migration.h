#pragma once
// Moves the state of older Launcher versions into today's places.
#include "frame/persistent_storage.h"
#include "platform/os.h"

#include <string>

namespace app {

/// Migrates "preferences.json" of `slug_dir` into `storage` (device names, and on macOS the
/// Thunderbolt driver choice), moving legacy driver folders of `shared_folder` first. Nothing
/// happens when the file is absent. Throws on file-system errors; the legacy file is deleted
/// only after the folders were moved, so a failure repeats the migration at the next start.
void migrate(const std::string& slug_dir, frame::PersistentDict& storage,
             platform::Os os = platform::current_os(), const std::string& shared_folder = {});

/// Deletes every regular file directly inside `folder`; the first failure ends it silently.
void forget_settings(const std::string& folder);

} // namespace app

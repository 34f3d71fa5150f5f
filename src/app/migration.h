#pragma once
// Moves the state of older Launcher versions into today's places.
#include "frame/persistent_storage.h"
#include "platform/os.h"

#include <string>

namespace app {

/// Migrates the legacy keys of "preferences.json" in `slug_dir` into `storage` (serial numbers
/// become device names; on macOS "dont_install_drv_tb_osx" becomes the Thunderbolt install
/// mode), moving legacy driver folders of `shared_folder` first. The same file holds today's
/// preferences: only the legacy keys are removed from it (the file goes when nothing else is
/// left), the rest stays. A file that is not a JSON object is renamed to
/// "preferences.json.broken" once. Nothing happens when the file is absent. Throws on
/// file-system errors before the file is changed, so a failure repeats the migration at the
/// next start.
void migrate(const std::string& slug_dir, frame::PersistentDict& storage,
             platform::Os os = platform::current_os(), const std::string& shared_folder = {});

/// Deletes every regular file directly inside `folder`; the first failure ends it silently. The
/// main store, already open, is emptied too: otherwise its next save would write back what was
/// just deleted (the stored launcher flags among it).
void forget_settings(const std::string& folder, frame::PersistentDict* main_store = nullptr);

} // namespace app

#pragma once
// Audio plug-ins of an effects package go into the folders where hosts look for each format.
// The user confirms the folders once per run in a dialog that remembers five recent folders
// per format; the dialog itself lives in the GUI library, which registers it at start-up.
#include "frame/errors.h"
#include "frame/locations.h"
#include "frame/persistent_storage.h"
#include "platform/os.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sw_bundle {

using frame::EnvLookup;

enum class AudioEffectTypes { AU = 0, AAX = 1, VST2 = 2, VST3 = 3 };

/// By the entry's extension; throws "Unknown Audio effects type: <ext>".
AudioEffectTypes effect_type_of(const std::filesystem::path& entry);
/// The dialog field that holds a type's folder ("AU", "AAX", "VST", "VST3").
const char* field_of(AudioEffectTypes type);

struct FolderField {
    std::string name;
    std::string default_folder;
};

/// Field name to chosen folder; every folder empty when the user skipped.
using FolderChoices = std::vector<std::pair<std::string, std::optional<std::string>>>;

/// The fields and default folders of a target: AAX, VST, VST3 and on macOS AU.
std::vector<FolderField> default_effect_fields(platform::Os os, bool x32_on_x64, const EnvLookup& env);

/// The recent folders of each field in a JSON storage: "folders_<field>", five at most, most
/// recent first; saved at once on every change.
class RecentFolders {
public:
    explicit RecentFolders(frame::Storage storage) : m_storage(std::move(storage)) {}
    std::vector<std::string> folders(const FolderField& field) const;
    void use(const FolderField& field, const std::string& folder);

private:
    frame::Storage m_storage;
};

/// "recent_kfx_folders_x64.json" on 64-bit systems (64-bit Windows, macOS), else
/// "recent_kfx_folders.json", in the Launcher's folder.
std::string recent_folders_path(bool system_is_64bit);

struct FolderDialogRequest {
    std::string title;
    std::string caption; ///< rich text
    std::vector<FolderField> fields;
    bool has_cancel = false; ///< offers "Skip"
    bool x64 = false;
    std::string recent_folders_file;
};

/// Shows the folder dialog; implemented by the GUI.
class FolderDialogPresenter {
public:
    virtual ~FolderDialogPresenter() = default;
    virtual FolderChoices invoke(const FolderDialogRequest& request) = 0;
};
void set_folder_dialog_presenter(FolderDialogPresenter* presenter);
FolderDialogPresenter* folder_dialog_presenter();

/// The choices of a dialog that is not shown: each field's most recent folder.
FolderChoices current_choices(const FolderDialogRequest& request);

inline constexpr const char* kNormalCaption = "<h2 align=\"center\">Select Plug-In installation folder.</h2>";
inline constexpr const char* kX32Caption =
    "<h1 align=\"center\"><b>Do You want to install 32-bit plugins?</b></h1>"
    "<p align=\"center\"><b>If you don't need them press \"Skip\".</b></p>";

/// Adds or removes the plug-ins of effects packages; keeps the folder choices of the run and
/// the list of errors. Runs on the UI thread because it may show a modal dialog.
class EffectFolders {
public:
    EffectFolders(platform::Os os, bool windows_64bit, EnvLookup env);

    /// Every plug-in of the version folder; true only when each one succeeded.
    bool add_remove(bool do_add, const std::string& version_folder);
    bool one_plugin(bool do_add, const std::filesystem::path& plugin, AudioEffectTypes type, bool is_32bit);
    const std::vector<std::string>& errors() const { return m_errors; }

private:
    /// Empty when the folder is missing, which ends the whole package.
    std::optional<bool> pass(bool do_add, const std::filesystem::path& folder, bool is_32bit);
    void fail(const std::string& text);

    platform::Os m_os;
    bool m_windows_64bit;
    EnvLookup m_env;
    std::optional<FolderChoices> m_choice_x64;
    std::optional<FolderChoices> m_choice_x32;
    std::vector<std::string> m_errors;
};

/// The process's effect folders (choices and errors of this run).
EffectFolders& effect_folders();

/// Runs `work` on the UI thread and waits for its result. False (logged) when the work fails,
/// when the UI thread has not taken it up within `start_limit` seconds (its event loop no longer
/// runs) or when it has not finished within `finish_limit` seconds; work taken up too late does
/// not run at all.
bool wait_for_ui_result(std::function<bool()> work, double start_limit, double finish_limit);

/// How long the installer thread waits for the UI thread to take up the plug-in work, and for
/// the work, which includes the user's answer to the folder dialog.
inline constexpr double kEffectsStartLimit = 60.0;
inline constexpr double kEffectsFinishLimit = 3600.0;

/// Runs the add or remove on the UI thread and waits for its result (within the limits above).
bool add_remove_effects_slug(bool do_add, const std::string& version_folder);

} // namespace sw_bundle

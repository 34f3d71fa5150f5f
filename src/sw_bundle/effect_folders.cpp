/*
 * Puts the plug-ins of an unpacked effects package into the folder chosen for each format, or
 * takes them out again, with all of that work brought onto the UI thread. add_remove_effects_slug
 * queues the job through wait_for_ui_result and blocks until an answer comes; add_remove then
 * walks the version folder, pass goes through its entries in order and one_plugin does the file
 * work. The folder choices live in the one process-wide EffectFolders, so later packages reuse
 * them. A dialog presenter must be registered before the first add that has to ask for folders.
 */
#include "sw_bundle/effect_folders.h"

#include "frame/log.h"
#include "platform/folder_access.h"
#include "toolkit/blocking_queue.h"
#include "toolkit/failure.h"
#include "toolkit/process.h"
#include "toolkit/ui_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace sw_bundle {

// The text after the last dot decides, compared case-sensitively; "Reverb.vst3" gives "vst3", and
// a name without a dot is taken whole. pass calls this outside one_plugin's own catch, so an
// unknown type ends the whole package in add_remove instead of failing one entry.
AudioEffectTypes effect_type_of(const fs::path& entry) {
    const std::string name = entry.filename().string();
    const auto dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? name : name.substr(dot + 1);
    if (ext == "component")
        return AudioEffectTypes::AU;
    if (ext == "aaxplugin")
        return AudioEffectTypes::AAX;
    if (ext == "vst" || ext == "dll" || ext == "so")
        return AudioEffectTypes::VST2;
    if (ext == "vst3")
        return AudioEffectTypes::VST3;
    throw frame::KolvraneError("Unknown Audio effects type: " + ext);
}

// These names must match those in default_effect_fields, because one_plugin looks the chosen
// folder up by them. They are also part of the storage keys: VST2 is kept under "folders_VST".
const char* field_of(AudioEffectTypes type) {
    switch (type) {
    case AudioEffectTypes::AU:
        return "AU";
    case AudioEffectTypes::AAX:
        return "AAX";
    case AudioEffectTypes::VST2:
        return "VST";
    case AudioEffectTypes::VST3:
        return "VST3";
    }
    return "VST";
}

std::vector<FolderField> default_effect_fields(platform::Os os, bool x32_on_x64, const EnvLookup& env) {
    if (os == platform::Os::MacOS)
        return {{"AAX", "/Library/Application Support/Avid/Audio/Plug-Ins"},
                {"VST", "/Library/Audio/Plug-ins/VST"},
                {"VST3", "/Library/Audio/Plug-ins/VST3"},
                {"AU", "/Library/Audio/Plug-Ins/Components"}};
    // Without HOME the system-wide folders are used, since a path built on an empty home would
    // start at the root.
    if (os == platform::Os::Linux) {
        // Where hosts on this system look for the user's own plug-ins.
        const std::string home = env("HOME").value_or("");
        if (home.empty())
            return {{"VST", "/usr/local/lib/vst"}, {"VST3", "/usr/local/lib/vst3"}};
        return {{"VST", home + "/.vst"}, {"VST3", home + "/.vst3"}};
    }
    // With CommonProgramW6432 set to C:\Program Files\Common Files, the VST folder becomes
    // C:\Program Files\Common Files\Steinberg\VstPlugins. That variable names the 64-bit folder
    // even for a 32-bit process, so it is preferred over CommonProgramFiles.
    std::string common;
    if (x32_on_x64)
        common = env("CommonProgramFiles(x86)").value_or("");
    else
        common = env("CommonProgramW6432").value_or(env("CommonProgramFiles").value_or(""));
    auto join = [&](std::initializer_list<const char*> parts) {
        std::string out = common;
        for (const char* p : parts)
            out += std::string("\\") + p;
        return out;
    };
    return {{"AAX", join({"Avid", "Audio", "Plug-Ins"})},
            {"VST", join({"Steinberg", "VstPlugins"})},
            {"VST3", join({"VST3"})}};
}

// The result holds at least one folder, the default when nothing usable is stored; current_choices
// relies on this when it calls front().
std::vector<std::string> RecentFolders::folders(const FolderField& field) const {
    auto stored = m_storage->get("folders_" + field.name, nullptr);
    if (!stored.is_array() || stored.empty())
        return {field.default_folder};
    std::vector<std::string> out;
    for (const auto& f : stored)
        if (f.is_string())
            out.push_back(f.get<std::string>());
    return out.empty() ? std::vector<std::string>{field.default_folder} : out;
}

// Moves the folder to the front without repeating it. From A B C D E, using C gives C A B D E, and
// using F gives F A B C D, with E dropped. On first use the default folder is stored behind the
// new one.
void RecentFolders::use(const FolderField& field, const std::string& folder) {
    const auto previous = folders(field);
    nlohmann::ordered_json updated = nlohmann::ordered_json::array({folder});
    for (const auto& f : previous)
        if (f != folder && updated.size() < 5)
            updated.push_back(f);
    m_storage->set("folders_" + field.name, updated);
    m_storage->sync();
}

std::string recent_folders_path(bool system_is_64bit) {
    return frame::get_panel_base_path(system_is_64bit ? "recent_kfx_folders_x64.json"
                                                      : "recent_kfx_folders.json");
}

namespace {
// Guards the pointer only. The presenter is not owned here and must stay alive for as long as it
// is registered or in use.
std::mutex g_presenter_mutex;
FolderDialogPresenter* g_presenter = nullptr;
} // namespace

void set_folder_dialog_presenter(FolderDialogPresenter* presenter) {
    std::lock_guard lock(g_presenter_mutex);
    g_presenter = presenter;
}

FolderDialogPresenter* folder_dialog_presenter() {
    std::lock_guard lock(g_presenter_mutex);
    return g_presenter;
}

// Used for removal, where nobody is asked. Each field gets a folder, so no format counts as
// skipped.
FolderChoices current_choices(const FolderDialogRequest& request) {
    RecentFolders recent(frame::get_storage(request.recent_folders_file));
    FolderChoices out;
    for (const auto& field : request.fields)
        out.emplace_back(field.name, recent.folders(field).front());
    return out;
}

EffectFolders::EffectFolders(platform::Os os, bool windows_64bit, EnvLookup env)
    : m_os(os), m_windows_64bit(windows_64bit), m_env(std::move(env)) {}

void EffectFolders::fail(const std::string& text) {
    frame::e(text);
    m_errors.push_back(text);
}

std::optional<bool> EffectFolders::pass(bool do_add, const fs::path& folder, bool is_32bit) {
    if (!fs::is_directory(folder))
        return std::nullopt;
    // The entries are collected before any is handled: directory order is unspecified, and a
    // removal may delete files from this very folder during the loop.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder))
        entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    bool result = true;
    // The call stands left of && so that it runs even after an earlier failure; with the outcomes
    // true, false, true all three plug-ins are handled and the result is false.
    for (const auto& entry : entries)
        result = one_plugin(do_add, entry, effect_type_of(entry), is_32bit) && result;
    return result;
}

bool EffectFolders::add_remove(bool do_add, const std::string& version_folder) {
    bool result = true;
    try {
        if (m_os == platform::Os::Windows) {
            // A missing x32 folder ends the package before x64 is looked at. On 32-bit Windows the
            // x64 folder is never touched.
            auto x32 = pass(do_add, fs::path(version_folder) / "x32", true);
            if (!x32)
                return false;
            result = *x32;
            frame::e("Effects result", 1, result);
            if (m_windows_64bit) {
                auto x64 = pass(do_add, fs::path(version_folder) / "x64", false);
                if (!x64)
                    return false;
                result = result && *x64;
                frame::e("Effects result", 2, result);
            }
        } else {
            result = pass(do_add, version_folder, false).value_or(false);
        }
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        m_errors.push_back(ex.what());
        result = false;
    }
    return result;
}

bool EffectFolders::one_plugin(bool do_add, const fs::path& plugin, AudioEffectTypes type, bool is_32bit) {
    // True only for 32-bit plug-ins on 64-bit Windows, which have folders and a dialog of their
    // own. All other cases, 32-bit Windows included, share the second cache.
    const bool x32_target = m_os == platform::Os::Windows && is_32bit && m_windows_64bit;
    auto& cached = x32_target ? m_choice_x32 : m_choice_x64;
    try {
        // Adding and removing share the cache, so whichever comes first settles the folders for
        // the run. If the dialog throws, the cache stays empty and the next plug-in asks again.
        if (!cached) {
            FolderDialogRequest request{"Choose Effects destination folders!",
                                        x32_target ? kX32Caption : kNormalCaption,
                                        default_effect_fields(m_os, x32_target, m_env),
                                        x32_target,
                                        !x32_target,
                                        recent_folders_path(m_os == platform::Os::MacOS || m_windows_64bit)};
            FolderDialogPresenter* presenter = folder_dialog_presenter();
            if (do_add && !presenter)
                throw frame::KolvraneError("No folder dialog to choose the effects destination");
            cached = do_add ? presenter->invoke(request) : current_choices(request);
        }
        // Stays empty when the user skipped or when the target has no field for this format.
        std::optional<std::string> destination;
        for (const auto& [field, folder] : *cached)
            if (field == field_of(type))
                destination = folder;
        if (!destination)
            return true; // skipped: counts as done
        const fs::path dest(*destination);
        // A plug-in folder made here is writable by its maker only: hosts of every user load
        // what is in it.
        platform::folder_access().create_folders(dest.string());
        // Some formats come as a folder rather than a single file; such a folder is copied or
        // removed as a whole tree.
        if (fs::is_directory(plugin)) {
            const fs::path target = dest / plugin.filename();
            const auto options = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
            if (do_add) {
                // An older copy is replaced, never merged with.
                std::error_code ec;
                // symlink_status sees a link even when it points nowhere, and remove_all deletes
                // the link, not what it points to.
                if (fs::exists(fs::symlink_status(target)))
                    fs::remove_all(target, ec);
                fs::copy(plugin, target, options, ec);
                // The first failure gets one retry from an empty target. The second attempt uses
                // the throwing calls, so its error reaches the catch below.
                if (ec) {
                    fs::remove_all(target);
                    fs::copy(plugin, target, options);
                }
            } else {
                std::error_code ec;
                // A target that is already gone is no error, so removing twice succeeds. A real
                // failure is tried once more, this time throwing.
                fs::remove_all(target, ec);
                if (ec)
                    fs::remove_all(target);
            }
        } else {
            const fs::path target = dest / plugin.filename();
            if (do_add) {
                fs::copy_file(plugin, target, fs::copy_options::overwrite_existing);
                // Permissions and modification time are carried over explicitly, so the installed
                // file matches the one in the package.
                fs::permissions(target, fs::status(plugin).permissions());
                fs::last_write_time(target, fs::last_write_time(plugin));
            } else {
                fs::remove(target);
                fs::remove(plugin);
            }
        }
        return true;
    } catch (const std::exception& ex) {
        // The failure stays with this plug-in: it is logged and kept in the error list, and pass
        // goes on to the next entry.
        fail(ex.what());
        return false;
    }
}

// The object has no lock of its own; its caches and errors rely on the calls being made on the UI
// thread.
EffectFolders& effect_folders() {
    static EffectFolders folders(platform::current_os(), toolkit::is_windows_64bit(),
                                 frame::process_environment());
    return folders;
}

namespace {

// The meeting point of the waiting thread and the UI task. The task may run late or never (an
// event loop that has ended drops it): then the waiter has given up, or `Unfinished` answers.
struct UiHandOff {
    // Guards the three fields below, which both threads read or write.
    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool abandoned = false;
    std::optional<bool> result;

    void finish(bool value) {
        {
            std::lock_guard lock(mutex);
            // The first answer wins, so the false that Unfinished gives on destruction cannot
            // overwrite a real result.
            if (!result)
                result = value;
        }
        changed.notify_all();
    }
};

// Held by the queued task: a task destroyed without an answer answers false.
struct Unfinished {
    explicit Unfinished(std::shared_ptr<UiHandOff> h) : hand_off(std::move(h)) {}
    Unfinished(const Unfinished&) = delete;
    Unfinished& operator=(const Unfinished&) = delete;
    ~Unfinished() { hand_off->finish(false); }
    std::shared_ptr<UiHandOff> hand_off;
};

} // namespace

bool wait_for_ui_result(std::function<bool()> work, double start_limit, double finish_limit) {
    // Shared ownership, because the waiter may give up and return while the task is still queued
    // or running.
    auto hand_off = std::make_shared<UiHandOff>();
    auto unfinished = std::make_shared<Unfinished>(hand_off);
    toolkit::ui_thread().enqueue_task([hand_off, unfinished, work = std::move(work)] {
        {
            std::lock_guard lock(hand_off->mutex);
            if (hand_off->abandoned)
                return;
            hand_off->started = true;
        }
        hand_off->changed.notify_all();
        bool value = false;
        try {
            value = work();
        } catch (...) {
            toolkit::log_current_failure("UI-thread work failed");
        }
        hand_off->finish(value);
    });
    // Kept any longer, this pointer would hold Unfinished alive, and a dropped task would be
    // noticed only at the time limit.
    unfinished.reset(); // the queued task holds the only one now

    using Seconds = std::chrono::duration<double>;
    std::unique_lock lock(hand_off->mutex);
    // A result without a start also ends this wait: that is what a dropped task leaves behind.
    if (!hand_off->changed.wait_for(lock, Seconds(start_limit),
                                    [&] { return hand_off->started || hand_off->result; })) {
        // Set under the lock the task takes for its own check, so the work either started before
        // this point or does not run at all.
        hand_off->abandoned = true;
        frame::e("The UI thread did not take up the work within", start_limit, "seconds");
        return false;
    }
    // The second limit counts from the start of the work, so with the effects limits a caller may
    // wait up to 60 + 3600 = 3660 seconds.
    if (!hand_off->changed.wait_for(lock, Seconds(finish_limit),
                                    [&] { return hand_off->result.has_value(); })) {
        // Work already running is not stopped; it may still finish, but its result is no longer
        // read.
        hand_off->abandoned = true;
        frame::e("The UI-thread work did not finish within", finish_limit, "seconds");
        return false;
    }
    return *hand_off->result;
}

bool add_remove_effects_slug(bool do_add, const std::string& version_folder) {
    // Captures by value, since the task may outlive this call and its arguments.
    return wait_for_ui_result([=] { return effect_folders().add_remove(do_add, version_folder); },
                              kEffectsStartLimit, kEffectsFinishLimit);
}

} // namespace sw_bundle

/*
 * Latches request failures in a pair of atomic flags and keeps a list of version triples in the
 * preferences; the two parts share no state. The list is read, searched for duplicates and written
 * back under one mutex, so concurrent savers in this process cannot drop each other's entries.
 */
#include "dev/request_failures.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "frame/preferences.h"

#include <atomic>
#include <mutex>

namespace dev {

namespace {
std::atomic<bool> g_armed{false};
std::atomic<bool> g_error{false};
std::recursive_mutex g_restore_mutex;
constexpr const char* kRestorePointsKey = "restore_points";

// The start-up loads the preferences; a program that did not (a tool, a test) loads them here.
nlohmann::ordered_json read_points() {
    try {
        return preferences::get(kRestorePointsKey, nlohmann::ordered_json::array());
    } catch (const frame::KolvraneError&) {
        preferences::load();
        return preferences::get(kRestorePointsKey, nlohmann::ordered_json::array());
    }
}
} // namespace

void start_looking_for_errors() {
    // Cleared before arming: in the other order, an error registered between the two stores would
    // be wiped.
    g_error = false;
    g_armed = true;
}

void stop_looking_for_errors() {
    // The error flag is left alone, so the result can still be read after disarming.
    g_armed = false;
}

void register_error() {
    if (g_armed)
        g_error = true;
}

bool has_error_occurred() {
    return g_error;
}

nlohmann::ordered_json get_restore_points() {
    std::lock_guard lock(g_restore_mutex);
    auto points = read_points();
    if (!points.is_array()) {
        frame::w("Ignoring malformed restore points:", points.dump());
        return nlohmann::ordered_json::array();
    }
    return points;
}

void save_restore_point(const std::string& control_panel_version, const std::string& manager_server_version,
                        const std::string& firmware_version) {
    const nlohmann::ordered_json entry = {{"control_panel", control_panel_version},
                                          {"manager_server", manager_server_version},
                                          {"firmware", firmware_version}};
    // Held from read to write; get_restore_points() locks it again on this thread, hence the
    // recursive mutex.
    std::lock_guard lock(g_restore_mutex);
    auto points = get_restore_points();
    // Ordered objects compare in key order, so an entry with the same versions under reordered
    // keys counts as new.
    for (const auto& p : points)
        if (p == entry)
            return;
    points.push_back(entry);
    preferences::set(kRestorePointsKey, points);
}

} // namespace dev

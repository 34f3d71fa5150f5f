/*
 * Keeps a bounded list of past installations in a JSON store that several programs may write, plus
 * one pending record whose outcome the next run decides. InstallAttempt takes a record when an
 * installation begins, and its finish hands it to append, which checks it, merges what others
 * wrote, trims the list and saves. set_pending and settle_pending cover an installation whose
 * result only the next run can tell. Two process-wide tables, one of file stamps and one of
 * checked stores, spare repeated reading and checking. Records are stored oldest first and handed
 * out by records() newest first.
 */
#include "sw_bundle/install_history.h"

#include "dev/remote_device.h"
#include "frame/errors.h"
#include "frame/file_stamp.h"
#include "frame/locations.h"
#include "frame/log.h"
#include "frame/storage_formats.h"
#include "platform/raw_file.h"
#include "sw_bundle/sw_control.h"
#include "toolkit/markup.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace sw_bundle {

using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kRecords = "records";
constexpr const char* kPending = "pending";
// from_json refuses a record that lacks one of these or holds something other than a string there.
// The number "duration" and the optional "code" are checked separately.
constexpr const char* kTextFields[] = {"time",          "type",   "slug",   "version_before",
                                       "version_after", "device", "result", "error"};

bool known_result(const std::string& result) {
    for (const char* r :
         {kResultSuccess, kResultFailed, kResultSkipped, kResultUntrusted, kResultInterrupted})
        if (result == r)
            return true;
    return false;
}

// The valid records of a stored list, oldest first; the others are reported once per read.
std::vector<InstallRecord> valid_records(const Json& stored, const std::string& path) {
    std::vector<InstallRecord> out;
    // No list stored yet is normal and is not reported, unlike a value of the wrong type.
    if (stored.is_null())
        return out;
    if (!stored.is_array()) {
        frame::w("Install history", path, "holds no list of records; it is read as empty");
        return out;
    }
    std::size_t skipped = 0;
    for (const auto& item : stored) {
        if (auto record = InstallRecord::from_json(item))
            out.push_back(std::move(*record));
        else
            ++skipped;
    }
    // Counted and logged in one line, so a badly damaged file does not flood the log.
    if (skipped)
        frame::w("Install history", path + ":", skipped, "record(s) of the wrong shape skipped");
    // A planted file may hold any number.
    if (out.size() > InstallHistory::kKept)
        out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(InstallHistory::kKept));
    return out;
}

// The file as this process's last save left it: while it is so, nobody else appended and the
// file need not be read again.
std::mutex g_saved_mutex;
std::map<std::string, frame::FileStamp> g_saved; // path -> the file after this process's last save

// Answers true in doubt: when the file has no stamp, when this process has not saved it yet, or
// when the stamp differs. A needless read costs time, while a missed change would lose records.
bool changed_since_saved(const std::string& path) {
    const auto now = frame::file_stamp(path);
    std::lock_guard lock(g_saved_mutex);
    const auto it = g_saved.find(path);
    return !now || it == g_saved.end() || !(it->second == *now);
}

// Belongs directly after a sync; otherwise this process's own write would look like another
// program's. Without a stamp the entry is dropped, which makes the next check answer true.
void note_saved(const std::string& path) {
    const auto now = frame::file_stamp(path);
    std::lock_guard lock(g_saved_mutex);
    if (now)
        g_saved[path] = *now;
    else
        g_saved.erase(path);
}

// The records another program (the window beside the command-line tool) appended to the file
// since this process's copy was made: a save of that copy alone would drop them. Records older
// than this process's oldest are not taken back: it dropped them itself.
std::vector<Json> appended_elsewhere(const Json& mine, const std::string& path) {
    std::vector<Json> out;
    // The folder is shared with every local user: never through a link or into a FIFO.
    const auto read = platform::read_regular_file(path, frame::PersistentDict::kMaxStoreBytes);
    // An unreadable or undecodable file adds nothing, and the caller carries on with its own
    // records.
    if (!read.ok())
        return out;
    const auto decoded = frame::decode_storage(read.data);
    if (!decoded || !decoded->entries.is_object() || !decoded->entries.contains(kRecords) ||
        !decoded->entries[kRecords].is_array())
        return out;
    // The front is the oldest because the list is kept oldest first. When it stays empty, no
    // record is refused for its age.
    const std::string oldest = mine.is_array() && !mine.empty() && mine.front().is_object()
                                   ? mine.front().value("time", std::string())
                                   : std::string();
    for (const auto& r : valid_records(decoded->entries[kRecords], path)) {
        Json json = r.to_json();
        // Comparing text works because utc_now_iso writes a fixed-width UTC form: on the same day
        // "T09:00:00Z" sorts before "T10:00:00Z".
        if (!oldest.empty() && r.time < oldest)
            continue;
        // A record counts as already known only when every field is equal; two that differ in
        // duration alone are both kept.
        if (mine.is_array() && std::find(mine.begin(), mine.end(), json) != mine.end())
            continue;
        out.push_back(std::move(json));
    }
    return out;
}

// The stores whose stored records were checked in this process (a store is read from its file
// once, when opened). Held weakly: a store closed and opened again is checked again.
std::mutex g_checked_mutex;
std::vector<std::weak_ptr<frame::NonClosableStorage>> g_checked;

// Neither side ordering before the other means both share one owner. This identifies the open
// store itself, not its path, and needs no lock() on the weak pointer.
bool same_store(const std::weak_ptr<frame::NonClosableStorage>& known, const frame::Storage& store) {
    return !known.expired() && !known.owner_before(store) && !store.owner_before(known);
}

bool was_checked(const frame::Storage& store) {
    std::lock_guard lock(g_checked_mutex);
    return std::any_of(g_checked.begin(), g_checked.end(),
                       [&](const auto& known) { return same_store(known, store); });
}

void mark_checked(const frame::Storage& store) {
    std::lock_guard lock(g_checked_mutex);
    // Clears out closed stores so that the list does not grow with each reopening.
    std::erase_if(g_checked, [](const auto& known) { return known.expired(); });
    if (std::none_of(g_checked.begin(), g_checked.end(),
                     [&](const auto& known) { return same_store(known, store); }))
        g_checked.push_back(store);
}

} // namespace

// ---------------------------------------------------------------- record

Json InstallRecord::to_json() const {
    Json out{{"time", time},
             {"type", type},
             {"slug", slug},
             {"version_before", version_before},
             {"version_after", version_after},
             {"device", device},
             {"result", result},
             {"error", error},
             {"duration", duration}};
    // Left out when empty, so a successful record has no "code" key.
    if (!code.empty())
        out["code"] = code;
    return out;
}

std::optional<InstallRecord> InstallRecord::from_json(const Json& data) {
    if (!data.is_object())
        return std::nullopt;
    // Presence and type are checked before any field is read: operator[] on a const object is
    // undefined for a missing key, and get would throw on a wrong type.
    for (const char* field : kTextFields) {
        const auto it = data.find(field);
        if (it == data.end() || !it->is_string())
            return std::nullopt;
    }
    const auto duration = data.find("duration");
    if (duration == data.end() || !duration->is_number())
        return std::nullopt;
    InstallRecord r;
    r.time = data["time"].get<std::string>();
    r.type = data["type"].get<std::string>();
    r.slug = data["slug"].get<std::string>();
    r.version_before = data["version_before"].get<std::string>();
    r.version_after = data["version_after"].get<std::string>();
    r.device = data["device"].get<std::string>();
    r.result = data["result"].get<std::string>();
    r.error = data["error"].get<std::string>();
    r.duration = duration->get<double>();
    // Older records have no code; an unknown one is not shown as if it were ours.
    if (const auto code = data.find("code");
        code != data.end() && code->is_string() && error_code_of(code->get<std::string>()))
        r.code = code->get<std::string>();
    // isfinite is needed beside the range check because NaN < 0 is false. The time must parse,
    // since settle_pending computes with it and appended_elsewhere sorts out records by it.
    if (!known_result(r.result) || !std::isfinite(r.duration) || r.duration < 0 ||
        !QDateTime::fromString(QString::fromStdString(r.time), Qt::ISODate).isValid())
        return std::nullopt;
    return r;
}

// ---------------------------------------------------------------- history

InstallHistory InstallHistory::launcher() {
    return InstallHistory(frame::get_panel_base_path(kFileName));
}

InstallHistory::InstallHistory(const std::string& path) : m_path(path), m_store(frame::get_storage(path)) {}

// Standard exceptions are logged here and do not reach the caller, so a history that cannot be
// written does not fail an installation.
void InstallHistory::append(const InstallRecord& record) {
    try {
        // The stored records are checked, and those of the wrong shape dropped, at the first
        // append to a store only; later appends check the new record alone, since checking and
        // rewriting all of them made every append cost as much as a full load.
        Json stored = record.to_json();
        // Runs the new record through the same check as stored ones; otherwise it would be saved
        // now and dropped as invalid at the next load.
        if (!InstallRecord::from_json(stored)) {
            frame::w("Install history", m_path + ":",
                     "a record of the wrong shape is not stored:", stored.dump());
            return;
        }
        const bool checked = was_checked(m_store);
        // Read back only when another program may have written the file since this one did.
        const bool elsewhere = changed_since_saved(m_path);
        m_store->update([&](Json& map) {
            auto list = map.find(kRecords);
            // Rebuilds the list from its valid records at the first append to this store, or when
            // the list is missing or is no array.
            if (!checked || list == map.end() || !list->is_array()) {
                Json sound = Json::array();
                for (const auto& r : valid_records(list == map.end() ? Json() : *list, m_path))
                    sound.push_back(r.to_json());
                map[kRecords] = std::move(sound);
                // Looked up again because inserting a key into an ordered object can move its
                // entries and invalidate the old iterator.
                list = map.find(kRecords);
            }
            // Others' records go in before the new one, which therefore stays last and is not the
            // one trimmed below.
            if (elsewhere)
                for (auto& r : appended_elsewhere(*list, m_path))
                    list->push_back(std::move(r));
            list->push_back(std::move(stored));
            // Trimming comes after the merge, so the limit holds for the combined list. With a
            // limit of 3, five records lose the first two.
            if (list->size() > kKept)
                list->erase(list->begin(), list->end() - static_cast<std::ptrdiff_t>(kKept));
        });
        // Marked only after the update went through; if it throws, the next append checks the
        // stored records again.
        mark_checked(m_store);
        // The save must come before the stamp is taken, or the stamp would describe the previous
        // file.
        m_store->sync();
        note_saved(m_path);
    } catch (const std::exception& ex) {
        frame::e("Install history", m_path + ":", frame::describe_exception(ex));
    }
}

std::vector<InstallRecord> InstallHistory::records() const {
    // Other programs' records are merged into this answer only. The store is not changed; append
    // makes the merge lasting.
    const Json mine = m_store->get(kRecords);
    auto out = valid_records(mine, m_path);
    if (changed_since_saved(m_path))
        for (const auto& r : appended_elsewhere(mine, m_path))
            if (auto record = InstallRecord::from_json(r))
                out.push_back(std::move(*record));
    std::reverse(out.begin(), out.end());
    return out;
}

// Writes this process's copy, oldest first and without the pending record. Each entry is rebuilt
// from its known fields, so extra keys in the store are left out.
std::string InstallHistory::exported() const {
    Json list = Json::array();
    for (const auto& r : valid_records(m_store->get(kRecords), m_path))
        list.push_back(r.to_json());
    return Json{{kRecords, list}}.dump(4);
}

// There is one slot, so a second pending installation replaces the first. It is saved at once
// because the next run has to find it in the file.
void InstallHistory::set_pending(const InstallRecord& record) {
    InstallRecord pending = record;
    pending.result = kResultFailed; // until the next run sees the new version
    m_store->set(kPending, pending.to_json());
    m_store->sync();
}

void InstallHistory::clear_pending() {
    if (m_store->remove(kPending))
        m_store->sync();
}

// Meant for the start of a run: turns the pending record into a finished one by comparing the
// running version with the expected one. Does nothing when none is pending.
void InstallHistory::settle_pending(const std::string& running_version) {
    const Json stored = m_store->get(kPending);
    if (stored.is_null())
        return;
    auto record = InstallRecord::from_json(stored);
    // Cleared before it is judged, so a malformed record is reported once and not at each start,
    // and a good one is not settled twice.
    clear_pending();
    if (!record) {
        frame::w("Install history", m_path + ": the pending installation is of the wrong shape; dropped");
        return;
    }
    const auto started = QDateTime::fromString(QString::fromStdString(record->time), Qt::ISODate);
    // Measured by the wall clock from the recorded time to this run, so it includes any pause in
    // between. A clock set back would give a negative number, which from_json refuses, hence the
    // 0.
    const qint64 seconds = started.secsTo(QDateTime::currentDateTimeUtc());
    record->duration = seconds > 0 ? static_cast<double>(seconds) : 0.0;
    // Compares plain text, so "2.1" and "2.1.0" count as different versions and give a failed
    // record.
    if (running_version == record->version_after) {
        record->result = kResultSuccess;
        record->error.clear();
    } else {
        record->result = kResultFailed;
        record->error = "Version " + (running_version.empty() ? std::string("(none)") : running_version) +
                        " runs after the installation";
    }
    append(*record);
}

// ---------------------------------------------------------------- helpers

std::string utc_now_iso() {
    // Whole seconds with a trailing Z. appended_elsewhere relies on this form sorting by time.
    return QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
}

// Empty text means either not installed or not known: a failing query is logged and must not stop
// the installation. Only firmware is asked for on the device; other types are queried without one.
std::string installed_version_text(SwControl& component, dev::RemoteDevice* device) {
    try {
        const auto installed = component.version_installed(component.type == "firmware" ? device : nullptr);
        return installed ? installed.str() : std::string();
    } catch (const std::exception& ex) {
        frame::w("Installed version of", component.slug_str.value_or("?"), "unknown:", ex.what());
        return {};
    }
}

// Call this before installing, or version_before would already show the new version. version_after
// is the version aimed at, not one that was confirmed.
InstallRecord record_of(SwControl& component, dev::RemoteDevice* device, const std::string& result) {
    InstallRecord r;
    r.time = utc_now_iso();
    r.type = component.type.value_or("");
    r.slug = component.slug_str.value_or("");
    r.version_before = installed_version_text(component, device);
    r.version_after = component.version.str();
    r.device = device ? device->serial : std::string();
    r.result = result;
    return r;
}

// The label is noted first and then passed on unchanged; markup is removed only from the copy that
// is searched and kept.
void FailureCapture::set_progress_label(const std::string& label) {
    note(label);
    m_target.set_progress_label(label);
}

void FailureCapture::show_info(const std::string& info) {
    note(info);
    m_target.show_info(info);
}

void FailureCapture::note(const std::string& text) {
    const std::string plain = toolkit::remove_markup(text);
    // The marks are case-sensitive: "FAILED: disk full" matches through "FAIL", while "Failed"
    // alone matches none. A later match replaces an earlier one, so failure() returns the last
    // message that looked like an error.
    for (const char* mark : {"FAIL", "ERROR", "failed"})
        if (plain.find(mark) != std::string::npos) {
            std::lock_guard lock(m_mutex);
            m_failure = plain;
            return;
        }
}

std::string FailureCapture::failure() const {
    std::lock_guard lock(m_mutex);
    return m_failure;
}

InstallAttempt::InstallAttempt(SwControl& component, dev::RemoteDevice* device)
    : m_record(record_of(component, device)), m_start(std::chrono::steady_clock::now()) {}

void InstallAttempt::finish(bool ok, std::string error, InstallError code) {
    // Only the first call counts, so one attempt leaves at most one record.
    if (m_finished)
        return;
    m_finished = true;
    // The steady clock keeps the duration right when the system time is changed during the
    // installation.
    m_record.duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    m_record.result = ok ? kResultSuccess : kResultFailed;
    // A failure always carries some text, with a general one standing in for an empty message; a
    // success drops whatever error and code were passed.
    m_record.error =
        ok ? std::string() : (error.empty() ? std::string("Installation failed") : std::move(error));
    m_record.code = ok ? std::string() : std::string(error_code_name(code));
    // append handles its own exceptions; this catch also covers opening the store in launcher().
    try {
        InstallHistory::launcher().append(m_record);
    } catch (const std::exception& ex) {
        // The installation itself is what counts.
        frame::e("Install history not written:", frame::describe_exception(ex));
    }
}

} // namespace sw_bundle

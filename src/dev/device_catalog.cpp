/*
 * Answers lookups over a fixed device table by id code, PID or slug, and derives the lists of
 * shown and allowed devices from it. The tables are function-local statics, built on first use and
 * unchanged afterwards, so the row pointers and references handed out stay valid. PID lookups walk
 * the raw table and take the first match, while id code and slug lookups go through
 * id_to_known_device(), where the last row of a code wins. Lists that depend on settings keep the
 * values of their first use.
 */
#include "dev/device_catalog.h"

#include "frame/log.h"
#include "frame/settings.h"
#include "frame/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace dev {

namespace {

// Base 16 accepts the "0x" prefix and either letter case: "0xA280" and "0xa280" both give 41600.
// Text that does not begin with a hexadecimal number throws std::invalid_argument.
int parse_pid(const std::string& text) {
    return static_cast<int>(std::stoul(text, nullptr, 16));
}

// Lower case without padding, so 0x0309 is written "0x309", not as in the table. The buffer has
// room for the prefix, eight digits and the terminator.
std::string hex_pid(int pid) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", pid);
    return buf;
}

} // namespace

int DeviceInfo::prog_pid_value() const {
    return parse_pid(prog_pid);
}
int DeviceInfo::boot_pid_value() const {
    return parse_pid(boot_pid);
}

// Row order matters: it decides which row wins where a boot PID or an id code occurs twice, and
// the order of the lists built from the table. `has_keepalive` is not given here and so keeps its
// default, false.
const std::vector<DeviceInfo>& dev_info() {
    // id code, application PID, boot PID, name, slug, boot report size, FPGA
    static const std::vector<DeviceInfo> rows = {
        {"061", "0x0010", "0x0309", "Kolvrane Tarvo 4", "tarvo4", 48, true},
        {"062", "0x0011", "0x0309", "Kolvrane Tarvo 8", "tarvo8", 48, true},
        {"064", "0x0012", "0x0309", "Kolvrane Tarvo 16", "tarvo16", 48, true},
        {"065", "0xa013", "0xb013", "Kolvrane Tarvo 16 MkII", "tarvo16mk2", 48, true},
        {"080", "0x0020", "0x0309", "Kolvrane Lunn 2", "lunn2", 48, true},
        {"081", "0xa021", "0xb021", "Kolvrane Lunn 2 MkII", "lunn2mk2", 48, true},
        {"090", "0xa030", "0xb030", "Kolvrane Prototype 90", "", 48, true},
        {"100", "0xa040", "0xb040", "Kolvrane Vessa 12", "vessa12", 48, true},
        {"110", "0xa050", "0xb050", "Kolvrane Vessa 24", "vessa24", 48, true},
        {"130", "0xa070", "0xb070", "Kolvrane Karo Studio", "karostudio", 48, true},
        {"140", "0xa080", "0xb080", "Kolvrane Karo Live", "karolive", 48, true},
        {"150", "0xa060", "0xb060", "Kolvrane Mirel 32", "mirel32", 48, true},
        {"160", "0xa090", "0xb090", "Kolvrane Sundra 8", "sundra8", 48, true},
        {"161", "0xa091", "0xb091", "Kolvrane Sundra 8 Rack", "sundra8rack", 48, true},
        {"170", "0xa100", "0xb100", "Kolvrane Halvik 32", "halvik32", 256, true},
        {"180", "0xa110", "0xb110", "Kolvrane Orsa Mini", "orsamini", 48, true},
        {"190", "0xa120", "0xb120", "Kolvrane Orsa", "orsa", 48, true},
        {"200", "0xa130", "0xb130", "Kolvrane Bryne Duo", "bryneduo", 48, true},
        {"210", "0xa140", "0xb140", "Kolvrane Kestra 16", "kestra16", 48, true},
        {"220", "0xa150", "0xb150", "Kolvrane Kestra 32", "kestra32", 256, true},
        {"230", "0xa160", "0xb160", "Kolvrane Ivra Desk", "ivradesk", 48, true},
        {"240", "0xa170", "0xb170", "Kolvrane Ivra Desk Pro", "ivradeskpro", 48, true},
        {"250", "0xa180", "0xb180", "Kolvrane Solvik 8", "solvik8", 256, true},
        {"251", "0xa181", "0xb181", "Kolvrane Solvik 8 Gen 2", "solvik8g2", 304, true},
        {"260", "0xa190", "0xb190", "Kolvrane Tamsa 4", "tamsa4", 48, true},
        {"270", "0xa200", "0xb200", "Kolvrane Velda 12", "velda12", 304, true},
        {"271", "0xa201", "0xb201", "Kolvrane Velda 12 Gen 2", "velda12g2", 304, true},
        {"280", "0xa210", "0xb210", "Kolvrane Norrin 24", "norrin24", 304, true},
        {"281", "0xa211", "0xb211", "Kolvrane Norrin 24 Gen 2", "norrin24g2", 304, true},
        {"290", "0xa220", "0xb220", "Kolvrane Ulma 4", "ulma4", 256, true},
        {"291", "0xa221", "0xb221", "Kolvrane Ulma 8", "ulma8", 304, true},
        {"291", "0xa141", "0xb141", "Kolvrane Ulma 8", "ulma8", 304, true},
        {"300", "0xa230", "0xb230", "Kolvrane Fenra 16", "fenra16", 304, true},
        {"320", "0xa250", "0xb250", "Kolvrane Reska 2", "reska2", 304, true},
        {"330", "0xa260", "0xb260", "Kolvrane Vinta 32", "vinta32", 256, true},
        {"331", "0xa2b4", "0xb2b4", "Kolvrane Vinta 32 HD", "vinta32hd", 304, true},
        {"332", "0xa2b5", "0xb2b5", "Kolvrane Vinta 64", "vinta64", 304, true},
        {"340", "0xa270", "0xb270", "Kolvrane Merrow 8", "merrow8", 256, true},
        {"341", "0xa2be", "0xb2be", "Kolvrane Merrow 8 HD", "merrow8hd", 304, true},
        {"342", "0xa2bf", "0xb2bf", "Kolvrane Merrow 16", "merrow16", 304, true},
        {"360", "0xA280", "0xB280", "Kolvrane Brennaq", "brennaq", 48, false},
        {"370", "0xA290", "0xB290", "Kolvrane Tessen 24", "tessen24", 256, true},
        {"380", "0xA2A0", "0xB2A0", "Kolvrane Tessen 48", "tessen48", 256, true},
        {"390", "0xA2AA", "0xB2AA", "Kolvrane Lorka Clock", "lorkaclock", 48, true},
        {"400", "0xa2b0", "0xb2b0", "Kolvrane Pellin 8", "pellin8", 304, true},
        {"410", "0xa2c0", "0xb2c0", "Kolvrane Pellin 16", "pellin16", 304, true},
        {"420", "0xa2d0", "0xb2d0", "Kolvrane Ostra 32", "ostra32", 304, true},
        {"430", "0xa2e0", "0xb2e0", "Kolvrane Ostra 64", "ostra64", 304, true},
        {"440", "0xa2f0", "0xb2f0", "Kolvrane Quilla 4", "quilla4", 304, true},
        {"450", "0xa015", "0xb015", "Kolvrane Quilla 8", "quilla8", 304, true},
        {"460", "0xa017", "0xb017", "Kolvrane Quilla 12", "quilla12", 304, true},
        {"470", "0xa016", "0xb016", "Kolvrane Haldor 16", "haldor16", 304, true},
        {"480", "0xA2F1", "0xB2F1", "Kolvrane Haldor 32", "haldor32", 304, true},
        {"490", "0xA2F2", "0xB2F2", "Kolvrane Haldor 64", "haldor64", 304, true},
    };
    return rows;
}

// The entries point into the static vector of dev_info(), so they must not be built from a copy of
// it. Code "291" has two rows: its entry stays between "290" and "300" but points to the second,
// with PIDs 0xa141 and 0xb141.
const std::vector<std::pair<std::string, const DeviceInfo*>>& id_to_known_device() {
    static const auto map = [] {
        std::vector<std::pair<std::string, const DeviceInfo*>> out;
        for (const auto& row : dev_info()) {
            auto it =
                std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == row.id_code; });
            if (it == out.end())
                out.emplace_back(row.id_code, &row);
            else
                it->second = &row;
        }
        return out;
    }();
    return map;
}

// Takes a whole serial number or just its prefix. Fewer than three characters do not fail in
// substr(); they give a shorter code, which matches no row and throws.
const DeviceInfo& get_device_info(std::string_view serial_number) {
    const std::string code(serial_number.substr(0, 3));
    for (const auto& [id, row] : id_to_known_device())
        if (id == code)
            return *row;
    throw frame::LookupError("'" + code + "'");
}

// Boot PID 0x0309 is shared by the rows 061, 062, 064 and 080, so it gives 061, the first of them;
// it cannot tell these types apart. Null means that no row has the PID.
const DeviceInfo* get_device_info_by_boot_pid(int bootpid) {
    for (const auto& row : dev_info())
        if (row.boot_pid_value() == bootpid)
            return &row;
    return nullptr;
}

// Both rows of code "291" can be found here, 0xa221 giving the first and 0xa141 the second.
const DeviceInfo* get_device_info_by_app_pid(int apppid) {
    for (const auto& row : dev_info())
        if (row.prog_pid_value() == apppid)
            return &row;
    return nullptr;
}

// Searches one row per id code, so "ulma8" gives the row with application PID 0xa141. The
// comparison is exact, letter case included.
const DeviceInfo* get_device_info_by_slug(std::string_view slug) {
    for (const auto& [id, row] : id_to_known_device())
        if (row->slug == slug)
            return row;
    return nullptr;
}

// For "tarvo8" the fallbacks become ["0x0011", "0x0309"] and ["062"], the PIDs spelled as in the
// table and not lower-cased as in allowed_devices(). A slug that matches no row leaves both
// fallbacks untouched.
void set_device_fallbacks() {
    auto& s = settingskit::settings();
    const auto* row = get_device_info_by_slug(s.get_or("DEVICE_SLUG", "").get<std::string>());
    if (!row)
        return;
    s.setfallback("SUPPORTED_DEVICES", nlohmann::ordered_json::array({row->prog_pid, row->boot_pid}));
    s.setfallback("SUPPORTED_DEVICE_SERIALS", nlohmann::ordered_json::array({row->id_code}));
}

// 0xB140 is also the true boot PID of row 210, so prefix "210" returns it unchanged and logs
// nothing, while "291" turns it into 0xb141. 0xDEFA with prefix "170" becomes 0xb100. Other PIDs,
// or a missing prefix, come back as they are without a lookup.
int thunderbolt_pid_hack(int pid, const std::optional<std::string>& serial_prefix) {
    if ((pid != 0xDEFA && pid != 0xB140) || !serial_prefix)
        return pid;
    int catalogue_pid = get_device_info(*serial_prefix).boot_pid_value();
    if (catalogue_pid != pid)
        frame::i("Thunderbolt PID override: from " + hex_pid(pid) + " to " + hex_pid(catalogue_pid) + ".");
    return catalogue_pid;
}

// Codes are compared as text with the table's id codes. This order does not reach the results:
// allowed_devices() and devices() follow the table.
const std::vector<std::string>& show_devices() {
    static const std::vector<std::string> codes = {
        "160", "161", "170", "210", "220", "250", "251", "270", "271", "280", "281", "290",
        "291", "300", "320", "330", "331", "332", "340", "341", "342", "360", "370", "390",
        "400", "410", "420", "430", "440", "450", "460", "470", "480", "490"};
    return codes;
}

// Each of these codes is in show_devices() too; being listed here does not take a device out of
// that list.
const std::vector<std::string>& secret_devices() {
    static const std::vector<std::string> codes = {"332", "342", "390", "400", "430", "460", "480"};
    return codes;
}

// `DEVELOPMENT` is read once, inside the initializer, so a call made before the setting is final
// fixes the list for the rest of the process.
const std::vector<std::string>& allowed_devices() {
    static const std::vector<std::string> pids = [] {
        const bool all = settingskit::truthy(settingskit::settings().get_or("DEVELOPMENT", false));
        const auto& shown = show_devices();
        std::vector<std::string> out;
        for (const auto& row : dev_info()) {
            if (all || std::find(shown.begin(), shown.end(), row.id_code) != shown.end()) {
                // The table mixes letter cases, such as "0xA280" and "0xa270"; a PID compared with
                // this list as text must be lower case as well.
                out.push_back(frame::ascii_lower(row.prog_pid));
                out.push_back(frame::ascii_lower(row.boot_pid));
            }
        }
        return out;
    }();
    return pids;
}

// Codes without a row are ignored, and the order of `id_codes` has no effect.
SlugNames get_slug_name_dict_for_devices(const std::vector<std::string>& id_codes) {
    SlugNames out;
    for (const auto& row : dev_info()) {
        if (std::find(id_codes.begin(), id_codes.end(), row.id_code) == id_codes.end())
            continue;
        // Rows sharing a slug become one entry, which keeps its first position and takes the later
        // name. The two "291" rows thus give a single "ulma8".
        auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == row.slug; });
        if (it == out.end())
            out.emplace_back(row.slug, row.name);
        else
            it->second = row.name;
    }
    return out;
}

const SlugNames& devices() {
    static const SlugNames map = get_slug_name_dict_for_devices(show_devices());
    return map;
}

// In each row the package slug is the bundle slug without its "sw_" prefix; a new row should keep
// the two in step.
const std::vector<KnownEffect>& effects() {
    static const std::vector<KnownEffect> list = {
        {"sw_kolvranebridge", "Kolvrane Bridge", "kolvranebridge"},
        {"sw_brennaq", "Brennaq Effects", "brennaq"},
        {"sw_vellum", "Vellum Tape Suite", "vellum"},
        {"sw_harrowverb", "Harrow Reverb", "harrowverb"},
        {"sw_tamsaeq", "Tamsa EQ Collection", "tamsaeq"},
    };
    return list;
}

// Each entry repeats a slug from dev_info(). Nothing ties the two lists together, so a slug
// renamed there must be renamed here as well.
const std::vector<std::string>& kfx_mode_slugs() {
    static const std::vector<std::string> slugs = {"fenra16", "reska2",   "vinta32",   "vinta32hd",
                                                   "vinta64", "merrow8",  "merrow8hd", "merrow16",
                                                   "pellin8", "pellin16", "ostra32",   "ostra64"};
    return slugs;
}

} // namespace dev

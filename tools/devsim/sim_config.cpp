/*
 * Turns the JSON configuration of the simulator into checked structs. load_config reads and parses
 * the file, parse_config goes through the top level and calls parse_device for each device, which
 * in turn calls parse_faults and parse_boot_loader. Members that are absent keep their defaults,
 * and a bad value ends the whole load with a ConfigError that says what is wrong. Member names
 * that no parser asks for are ignored.
 */
#include "sim_config.h"

#include "dev/device_catalog.h"
#include "frame/text.h"

#include <fstream>
#include <sstream>

namespace devsim {

namespace {

using Json = nlohmann::ordered_json;

// Leaves `target` as it is when the key is absent, so whatever the caller put there beforehand
// serves as the default. A value that cannot be converted, such as a string for a number, is
// quoted in the error.
template <class T> void read(const Json& object, const char* key, T& target) {
    auto it = object.find(key);
    if (it == object.end())
        return;
    try {
        target = it->get<T>();
    } catch (const std::exception&) {
        throw ConfigError(std::string("member \"") + key + "\" has the wrong kind of value: " + it->dump());
    }
}

void require_object(const Json& json, const char* what) {
    if (!json.is_object())
        throw ConfigError(std::string(what) + " must be a JSON object");
}

} // namespace

SimFaults parse_faults(const Json& json) {
    require_object(json, "\"faults\"");
    SimFaults f;
    read(json, "never_answer", f.never_answer);
    read(json, "answer_delay", f.answer_delay);
    read(json, "reject", f.reject);
    read(json, "drop_after", f.drop_after);
    // Zero is allowed for both.
    if (f.answer_delay < 0 || f.drop_after < 0)
        throw ConfigError("faults: delays and counts cannot be negative");
    return f;
}

BootLoaderConfig parse_boot_loader(const Json& json) {
    require_object(json, "\"boot_loader\"");
    BootLoaderConfig b;
    read(json, "fast_upload", b.fast_upload);
    read(json, "fast_upload_seconds", b.fast_upload_seconds);
    if (auto it = json.find("held_crcs"); it != json.end()) {
        require_object(*it, "\"held_crcs\"");
        for (const auto& [type, crc] : it->items()) {
            // JSON keys are strings, so the data type has to be checked as text. At most five
            // digits are let through, which keeps std::stoi below from overflowing: the largest is
            // 99999.
            const bool type_ok =
                !type.empty() && type.size() < 6 && type.find_first_not_of("0123456789") == std::string::npos;
            // The value must fit in 32 bits, 0 to 4294967295, so the cast below loses nothing. It
            // has to be an integer; a CRC written as a hex string is refused.
            if (!type_ok || !crc.is_number_integer() || crc.get<std::int64_t>() < 0 ||
                crc.get<std::int64_t>() > 0xFFFFFFFFLL)
                throw ConfigError("held_crcs: \"" + type + "\" must map a data type to a CRC-32");
            b.held_crcs[std::stoi(type)] = static_cast<std::uint32_t>(crc.get<std::int64_t>());
        }
    }
    if (auto it = json.find("faults"); it != json.end()) {
        require_object(*it, "boot loader \"faults\"");
        BootLoaderFaults& f = b.faults;
        if (auto lost = it->find("lost_answers"); lost != it->end()) {
            if (!lost->is_array())
                throw ConfigError("\"lost_answers\" must be a list");
            // Rules are kept in file order, and several may name the same command; an answer is
            // lost as soon as one of them matches.
            for (const auto& rule : *lost) {
                require_object(rule, "a lost-answers rule");
                LostAnswers l;
                read(rule, "command", l.command);
                read(rule, "after", l.after);
                read(rule, "count", l.count);
                f.lost_answers.push_back(l);
            }
        }
        read(*it, "wrong_crc", f.wrong_crc);
        read(*it, "error_replies", f.error_replies);
        read(*it, "unknown_commands", f.unknown_commands);
        read(*it, "failing_type", f.failing_type);
        read(*it, "bad_status_after_success", f.bad_status_after_success);
        read(*it, "crc_after_ready", f.crc_after_ready);
        read(*it, "request_past_end", f.request_past_end);
        read(*it, "stall", f.stall);
    }
    // Zero is valid and makes a fast upload complete at the first status poll.
    if (b.fast_upload_seconds < 0)
        throw ConfigError("boot_loader: fast_upload_seconds cannot be negative");
    return b;
}

// Fills a device in two layers: the catalogue entry found through the serial number gives the name
// and product ids, then the members of the JSON object override them. The serial number is
// therefore the one member that must be present.
DeviceConfig parse_device(const Json& json) {
    require_object(json, "a device");
    DeviceConfig d;
    read(json, "serial_number", d.serial_number);
    // Checked before the lookup, so the first three digits quoted in the error below always exist.
    if (d.serial_number.size() != 13 || d.serial_number.find_first_not_of("0123456789") != std::string::npos)
        throw ConfigError("device serial number must be 13 digits: \"" + d.serial_number + "\"");
    const dev::DeviceInfo* info = nullptr;
    try {
        info = &dev::get_device_info(d.serial_number);
    } catch (const std::exception&) {
        throw ConfigError("no device type has the id code " + d.serial_number.substr(0, 3));
    }
    d.device_name = info->name;
    // Only the catalogue's ids are put in lower case; ids given in the configuration are taken as
    // written.
    d.product_id = frame::ascii_lower(info->prog_pid);
    d.boot_product_id = frame::ascii_lower(info->boot_pid);
    read(json, "device_name", d.device_name);
    read(json, "mode", d.mode);
    read(json, "hardware_version", d.hardware_version);
    read(json, "firmware_version", d.firmware_version);
    read(json, "connection_type", d.connection_type);
    read(json, "vendor_id", d.vendor_id);
    read(json, "product_id", d.product_id);
    read(json, "boot_product_id", d.boot_product_id);
    read(json, "restart_delay", d.restart_delay);
    read(json, "cyclic_interval", d.cyclic_interval);
    read(json, "self_test_lines", d.self_test_lines);
    if (auto it = json.find("answers"); it != json.end()) {
        require_object(*it, "\"answers\"");
        // Each answer is checked here, so that a malformed one stops the load instead of turning
        // up when the command is first used.
        for (const auto& [name, answer] : it->items())
            require_object(answer, ("answer of " + name).c_str());
        d.answers = *it;
    }
    if (auto it = json.find("faults"); it != json.end())
        d.faults = parse_faults(*it);
    if (auto it = json.find("boot_loader"); it != json.end())
        d.boot_loader = parse_boot_loader(*it);
    // Checked after all members are read, so the message can name the device. Unlike the delay,
    // the interval may not be zero.
    if (d.restart_delay < 0 || d.cyclic_interval <= 0)
        throw ConfigError("device " + d.serial_number + ": restart_delay must be >= 0, cyclic_interval > 0");
    return d;
}

SimConfig parse_config(const Json& json) {
    require_object(json, "the configuration");
    SimConfig c;
    read(json, "server_version", c.server_version);
    read(json, "admin", c.admin);
    read(json, "beacon_port", c.beacon_port);
    read(json, "interfaces", c.interfaces);
    auto it = json.find("devices");
    // A configuration without "devices" is valid and gives a simulator with none; add_device can
    // supply them later.
    if (it != json.end()) {
        if (!it->is_array())
            throw ConfigError("\"devices\" must be a list");
        // One bad device rejects the whole configuration.
        for (const auto& device : *it)
            c.devices.push_back(parse_device(device));
    }
    return c;
}

// Every failure comes out as a ConfigError that starts with or contains the path: unreadable file,
// invalid JSON or invalid content.
SimConfig load_config(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ConfigError("cannot read " + path);
    std::stringstream text;
    text << in.rdbuf();
    Json json;
    try {
        json = Json::parse(text.str());
    } catch (const std::exception& e) {
        throw ConfigError(path + " is not valid JSON: " + e.what());
    }
    try {
        return parse_config(json);
    } catch (const ConfigError& e) {
        // The parsers do not know the file, so the path is put in front here.
        throw ConfigError(path + ": " + e.what());
    }
}

} // namespace devsim

#pragma once
// The configuration of the device-manager-server simulator: the devices it serves, their state
// and the faults it injects.
#include "frame/errors.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace devsim {

/// A configuration that cannot be used; the text says which member is wrong.
class ConfigError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// Misbehaviour on request, switchable while running.
struct SimFaults {
    bool never_answer = false; ///< commands that expect an answer get none
    double answer_delay = 0.0; ///< seconds before each answer is sent
    bool reject = false;       ///< every client is refused ("rejection" instead of answers)
    int drop_after = 0;        ///< the connection is closed on this command (0: never)
};

/// Answers to `command` after the first `after` ones are lost, `count` of them (-1: all).
struct LostAnswers {
    std::string command;
    int after = 0;
    int count = -1;
};

/// Misbehaviour of the simulated boot loader.
struct BootLoaderFaults {
    std::vector<LostAnswers> lost_answers;
    bool wrong_crc = false; ///< received data is stored damaged: its CRC never matches
    /// Command -> error code (0 to 4) of the HID_ACK_ERROR reply it always gets.
    std::map<std::string, int> error_replies;
    std::vector<std::string> unknown_commands; ///< answered HID_ACK_UNKNOWN_CMD
    int failing_type = -1;                     ///< data type whose programming status is always bad
    int bad_status_after_success = 0; ///< boot-loader status reads bad this often after a good update
    bool crc_after_ready = false;     ///< the file CRC is the answer to the READY that follows
    bool request_past_end = false;    ///< one more block is requested beyond each part's end
    bool stall = false;               ///< READY only ever gets "nothing to do"
};

struct BootLoaderConfig {
    bool fast_upload = true;                ///< the server takes whole parts ("upload_file")
    double fast_upload_seconds = 0.2;       ///< how long writing one part that way takes
    std::map<int, std::uint32_t> held_crcs; ///< data type -> CRC-32 of the part the device holds
    BootLoaderFaults faults;
};

struct DeviceConfig {
    std::string serial_number; ///< 13 digits; the first three pick the catalogue row
    std::string device_name;   ///< the catalogue name when empty
    std::string mode = "app";  ///< "app" or "boot"
    std::string hardware_version = "1.0";
    std::string firmware_version = "1.0.0";
    std::string connection_type = "usb";
    std::string vendor_id = "0x4b4c";
    std::string product_id;      ///< application PID; the catalogue's, lower case, when empty
    std::string boot_product_id; ///< boot-loader PID; the catalogue's, lower case, when empty
    double restart_delay = 1.0;  ///< seconds between a restart command and the new announcement
    double cyclic_interval = 0.1;
    std::vector<std::string> self_test_lines = {"Self test started", "Memory OK", "Self test passed"};
    /// Command name -> members merged over {"type": "single", "contents": null}.
    nlohmann::ordered_json answers = nlohmann::ordered_json::object();
    SimFaults faults;
    BootLoaderConfig boot_loader;
};

struct SimConfig {
    std::string server_version = "1.0.80";
    bool admin = true;
    int beacon_port = 0; ///< the beacon's standard port when 0
    std::vector<std::string> interfaces = {"lo"};
    std::vector<DeviceConfig> devices;
    /// Where the devices' flash is kept across restarts (none: each start is as configured).
    std::string state_file;
};

/// ConfigError for a value of the wrong kind, an unknown device type or a bad serial number.
SimConfig parse_config(const nlohmann::ordered_json& json);
DeviceConfig parse_device(const nlohmann::ordered_json& json);
SimFaults parse_faults(const nlohmann::ordered_json& json);
BootLoaderConfig parse_boot_loader(const nlohmann::ordered_json& json);
/// Reads and parses a file; ConfigError names the file.
SimConfig load_config(const std::string& path);

} // namespace devsim

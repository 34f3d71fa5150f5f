#pragma once
// The configuration of the device-manager-server simulator: the devices it serves, their state
// and the faults it injects.
#include "frame/errors.h"

#include <nlohmann/json.hpp>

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
};

struct SimConfig {
    std::string server_version = "1.0.80";
    bool admin = true;
    int beacon_port = 0; ///< the beacon's standard port when 0
    std::vector<std::string> interfaces = {"lo"};
    std::vector<DeviceConfig> devices;
};

/// ConfigError for a value of the wrong kind, an unknown device type or a bad serial number.
SimConfig parse_config(const nlohmann::ordered_json& json);
DeviceConfig parse_device(const nlohmann::ordered_json& json);
SimFaults parse_faults(const nlohmann::ordered_json& json);
/// Reads and parses a file; ConfigError names the file.
SimConfig load_config(const std::string& path);

} // namespace devsim

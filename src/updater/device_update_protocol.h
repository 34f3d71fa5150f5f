#pragma once
// Writes a firmware bundle into a device through the manager server: every step is one named
// command of the device's RemoteDevice, which the server turns into one HID report exchange with
// the boot loader. Each part is sent whole to the server (fast method) or block by block (block
// method), checked by the device's programming status, and finally the boot loader is told to
// start the user application again.
#include "dev/remote_device.h"
#include "sw_bundle/update_ui.h"
#include "updater/firmware_bundle.h"
#include "updater/hid_codes.h"
#include "updater/type_numbering.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace updater {

/// The protocol's waits and limits; tests shorten them.
struct DeviceUpdateOptions {
    /// Fast method: seconds between two progress polls.
    double poll_interval = 0.3;
    /// Fast method: the whole transfer of one part must end within this many seconds.
    double fast_time_limit = 900.0;
    /// Fast method: this many polls in a row without a usable answer fail the part.
    int fast_missed_polls = 3;
    /// Block method: requests without answer tolerated during one part's transfer.
    int fault_tolerance = 10;
    /// Block method: seconds without a data request or the end of programming that end the
    /// transfer (a boot loader that only ever answers "nothing to do").
    double block_idle_limit = 60.0;
    /// READY requests the file-CRC question may take before the part is simply written.
    int crc_ready_limit = 10;
    /// READY requests after a state change before the boot loader counts as not confirming it.
    int state_ready_limit = 100;
    /// Boot-loader recovery: substitute states tried before the update counts as failed.
    int recovery_attempts = 5;
    /// Seconds to wait after a failed part before the restart request.
    double failure_wait = 5.0;
    BundleLimits limits;
};

/// The firmware settings' defaults (none of them steers the update itself).
void register_update_settings();

/// Length of the JSON text of the "upload_file" command carrying `data`, as the device client
/// writes it, worked out without writing it (a part's byte list is about 4.6 times its size).
std::size_t upload_file_message_size(const std::vector<std::uint8_t>& data);

/// One update of one device; not reused.
class DeviceUpdateProtocol {
public:
    using Json = nlohmann::ordered_json;
    using Options = DeviceUpdateOptions;

    /// `device` is a started RemoteDevice in boot mode; the numbering of data types follows the
    /// catalogue row of its serial number (frame::LookupError when there is none).
    DeviceUpdateProtocol(dev::RemoteDevice& device, sw_bundle::DriskUpdateI& update_ui = sw_bundle::dummy_ui,
                         Options options = {});
    DeviceUpdateProtocol(const DeviceUpdateProtocol&) = delete;
    DeviceUpdateProtocol& operator=(const DeviceUpdateProtocol&) = delete;

    /// The whole update; true when every part was written (or already present), the boot
    /// loader was set to start the application and reported a good status. Blocks meanwhile.
    /// dev::RemoteDeviceException when the manager server refuses the client.
    bool upload_bundle(const std::string& bundle_zip_file);
    /// The same with a bundle read beforehand (every part parsed), so that nothing is asked of
    /// the device for a bundle that cannot be written.
    bool upload_bundle(const FirmwareBundle& bundle);
    bool is_update_active() const { return m_active; }
    /// Asks the manager server to restart the device's application.
    void restart_app();

    int block_size() const { return m_block_size; }

private:
    struct StatusAnswer {
        bool ok = false;
        std::string error; ///< why not, for the user
    };

    std::optional<HidReply> exchange(const std::string& command, Json args = Json::array(),
                                     Json kwargs = Json::object());
    std::optional<HidReply> ready();
    void report(const std::string& message);
    void report_error(const std::string& message);
    void preparing(const std::string& unit);
    void flashing(const std::string& unit);

    bool upload(const FirmwareBundle& bundle);
    bool upload_part(const Programmable& part);
    std::optional<bool> upload_fast(const Programmable& part, const std::string& unit);
    bool upload_blocks(const Programmable& part, const std::string& unit);
    std::optional<HidReply> send_block(const Programmable& part, std::int64_t number, std::int64_t address);
    bool update_needed(const Programmable& part);
    bool send_update_code(const Programmable& part);
    StatusAnswer programming_status(int data_type);
    bool part_status_ok(const Programmable& part);
    bool set_bootloader_state(std::int64_t state, const std::optional<std::string>& padding);
    bool recover_bootloader();
    Json part_arguments(const Programmable& part) const;

    dev::RemoteDevice& m_device;
    sw_bundle::DriskUpdateI& m_ui;
    Options m_options;
    int m_block_size;
    bool m_has_fpga;
    TypeNumbering m_numbering;
    std::vector<std::uint8_t> m_previous_payload;
    std::atomic<bool> m_active{false};
};

} // namespace updater

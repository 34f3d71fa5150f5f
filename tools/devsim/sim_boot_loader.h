#pragma once
// The boot loader of a simulated device in boot mode, as the manager server passes it on: each
// firmware command is one report exchange whose reply comes back as the answer's "header"
// (cmd, ext2, ext3). It asks for the blocks of a part by address, checks the received data's
// CRC-32, keeps a programming status per status type and starts the user application (the
// device is announced in app mode again) when told to.
#include "sim_config.h"
#include "sim_device.h"
#include "sim_flash_state.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace devsim {

class SimBootLoader : public SimCommandHandler {
public:
    /// What the boot loader did, for tests.
    struct Record {
        std::vector<int> update_codes;             ///< data types, in order
        std::vector<std::pair<int, bool>> written; ///< data type, CRC matched
        std::vector<std::int64_t> states;          ///< every state set, in order
        int blocks = 0;                            ///< blocks accepted
        int zero_blocks_past_end = 0;              ///< blocks past a part's end that were all zeros
        int fast_uploads = 0;
    };

    /// The report size and FPGA numbering come from the catalogue row of `serial`.
    SimBootLoader(const std::string& serial, BootLoaderConfig config);

    /// Firmware commands while the device is in boot mode; false for everything else.
    bool handle(SimDevice& device, const SimCommand& command) override;

    void set_config(const BootLoaderConfig& config);
    BootLoaderConfig config() const;
    Record record() const;
    std::map<int, std::uint32_t> held_crcs() const;
    /// Keeps what the flash holds in `file` from now on (the simulator's state across restarts).
    void keep_flash_in(std::shared_ptr<FlashStateFile> file, const FlashContents& contents);
    /// False from an accepted update code until a good final state.
    bool application_startable() const;
    int report_size() const { return m_report_size; }

private:
    struct Part {
        int type = 0;
        int status_type = 0;
        std::int64_t file_size = 0;
        std::uint32_t expected_crc = 0;
        std::vector<std::uint8_t> buffer;
        std::int64_t next_address = 0;
        std::int64_t number = 0;
        bool outstanding = false; ///< a data request waits for its block
        std::int64_t requested_address = 0;
        int readies_waiting = 0;
        bool past_end_asked = false;
        bool fast = false;
        std::chrono::steady_clock::time_point fast_start;
    };
    using Json = nlohmann::ordered_json;

    int status_type_of(int data_type) const;
    void reset_boot();
    void reply(SimDevice& device, const SimCommand& command, int cmd, std::int64_t ext2, std::int64_t ext3);
    bool lose(const std::string& command);
    bool data_complete(const Part& part) const;
    void finish(Part& part);
    void on_update_code(SimDevice& device, const SimCommand& c);
    void on_ready(SimDevice& device, const SimCommand& c);
    void on_send_data(SimDevice& device, const SimCommand& c);
    void on_file_crc(SimDevice& device, const SimCommand& c);
    void on_prog_status(SimDevice& device, const SimCommand& c);
    void on_set_state(SimDevice& device, const SimCommand& c);
    void on_upload_status(SimDevice& device, const SimCommand& c);
    void on_upload_file(const SimCommand& c);
    void on_restart_app(SimDevice& device);
    void save_flash();

    const int m_report_size;
    const bool m_has_fpga;

    const std::string m_serial;
    mutable std::mutex m_mutex;
    BootLoaderConfig m_config;
    std::shared_ptr<FlashStateFile> m_flash_file;
    bool m_startable = true;
    std::string m_firmware; ///< as last saved
    std::set<int> m_erased; ///< parts an update code erased that were not written since
    Record m_record;
    std::map<std::string, int> m_answers_seen; ///< per command, for the lost-answer rules
    int m_generation = -1;                     ///< the device service this boot belongs to

    // State of one boot.
    std::optional<Part> m_part;
    std::map<int, std::int64_t> m_status; ///< status type -> status
    bool m_nop_next = false;
    std::optional<std::array<std::int64_t, 3>> m_crc_reply; ///< held back for the next READY
    std::int64_t m_state = 0;
    std::optional<std::string> m_version;
    bool m_all_written_ok = true;
    int m_bad_status_left = 0;
};

} // namespace devsim

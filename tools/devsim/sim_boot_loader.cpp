#include "sim_boot_loader.h"

#include "dev/device_catalog.h"
#include "frame/log.h"
#include "sim_firmware_bundle.h"

#include <algorithm>
#include <set>

namespace devsim {

namespace {

// Reply codes of the boot loader.
constexpr int ACK_NOP = 0x01;
constexpr int RQ_DATA = 0x13;
constexpr int ACK_DATA = 0x15;
constexpr int RQ_DATA_END = 0x16;
constexpr int ACK_PROG_STATUS = 0x35;
constexpr int ACK_GET_FILE_CRC = 0x37;
constexpr int ACK_UPDATE_CODE = 0x41;
constexpr int ACK_BOOTLOADER_STATE = 0x51;
constexpr int ACK_UNKNOWN_CMD = 0x61;
constexpr int ACK_ERROR = 0xFF;

constexpr int ERR_UNKNOWN = 0;
constexpr int ERR_INVALID_PAR1 = 2;
constexpr int ERR_INVALID_PAR2 = 3;
constexpr int ERR_LOST_REQUEST = 4;

constexpr std::int64_t STATE_USERAPP = 0;
constexpr std::int64_t STATE_UPDATE = 1;
constexpr std::int64_t STATUS_UNFINISHED = 2;
// Bounds the buffer that on_update_code allocates from a size given by the client.
constexpr std::int64_t kMaxPartSize = 256LL << 20;
/// READY requests the boot loader lets pass without data before it repeats its request.
constexpr int kRepeatRequestAfter = 10;

// The report command each named command becomes.
int host_code(const std::string& command) {
    static const std::map<std::string, int> codes = {
        {"get_cmd_ready", 0x02}, {"get_cmd_send_data", 0x14},   {"get_prog_status", 0x34},
        {"get_file_crc", 0x36},  {"get_cmd_update_code", 0x40}, {"get_cmd_set_bootldr_state", 0x50},
    };
    auto it = codes.find(command);
    // Commands without a report code give 0.
    return it == codes.end() ? 0 : it->second;
}

// Names outside this set make handle() return false.
const std::set<std::string>& firmware_commands() {
    static const std::set<std::string> names = {
        "get_upload_status", "upload_file",       "get_file_crc",    "get_cmd_update_code",
        "get_cmd_ready",     "get_cmd_send_data", "get_prog_status", "get_cmd_set_bootldr_state",
        "restart_app"};
    return names;
}

// Booleans count as 1 and 0, so a flag such as ext3 may arrive as true or as 1. Floats, strings
// and null give no value.
std::optional<std::int64_t> integer(const nlohmann::ordered_json& value) {
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer())
        return value.is_number_unsigned() ? static_cast<std::int64_t>(value.get<std::uint64_t>())
                                          : value.get<std::int64_t>();
    return std::nullopt;
}

// A missing key and a value that is not an integer look the same to the caller.
std::optional<std::int64_t> keyword(const nlohmann::ordered_json& kwargs, const char* key) {
    auto it = kwargs.find(key);
    return it == kwargs.end() ? std::nullopt : integer(*it);
}

// The pointer refers into `args`, so it lasts no longer than the command.
const nlohmann::ordered_json::binary_t* bytes_argument(const nlohmann::ordered_json& args) {
    return !args.empty() && args[0].is_binary() ? &args[0].get_binary() : nullptr;
}

} // namespace

SimBootLoader::SimBootLoader(const std::string& serial, BootLoaderConfig config)
    : m_report_size([&] {
          try {
              return dev::get_device_info(serial).boot_report_size;
          } catch (const std::exception&) {
              return 48;
          }
      }()),
      m_has_fpga([&] {
          try {
              return dev::get_device_info(serial).has_fpga;
          } catch (const std::exception&) {
              return true;
          }
      }()),
      m_serial(serial), m_config(std::move(config)) {}

void SimBootLoader::keep_flash_in(std::shared_ptr<FlashStateFile> file, const FlashContents& contents) {
    std::lock_guard lock(m_mutex);
    m_flash_file = std::move(file);
    m_startable = contents.startable;
    m_firmware = contents.firmware;
    for (const auto& [type, crc] : contents.crcs)
        m_config.held_crcs[type] = crc;
}

bool SimBootLoader::application_startable() const {
    std::lock_guard lock(m_mutex);
    return m_startable;
}

void SimBootLoader::save_flash() {
    if (m_flash_file)
        m_flash_file->put(m_serial, FlashContents{m_config.held_crcs, m_startable, m_firmware});
}

void SimBootLoader::set_config(const BootLoaderConfig& config) {
    std::lock_guard lock(m_mutex);
    m_config = config;
    // The lost-answer rules count from the new configuration on. The record and a part in progress
    // are kept.
    m_answers_seen.clear();
}

BootLoaderConfig SimBootLoader::config() const {
    std::lock_guard lock(m_mutex);
    return m_config;
}

SimBootLoader::Record SimBootLoader::record() const {
    std::lock_guard lock(m_mutex);
    return m_record;
}

std::map<int, std::uint32_t> SimBootLoader::held_crcs() const {
    std::lock_guard lock(m_mutex);
    return m_config.held_crcs;
}

// Maps a data type to the status type under which its result is stored and queried. Types outside
// the tables follow a rule: with an FPGA data type 5 has status type 4, without one it stays 5.
int SimBootLoader::status_type_of(int data_type) const {
    if (m_has_fpga) {
        static const std::map<int, int> fixed = {{0, 2}, {1, 255}, {2, 1}, {3, 0}};
        auto it = fixed.find(data_type);
        return it != fixed.end() ? it->second : data_type - 1;
    }
    static const std::map<int, int> fixed = {{0, 1}, {1, 0}, {2, 1}};
    auto it = fixed.find(data_type);
    return it != fixed.end() ? it->second : data_type;
}

// Forgets what belongs to one boot. The held CRCs, the record and the answer counts outlive it, so
// a part written before a restart still matches in on_file_crc.
void SimBootLoader::reset_boot() {
    m_part.reset();
    m_status.clear();
    m_nop_next = false;
    m_crc_reply.reset();
    m_state = STATE_USERAPP;
    m_version.reset();
    m_all_written_ok = true;
    m_bad_status_left = 0;
}

bool SimBootLoader::handle(SimDevice& device, const SimCommand& c) {
    if (device.mode() == "app" || !firmware_commands().count(c.name))
        return false;
    std::lock_guard lock(m_mutex);
    // m_generation starts at -1 and follows the device, so a reset is done lazily, by the first
    // firmware command after the change.
    if (device.generation() != m_generation) {
        m_generation = device.generation();
        reset_boot();
    }
    // These three commands are served before the fault checks, so unknown_commands and
    // error_replies have no effect on them.
    if (c.name == "restart_app") {
        on_restart_app(device);
        return true;
    }
    if (c.name == "upload_file") {
        on_upload_file(c);
        return true;
    }
    if (c.name == "get_upload_status") {
        on_upload_status(device, c);
        return true;
    }
    const BootLoaderFaults& f = m_config.faults;
    // Checked before error_replies, so a command listed in both is answered as unknown. Either
    // fault returns before the command changes any upload state.
    if (std::find(f.unknown_commands.begin(), f.unknown_commands.end(), c.name) != f.unknown_commands.end()) {
        reply(device, c, ACK_UNKNOWN_CMD, host_code(c.name), 0);
        return true;
    }
    if (auto it = f.error_replies.find(c.name); it != f.error_replies.end()) {
        reply(device, c, ACK_ERROR, host_code(c.name), it->second);
        return true;
    }
    if (c.name == "get_cmd_update_code")
        on_update_code(device, c);
    else if (c.name == "get_cmd_ready")
        on_ready(device, c);
    else if (c.name == "get_cmd_send_data")
        on_send_data(device, c);
    else if (c.name == "get_file_crc")
        on_file_crc(device, c);
    else if (c.name == "get_prog_status")
        on_prog_status(device, c);
    else if (c.name == "get_cmd_set_bootldr_state")
        on_set_state(device, c);
    return true;
}

// Counts one more answer to `command` and tells whether a rule drops it. With after = 2 and count
// = 1 answers 1 and 2 pass, the 3rd is lost (3 > 2 and 3 <= 3) and the 4th passes. A negative
// count drops every answer after the first `after` ones.
bool SimBootLoader::lose(const std::string& command) {
    const int seen = ++m_answers_seen[command];
    for (const LostAnswers& rule : m_config.faults.lost_answers)
        if (rule.command == command && seen > rule.after &&
            (rule.count < 0 || seen <= rule.after + rule.count))
            return true;
    return false;
}

// Callers change their state before they reply, so a command whose answer is lost has still been
// carried out; the client has to recover by polling or repeating.
void SimBootLoader::reply(SimDevice& device, const SimCommand& c, int cmd, std::int64_t ext2,
                          std::int64_t ext3) {
    if (lose(c.name)) {
        frame::d("devsim: boot loader answer to", c.name, "lost");
        return;
    }
    Json packet = SimDevice::single(nullptr);
    packet["header"] = {{"cmd", cmd}, {"ext2", ext2}, {"ext3", ext3}};
    device.answer(c, std::move(packet));
}

// next_address moves in whole reports, so it usually ends beyond file_size rather than on it.
bool SimBootLoader::data_complete(const Part& part) const {
    return part.next_address >= part.file_size;
}

void SimBootLoader::finish(Part& part) {
    const std::uint32_t crc = crc32_of(part.buffer) ^ (m_config.faults.wrong_crc ? 1u : 0u);
    const bool ok = crc == part.expected_crc && part.type != m_config.faults.failing_type;
    m_status[part.status_type] = ok ? 0 : 1;
    if (ok) {
        m_config.held_crcs[part.type] = crc;
        m_erased.erase(part.type);
        save_flash();
    }
    m_record.written.emplace_back(part.type, ok);
    m_all_written_ok = m_all_written_ok && ok;
    frame::i("devsim: boot loader wrote data type", part.type, ok ? "(CRC matches)" : "(bad CRC)");
}

void SimBootLoader::on_update_code(SimDevice& device, const SimCommand& c) {
    const auto type = keyword(c.kwargs, "ext2");
    const auto encrypted = keyword(c.kwargs, "ext3");
    // Arguments: revision, file size, size in the device, CRC-32, name.
    const std::int64_t file_size = c.args.size() >= 5 ? integer(c.args[1]).value_or(-1) : -1;
    const std::optional<std::int64_t> crc = c.args.size() >= 5 ? integer(c.args[3]) : std::nullopt;
    if (!type || !crc || file_size < 0 || file_size > kMaxPartSize || *type < 0) {
        reply(device, c, ACK_ERROR, host_code(c.name), ERR_INVALID_PAR1);
        return;
    }
    if (encrypted != 1) { // takes encrypted parts only
        reply(device, c, ACK_ERROR, host_code(c.name), ERR_INVALID_PAR2);
        return;
    }
    Part part;
    part.type = static_cast<int>(*type);
    part.status_type = status_type_of(part.type);
    part.file_size = file_size;
    part.expected_crc = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*crc) & 0xFFFFFFFFULL);
    part.buffer.assign(static_cast<std::size_t>(file_size), 0);
    m_part = std::move(part);
    m_nop_next = true;
    m_crc_reply.reset();
    m_record.update_codes.push_back(static_cast<int>(*type));
    // The part is erased: the application cannot start until it is written and a good final
    // state is set.
    m_config.held_crcs.erase(static_cast<int>(*type));
    m_erased.insert(static_cast<int>(*type));
    m_startable = false;
    save_flash();
    reply(device, c, ACK_UPDATE_CODE, *type, 1);
}

// READY is the poll that drives a block upload, and the order of the checks is the order of
// precedence. With 48-byte reports a 100-byte part is requested at addresses 0, 48 and 96; the
// last block moves next_address to 144, so the next READY finishes the part and gets RQ_DATA_END.
// An empty part finishes without any request.
void SimBootLoader::on_ready(SimDevice& device, const SimCommand& c) {
    if (m_crc_reply) {
        const auto r = *m_crc_reply;
        m_crc_reply.reset();
        reply(device, c, static_cast<int>(r[0]), r[1], r[2]);
        return;
    }
    if (m_nop_next) {
        m_nop_next = false;
        reply(device, c, ACK_NOP, 0, 0);
        return;
    }
    // Also reached after a part is finished, so a client that lost the RQ_DATA_END gets it again
    // on its next READY.
    if (!m_part) {
        reply(device, c, RQ_DATA_END, 0, 0);
        return;
    }
    Part& p = *m_part;
    // A fast part is finished by on_upload_status, never here. The stall fault looks the same to
    // the client but has no end.
    if (p.fast || m_config.faults.stall) {
        reply(device, c, ACK_NOP, 0, 0);
        return;
    }
    // A repeated request carries the same number and address, since p.number changes only when a
    // block is accepted.
    auto ask = [&](std::int64_t address) {
        p.outstanding = true;
        p.requested_address = address;
        p.readies_waiting = 0;
        reply(device, c, RQ_DATA, p.number, address);
    };
    if (p.outstanding) {
        // Nine READYs without data get ACK_NOP and the tenth gets the request again, which
        // recovers a lost request.
        if (++p.readies_waiting < kRepeatRequestAfter)
            reply(device, c, ACK_NOP, 0, 0);
        else
            ask(p.requested_address);
        return;
    }
    if (!data_complete(p)) {
        ask(p.next_address);
        return;
    }
    // Asks once per part for a block wholly past the end: at 144 + 48 = 192 in the example above.
    // The part is finished by the READY after that block.
    if (m_config.faults.request_past_end && !p.past_end_asked) {
        p.past_end_asked = true;
        ask(p.next_address + m_report_size);
        return;
    }
    finish(p);
    m_part.reset();
    reply(device, c, RQ_DATA_END, 0, 0);
}

// Accepts a block only if it answers the outstanding request in number, address and size, and then
// closes that request. The next one goes out with the next READY.
void SimBootLoader::on_send_data(SimDevice& device, const SimCommand& c) {
    const auto number = keyword(c.kwargs, "ext2");
    const auto address = keyword(c.kwargs, "ext3");
    const auto* block = bytes_argument(c.args);
    // Stale data and data for another request are dropped; the server reports them lost.
    if (!m_part || !m_part->outstanding || !number || !address || !block || *number != m_part->number) {
        reply(device, c, ACK_ERROR, host_code(c.name), ERR_LOST_REQUEST);
        return;
    }
    Part& p = *m_part;
    // The number is right but the address is not: the request stays open and is stated again at
    // once, with a fresh count of waiting READYs.
    if (*address != p.requested_address) {
        p.readies_waiting = 0;
        reply(device, c, RQ_DATA, p.number, p.requested_address);
        return;
    }
    // The last block must be a full report too; the client pads it.
    if (static_cast<int>(block->size()) != m_report_size) {
        reply(device, c, ACK_ERROR, host_code(c.name), ERR_UNKNOWN);
        return;
    }
    if (*address < p.file_size) {
        const auto count =
            static_cast<std::size_t>(std::min<std::int64_t>(m_report_size, p.file_size - *address));
        std::copy_n(block->begin(), count, p.buffer.begin() + static_cast<std::ptrdiff_t>(*address));
    } else if (std::all_of(block->begin(), block->end(), [](std::uint8_t b) { return b == 0; })) {
        ++m_record.zero_blocks_past_end;
    }
    ++m_record.blocks;
    // The number increases with each accepted block, so a second copy of the same block no longer
    // matches and is refused.
    p.next_address = std::max(p.next_address, *address + m_report_size);
    ++p.number;
    p.outstanding = false;
    reply(device, c, ACK_DATA, *number, *address);
}

// Compares the client's CRC with the one held for the data type, from the configuration or from a
// part written since. ext2 is 0 for a match and 1 otherwise; ext3 is the held CRC, or 0 when none
// is held.
void SimBootLoader::on_file_crc(SimDevice& device, const SimCommand& c) {
    const auto type = keyword(c.kwargs, "ext2");
    const auto crc = c.args.size() >= 4 ? integer(c.args[3]) : std::nullopt;
    if (!type || !crc) {
        reply(device, c, ACK_ERROR, host_code(c.name), ERR_INVALID_PAR1);
        return;
    }
    auto held = m_config.held_crcs.find(static_cast<int>(*type));
    const bool match =
        held != m_config.held_crcs.end() &&
        held->second == static_cast<std::uint32_t>(static_cast<std::uint64_t>(*crc) & 0xFFFFFFFFULL);
    const std::array<std::int64_t, 3> answer = {ACK_GET_FILE_CRC, match ? 0 : 1,
                                                held != m_config.held_crcs.end() ? held->second : 0};
    // With this fault the result waits in m_crc_reply, and the next READY delivers it ahead of
    // anything else.
    if (m_config.faults.crc_after_ready) {
        m_crc_reply = answer;
        reply(device, c, ACK_NOP, 0, 0);
        return;
    }
    reply(device, c, static_cast<int>(answer[0]), answer[1], answer[2]);
}

// Reports the part in progress as unfinished, then any simulated bad statuses for type 0, then the
// stored result. A status type without a stored result reports 0.
void SimBootLoader::on_prog_status(SimDevice& device, const SimCommand& c) {
    const auto status_type = keyword(c.kwargs, "ext2");
    if (!status_type) {
        reply(device, c, ACK_ERROR, host_code(c.name), ERR_INVALID_PAR1);
        return;
    }
    // The READY that follows a status query gets ACK_NOP.
    m_nop_next = true;
    std::int64_t status = 0;
    if (m_part && m_part->status_type == *status_type) {
        status = STATUS_UNFINISHED;
    } else if (*status_type == 0 && m_bad_status_left > 0) {
        --m_bad_status_left;
        status = 1;
    } else if (auto it = m_status.find(static_cast<int>(*status_type)); it != m_status.end()) {
        status = it->second;
    }
    reply(device, c, ACK_PROG_STATUS, *status_type, status);
}

void SimBootLoader::on_set_state(SimDevice& device, const SimCommand& c) {
    const auto state = keyword(c.kwargs, "ext2");
    if (!state) {
        reply(device, c, ACK_ERROR, host_code(c.name), ERR_INVALID_PAR1);
        return;
    }
    m_record.states.push_back(*state);
    // A state change ends any programming in progress.
    m_part.reset();
    m_crc_reply.reset();
    if (*state == STATE_USERAPP || *state == STATE_UPDATE)
        m_state = *state;
    if (*state == STATE_USERAPP) {
        if (auto padding = c.kwargs.find("_padding"); padding != c.kwargs.end() && padding->is_binary())
            m_version = std::string(padding->get_binary().begin(), padding->get_binary().end());
        if (m_all_written_ok)
            m_bad_status_left = m_config.faults.bad_status_after_success;
        if (m_all_written_ok && m_erased.empty() && !m_startable) {
            m_startable = true;
            if (m_version)
                m_firmware = *m_version;
            save_flash();
        }
    }
    reply(device, c, ACK_BOOTLOADER_STATE, 0, *state);
}

void SimBootLoader::on_upload_status(SimDevice& device, const SimCommand& c) {
    // This answer has its own format and does not go through reply(), so the loss rules are
    // applied here. A lost poll returns before the part is finished, so a later one can still
    // report "done".
    if (lose(c.name)) {
        frame::d("devsim: boot loader answer to", c.name, "lost");
        return;
    }
    // A null answer tells the client that there is no fast upload.
    if (!m_config.fast_upload) {
        device.answer(c, SimDevice::single(nullptr));
        return;
    }
    Json contents = {{"progress", 0}, {"status", "idle"}};
    if (m_part && m_part->fast) {
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - m_part->fast_start).count();
        const double duration = m_config.fast_upload_seconds;
        // The part is finished by the first poll after the time is up, not by a timer. With a
        // duration of 2 s a poll at 0.5 s reports 25. A duration of 0 always takes this branch, so
        // the division below never sees it.
        if (elapsed >= duration) {
            finish(*m_part);
            m_part.reset();
            contents = {{"progress", 100}, {"status", "done"}};
        } else {
            contents = {{"progress", static_cast<int>(elapsed / duration * 100)}, {"status", nullptr}};
        }
    }
    device.answer(c, SimDevice::single(std::move(contents)));
}

// Takes the whole part in one command and sends no answer; the client follows it with
// get_upload_status.
void SimBootLoader::on_upload_file(const SimCommand& c) {
    const auto* data = bytes_argument(c.args);
    if (!m_part || !data || !m_config.fast_upload) {
        frame::w("devsim: upload_file without an accepted update code or data; ignored");
        return;
    }
    Part& p = *m_part;
    // Surplus data is cut off and missing data stays zero, which then shows up as a CRC mismatch
    // in finish().
    std::copy_n(data->begin(), std::min<std::size_t>(data->size(), p.buffer.size()), p.buffer.begin());
    p.fast = true;
    p.fast_start = std::chrono::steady_clock::now();
    p.next_address = p.file_size;
    ++m_record.fast_uploads;
}

void SimBootLoader::on_restart_app(SimDevice& device) {
    if (m_state == STATE_USERAPP && m_startable) {
        device.restart("app", m_version);
    } else {
        frame::i(m_startable ? "devsim: boot loader stays in update mode"
                             : "devsim: the application cannot start: its firmware is incomplete");
        device.restart("boot");
    }
}

} // namespace devsim

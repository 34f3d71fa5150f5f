#include "updater/device_update_protocol.h"

#include "dev/device_catalog.h"
#include "frame/log.h"
#include "frame/settings.h"
#include "net/framing.h"
#include "toolkit/formatter.h"
#include "toolkit/json_bytes.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace updater {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Zero or a negative time returns at once, so a wait can be switched off through the options.
void pause(double seconds) {
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The explicit cast is needed because fractional seconds do not convert implicitly to the clock's
// whole ticks.
Clock::time_point after(double seconds) {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

/// Marks the update active for the lifetime of one upload_bundle call, whatever ends it.
class ActiveMark {
public:
    explicit ActiveMark(std::atomic<bool>& flag) : m_flag(flag) { m_flag = true; }
    ~ActiveMark() { m_flag = false; }
    // A copy would clear the flag on its own destruction while the first mark still stands.
    ActiveMark(const ActiveMark&) = delete;
    ActiveMark& operator=(const ActiveMark&) = delete;

private:
    std::atomic<bool>& m_flag;
};

} // namespace

void register_update_settings() {
    // FWU_SERVER is set by the start-up and FWU_PASSWORD comes with the shipped catalogue.
    auto& s = settingskit::settings();
    s.setfallback("FWU_LOGLEVEL", 2);
    s.setfallback("FWU_HAS_FPGA", true);
    s.setfallback("FWU_HAS_USB3", true);
}

// Computes the length of the JSON message without building it: the envelope around an empty list
// is measured once, then digits and separators are added. For the bytes 5, 42 and 200 that is 1 +
// 2 + 3 digits and 2 * 2 separator characters, 10 more than the envelope. The count holds only
// while to_json writes lists with ", " between numbers.
std::size_t upload_file_message_size(const std::vector<std::uint8_t>& data) {
    static const std::size_t empty =
        toolkit::to_json(
            Json::array({"upload_file", Json::array({toolkit::bytes_value(std::vector<std::uint8_t>{})}),
                         Json::object()}))
            .size();
    std::size_t size = empty;
    for (std::uint8_t b : data)
        size += b >= 100 ? 3 : b >= 10 ? 2 : 1;
    if (!data.empty())
        size += 2 * (data.size() - 1); // ", " between the numbers
    return size;
}

// m_numbering and m_previous_payload are built from m_has_fpga and m_block_size. Members are
// initialised in the order of their declaration, so the class must declare those two first.
DeviceUpdateProtocol::DeviceUpdateProtocol(dev::RemoteDevice& device, sw_bundle::DriskUpdateI& update_ui,
                                           Options options)
    : m_device(device), m_ui(update_ui), m_options(std::move(options)),
      m_block_size(dev::get_device_info(device.serial).boot_report_size),
      m_has_fpga(dev::get_device_info(device.serial).has_fpga), m_numbering(m_has_fpga),
      m_previous_payload(static_cast<std::size_t>(m_block_size), 0) {
    register_update_settings();
}

void DeviceUpdateProtocol::report(const std::string& message) {
    frame::i(message);
    m_ui.show_info(message);
}

void DeviceUpdateProtocol::report_error(const std::string& message) {
    frame::e(message);
    m_ui.show_info(message);
}

// Negative progress values lie outside the 0 to 100 percent that the transfers report; this stage
// and flashing each use their own.
void DeviceUpdateProtocol::preparing(const std::string& unit) {
    const std::string message = "Preparing " + unit;
    report(message);
    m_ui.set_progress_label(message);
    m_ui.set_progress(-1);
}

void DeviceUpdateProtocol::flashing(const std::string& unit) {
    const std::string message = "Flashing " + unit;
    m_ui.show_info(message);
    m_ui.set_progress_label(message);
    m_ui.set_progress(-2);
}

// No answer and an answer without a usable header both return nullopt, so callers handle a single
// case; only the second is logged here.
std::optional<HidReply> DeviceUpdateProtocol::exchange(const std::string& command, Json args, Json kwargs) {
    auto answer = m_device.request(command, std::move(args), std::move(kwargs), true);
    if (!answer)
        return std::nullopt;
    auto reply = HidReply::from_answer(*answer);
    if (!reply)
        frame::w("Answer to", command, "without a usable header:", toolkit::plain(*answer));
    return reply;
}

// Sends READY together with the last block. Once the boot loader reports the end of the data, the
// stored block is zeroed in place, so later READY requests, such as those for the next part or the
// boot loader state, do not carry old data.
std::optional<HidReply> DeviceUpdateProtocol::ready() {
    auto reply = exchange("get_cmd_ready", Json::array({toolkit::bytes_value(m_previous_payload)}));
    if (reply && reply->cmd == HID_RQ_DATA_END)
        std::fill(m_previous_payload.begin(), m_previous_payload.end(), std::uint8_t{0});
    return reply;
}

// These are positional arguments, shared by the checksum question and the update code; changing
// their order changes both commands.
DeviceUpdateProtocol::Json DeviceUpdateProtocol::part_arguments(const Programmable& part) const {
    return Json::array({part.revision, part.file_size, part.data_size, part.data_crc32, part.name});
}

bool DeviceUpdateProtocol::upload_bundle(const std::string& bundle_zip_file) {
    FirmwareBundle bundle;
    try {
        bundle = FirmwareBundle::read(bundle_zip_file, m_options.limits);
    } catch (const std::exception& e) {
        frame::e(frame::describe_exception(e));
        m_ui.show_info(e.what());
        // Nothing is written from a bundle that cannot be read, but that is no success.
        upload(bundle);
        return false;
    }
    return upload(bundle);
}

bool DeviceUpdateProtocol::upload_bundle(const FirmwareBundle& bundle) {
    return upload(bundle);
}

bool DeviceUpdateProtocol::upload(const FirmwareBundle& bundle) {
    ActiveMark active(m_active);
    m_ui.set_progress(-1);
    m_ui.set_progress_label("Flashing the device...");

    bool parts_ok = true;
    for (const Programmable& part : bundle.parts) {
        if (!upload_part(part)) {
            report_error("Programming " + m_numbering.unit_name(part) + " failed");
            parts_ok = false;
            break;
        }
    }

    m_ui.show_info("Rebooting the device...");
    std::optional<std::string> padding;
    if (!bundle.bundle_id.empty())
        padding = bundle.bundle_id;
    const bool state_set =
        set_bootloader_state(parts_ok ? BOOTLDR_STATE_USERAPP : BOOTLDR_STATE_UPDATE, padding);
    if (!state_set)
        frame::e("Failed to set boot loader state");

    // A boot loader that was not told to start the application has not finished the update.
    bool success = parts_ok && state_set;
    if (success) {
        success = recover_bootloader();
    } else {
        pause(m_options.failure_wait);
    }
    restart_app();
    return success;
}

void DeviceUpdateProtocol::restart_app() {
    // The answer is dropped, so a restart request that gets none does not change the result of
    // upload_bundle.
    m_device.request("restart_app");
}

bool DeviceUpdateProtocol::upload_part(const Programmable& part) {
    const std::string unit = m_numbering.unit_name(part);
    // The fast method carries the whole part in one frame: a part that does not fit goes block
    // by block.
    const std::size_t message = upload_file_message_size(part.data);
    // The size depends on the values, not just on their number: a million bytes of 255 take
    // 4,999,998 characters, a million zeros 2,999,998, each plus the envelope. It is therefore
    // counted before the method is chosen.
    if (static_cast<std::int64_t>(message) + 4 > net::kMaxFrameSize) {
        frame::i(unit + ": " + std::to_string(part.data.size()) + " bytes make a message of " +
                 std::to_string(message) + " bytes, above the frame limit; using the block method");
        return upload_blocks(part, unit);
    }
    // Only an empty optional leads on to the block method. A false from the fast method is a
    // failure and is returned as it is.
    if (auto fast = upload_fast(part, unit))
        return *fast;
    frame::i("Fast upload method not supported");
    return upload_blocks(part, unit);
}

// Returns nullopt only while probing with the first status request, before the part is announced
// or anything is shown. After that the fast method is committed and gives true or false.
std::optional<bool> DeviceUpdateProtocol::upload_fast(const Programmable& part, const std::string& unit) {
    const auto status = m_device.request("get_upload_status");
    if (!status || !status->is_object())
        return std::nullopt;

    preparing(unit);
    if (!update_needed(part))
        return true;
    if (!send_update_code(part))
        return false;
    const auto sent = m_device.request("upload_file", Json::array({toolkit::bytes_value(part.data)}));
    // Only the JSON value true counts as accepted; another kind of value, even the number 1,
    // compares unequal.
    if (!sent || *sent != Json(true)) {
        report_error("Sending " + unit + " to the manager server failed");
        return false;
    }

    // One limit for the whole transfer: progress does not extend it, unlike the idle limit in
    // upload_blocks.
    const auto deadline = after(m_options.fast_time_limit);
    int missed = 0;
    bool shown = false;
    while (true) {
        pause(m_options.poll_interval);
        if (Clock::now() > deadline) {
            report_error("Flashing " + unit + " did not end within " +
                         frame::to_text(m_options.fast_time_limit) + " seconds");
            return false;
        }
        const auto poll = m_device.request("get_upload_status");
        if (!poll || !poll->is_object()) {
            // Counts polls missed in a row, since a good answer resets it. With a limit of 3, two
            // misses, an answer and two more misses go on; a third in a row ends the upload.
            if (++missed >= m_options.fast_missed_polls) {
                report_error("No upload progress from the manager server for " + unit);
                return false;
            }
            continue;
        }
        missed = 0;
        const Json progress = poll->value("progress", Json(0));
        // Clamped before the conversion to int: 130 shows as 100 and -5 as 0. A progress that is
        // not a number shows as 0.
        const int percent =
            progress.is_number() ? static_cast<int>(std::clamp(progress.get<double>(), 0.0, 100.0)) : 0;
        if (percent != 0 && !shown) {
            flashing(unit);
            shown = true;
        }
        m_ui.set_progress(percent);
        // A status that is not null ends the wait whatever it says; whether the programming worked
        // is asked of the device below.
        if (!poll->value("status", Json(nullptr)).is_null())
            break;
    }
    return part_status_ok(part);
}

// The device leads this conversation: `reply` holds its latest message, and each round answers it
// with a block or another READY. The loop keeps no position of its own, so a repeated request is
// served by reading the same address again.
bool DeviceUpdateProtocol::upload_blocks(const Programmable& part, const std::string& unit) {
    preparing(unit);
    if (!update_needed(part))
        return true;
    if (!send_update_code(part))
        return false;

    auto reply = ready();
    if (!reply) {
        report_error("No answer to READY while preparing " + unit);
        return false;
    }
    int faults = 0;
    bool shown = false;
    auto idle_deadline = after(m_options.block_idle_limit);
    while (true) {
        if (!reply) {
            // The boot loader repeats its data request when it needs to: READY follows.
            if (++faults > m_options.fault_tolerance) {
                frame::e("Too many requests without answer while flashing", unit);
                break;
            }
            reply = ready();
            continue;
        }
        // Only a data request moves this deadline, so a device that keeps acknowledging without
        // asking for data cannot hold the loop forever.
        if (Clock::now() > idle_deadline) {
            frame::e("The boot loader asked for no data for", m_options.block_idle_limit, "seconds");
            break;
        }
        if (reply->cmd == HID_RQ_DATA_END) {
            // The end of data may arrive as the reply to send_block, which does not pass through
            // ready, so the stored block is zeroed here as well.
            std::fill(m_previous_payload.begin(), m_previous_payload.end(), std::uint8_t{0});
            break;
        }
        if (reply->cmd == HID_RQ_DATA) {
            if (!shown) {
                flashing(unit);
                shown = true;
            }
            idle_deadline = after(m_options.block_idle_limit);
            reply = send_block(part, reply->ext2, reply->ext3);
        } else if (reply->cmd == HID_ACK_DATA || reply->cmd == HID_ACK_NOP) {
            // An acknowledgement names no block to send; READY asks the boot loader for its next
            // request.
            reply = ready();
        } else {
            frame::e("Error received from device:", reply->cmd);
            frame::e("Header:", toolkit::plain(reply->to_json()));
            break;
        }
    }
    // Each break leads here, also after too many faults or an error reply, so the programming
    // status decides the result rather than the way the loop ended.
    return part_status_ok(part);
}

std::optional<HidReply> DeviceUpdateProtocol::send_block(const Programmable& part, std::int64_t number,
                                                         std::int64_t address) {
    // Stored before sending, so that a READY following this block carries the same bytes, even
    // when the exchange brings no answer.
    m_previous_payload = part.get_data(static_cast<std::size_t>(m_block_size), address);
    auto reply = exchange("get_cmd_send_data", Json::array({toolkit::bytes_value(m_previous_payload)}),
                          Json::object({{"ext2", number}, {"ext3", address}}));
    const std::string error = error_text(reply);
    if (!error.empty()) {
        report_error(error);
        // The reply is returned despite the error: upload_blocks counts an empty one as a fault
        // and judges any other by its command.
        return reply;
    }
    // Addresses come from the device: one past the end still shows 100 at most.
    int percent = 100;
    if (part.file_size > 0 && address >= 0) {
        // Floating point keeps a huge address from overflowing the sum or the product. With
        // address 4096, blocks of 1024 and a file of 10240 bytes, 5120 * 100 / 10240 shows 50.
        const long double done = static_cast<long double>(address) + m_block_size;
        percent = static_cast<int>(std::min<long double>(100, done * 100 / part.file_size));
    }
    m_ui.set_progress(percent);
    return reply;
}

// Returns false only when the device reports a matching checksum. No answer, an unknown command,
// an error or an unexpected reply all mean that the part is sent.
bool DeviceUpdateProtocol::update_needed(const Programmable& part) {
    auto reply = exchange("get_file_crc", part_arguments(part),
                          Json::object({{"ext2", part.type_}, {"ext3", part.data_size}}));
    for (int readies = 0;; ++readies) {
        if (!reply || reply->cmd == HID_ACK_UNKNOWN_CMD)
            return true;
        if (reply->cmd == HID_ACK_NOP) {
            // With a limit of 5, five READY requests are sent and the sixth empty acknowledgement
            // gives up.
            if (readies >= m_options.crc_ready_limit) {
                frame::w("No file CRC from the boot loader after", readies, "READY requests");
                return true;
            }
            reply = ready();
            continue;
        }
        if (reply->cmd == HID_ACK_GET_FILE_CRC) {
            const std::uint32_t held = crc32_from_stored(reply->ext3);
            // A matching checksum is not enough: ext2 must be 0 too, or the part is sent again.
            if (reply->ext2 == 0 && held == part.data_crc32) {
                frame::i("The device already holds", m_numbering.unit_name(part), "with CRC", hex_text(held));
                return false;
            }
            frame::i("UPDATE NEEDED CRC DON'T MATCH", hex_text(held), hex_text(part.data_crc32));
            return true;
        }
        const std::string error = error_text(reply);
        frame::w("File CRC question:", error.empty() ? "unexpected reply " + hex_text(reply->cmd) : error);
        return true;
    }
}

bool DeviceUpdateProtocol::send_update_code(const Programmable& part) {
    const auto reply = exchange("get_cmd_update_code", part_arguments(part),
                                Json::object({{"ext2", part.type_}, {"ext3", part.encrypted}}));
    // Reading through `reply` further down relies on error_text giving a non-empty text for a
    // missing reply; the other methods that use this pattern need the same.
    const std::string error = error_text(reply);
    if (!error.empty()) {
        report_error(error);
        return false;
    }
    // The boot loader must echo the part's type and answer 1 in ext3; otherwise no data is sent.
    if (reply->ext2 != part.type_ || reply->ext3 != 1) {
        frame::e("Update code refused:", toolkit::plain(reply->to_json()));
        return false;
    }
    return true;
}

DeviceUpdateProtocol::StatusAnswer DeviceUpdateProtocol::programming_status(int data_type) {
    const int status_type = m_numbering.status_type(data_type);
    // A data type without a status type of its own counts as good, without asking the device.
    if (status_type == PROG_STAT_UNKNOWN)
        return {true, {}};
    const auto reply = exchange("get_prog_status", Json::array(), Json::object({{"ext2", status_type}}));
    const std::string error = error_text(reply);
    if (!error.empty())
        return {false, error};
    // Only a status reply for the type asked tells anything about the programming.
    if (reply->cmd != HID_ACK_PROG_STATUS || reply->ext2 != status_type)
        return {false, "unexpected reply " + toolkit::plain(reply->to_json())};
    if (reply->ext3 != PROG_STATUS_OK)
        return {false, "status " + std::to_string(reply->ext3)};
    return {true, {}};
}

bool DeviceUpdateProtocol::part_status_ok(const Programmable& part) {
    const StatusAnswer status = programming_status(part.type_);
    if (!status.ok)
        report_error("Programming status error: " + status.error);
    return status.ok;
}

bool DeviceUpdateProtocol::set_bootloader_state(std::int64_t state,
                                                const std::optional<std::string>& padding) {
    Json kwargs = Json::object({{"ext2", state}});
    // The key is added only when there is a padding; recovery sends the state without it.
    if (padding)
        kwargs["_padding"] = toolkit::bytes_value(std::string_view(*padding));
    auto reply = exchange("get_cmd_set_bootldr_state", Json::array(), std::move(kwargs));
    std::string error = error_text(reply);
    // The state counts as set once the end-of-data reply arrives; until then READY is repeated, up
    // to state_ready_limit times. The error text is tested first because `reply` may be empty when
    // it is set.
    for (int readies = 0; error.empty() && reply->cmd != HID_RQ_DATA_END; ++readies) {
        if (readies >= m_options.state_ready_limit) {
            error = "The boot loader did not confirm the state " + hex_text(state);
            break;
        }
        reply = ready();
        error = error_text(reply);
    }
    if (!error.empty()) {
        report_error(error);
        return false;
    }
    return true;
}

// Asks for the boot loader's own programming status and, while it is bad, sets a substitute state
// and asks again. Exceptions become false, so upload_bundle still reaches the restart.
bool DeviceUpdateProtocol::recover_bootloader() {
    try {
        int attempt = 0;
        StatusAnswer status = programming_status(m_numbering.bootloader_type());
        while (!status.ok) {
            // With zero recovery attempts allowed, a bad status fails at once.
            if (attempt >= m_options.recovery_attempts) {
                report_error("The boot loader still reports a bad status after " + std::to_string(attempt) +
                             " recovery attempts: " + status.error);
                return false;
            }
            ++attempt;
            frame::w("Bad programming status. Recovery attempt: " + std::to_string(attempt) + ". ");
            // Each attempt goes one state lower: the first uses BOOTLDR_STATE_SUBSTITUTE_FIRST
            // itself, the third that value minus 2.
            if (!set_bootloader_state(BOOTLDR_STATE_SUBSTITUTE_FIRST - (attempt - 1), std::nullopt))
                return false;
            status = programming_status(m_numbering.bootloader_type());
        }
        return true;
    } catch (...) {
        frame::e("Boot loader recovery failed:", frame::describe_current_exception());
        return false;
    }
}

} // namespace updater

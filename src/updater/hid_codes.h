#pragma once
// The boot loader's report codes as the manager server passes them back in an answer's
// "header", and the texts that describe an error reply.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace updater {

// Boot-loader states.
inline constexpr std::int64_t BOOTLDR_STATE_USERAPP = 0;
inline constexpr std::int64_t BOOTLDR_STATE_UPDATE = 1;
/// Recovery substitutes count down from here.
inline constexpr std::int64_t BOOTLDR_STATE_SUBSTITUTE_FIRST = 0xFFFFFFFF;

inline constexpr std::int64_t PROG_STATUS_OK = 0;
/// Status type of parts whose programming status is never asked.
inline constexpr int PROG_STAT_UNKNOWN = 255;

// Host requests (cmd of the report the manager server sends).
inline constexpr int HID_CMD_NOP = 0x00;
inline constexpr int HID_CMD_READY = 0x02;
inline constexpr int HID_SEND_DATA = 0x14;
inline constexpr int HID_RQ_DEV_PASSPORT = 0x30;
inline constexpr int HID_RQ_BOOTLDR_INFO = 0x32;
inline constexpr int HID_RQ_PROG_STATUS = 0x34;
inline constexpr int HID_UPDATE_CODE = 0x40;
inline constexpr int HID_SET_BOOTLDR_STATE = 0x50;
inline constexpr int HID_START_USER_APP = 0x52;

// Device replies.
inline constexpr int HID_ACK_NOP = 0x01;
inline constexpr int HID_RQ_DATA = 0x13;
inline constexpr int HID_ACK_DATA = 0x15;
inline constexpr int HID_RQ_DATA_END = 0x16;
inline constexpr int HID_ACK_DEV_PASSPORT = 0x31;
inline constexpr int HID_ACK_BOOTLDR_INFO = 0x33;
inline constexpr int HID_ACK_PROG_STATUS = 0x35;
inline constexpr int HID_ACK_GET_FILE_CRC = 0x37;
inline constexpr int HID_ACK_UPDATE_CODE = 0x41;
inline constexpr int HID_ACK_BOOTLOADER_STATE = 0x51;
inline constexpr int HID_ACK_START_USER_APP = 0x53;
inline constexpr int HID_ACK_DISABLE_TIMEOUT = 0x55;
inline constexpr int HID_ACK_RESET_CPU = 0x57;
inline constexpr int HID_ACK_UNKNOWN_CMD = 0x61;
inline constexpr int HID_ACK_ERROR = 0xFF;

// Error codes in ext3 of HID_ACK_ERROR.
inline constexpr int ERR_CODE_UNKNOWN = 0;
inline constexpr int ERR_CODE_CHECKSUM = 1;
inline constexpr int ERR_CODE_INVALID_PAR1 = 2;
inline constexpr int ERR_CODE_INVALID_PAR2 = 3;
inline constexpr int ERR_CODE_LOST_REQUEST = 4;

/// The reply report of one exchange.
struct HidReply {
    std::int64_t cmd = 0;
    std::int64_t ext2 = 0;
    std::int64_t ext3 = 0;

    /// The "header" of a whole answer; none when it is missing or not three integers.
    static std::optional<HidReply> from_answer(const nlohmann::ordered_json& answer);
    nlohmann::ordered_json to_json() const;
    bool operator==(const HidReply&) const = default;
};

/// Lower-case hexadecimal with "0x" ("0x40", "-0x1").
std::string hex_text(std::int64_t value);

/// The error a reply stands for; empty for a reply that is no error. No reply at all is
/// "No single response".
std::string error_text(const std::optional<HidReply>& reply);

} // namespace updater

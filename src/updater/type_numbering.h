#pragma once
// The numbering of a bundle's data types: which unit name the user sees for a part and which
// programming-status type the boot loader reports it under. Devices without an FPGA number the
// boot loader and the CPU status differently.
#include "updater/programmable.h"

#include <string>

namespace updater {

// Data types (numbering of devices with an FPGA; the boot loader is 1 without one).
inline constexpr int DATA_TYPE_ATMEL = 0;
inline constexpr int DATA_TYPE_LATT_ALGO = 1;
inline constexpr int DATA_TYPE_LATT_DATA = 2;
inline constexpr int DATA_TYPE_BOOTLOADER_FPGA = 3;
inline constexpr int DATA_TYPE_BOOTLOADER_NO_FPGA = 1;
inline constexpr int DATA_TYPE_USB_DATA = 4;
inline constexpr int DATA_TYPE_IMX_DATA = 5;
inline constexpr int DATA_TYPE_THB3_NVM_DATA = 6;
inline constexpr int DATA_TYPE_STM1_DATA = 7;
inline constexpr int DATA_TYPE_STM4_DATA = 10;
inline constexpr int DATA_TYPE_ATMEL_FLASH_DATA = 11;
inline constexpr int DATA_TYPE_FPGA2_DATA = 12;
inline constexpr int DATA_TYPE_FPGA8_DATA = 18;

class TypeNumbering {
public:
    explicit TypeNumbering(bool has_fpga) : m_has_fpga(has_fpga) {}

    bool has_fpga() const { return m_has_fpga; }
    int bootloader_type() const {
        return m_has_fpga ? DATA_TYPE_BOOTLOADER_FPGA : DATA_TYPE_BOOTLOADER_NO_FPGA;
    }
    /// The programming-status type the boot loader reports `data_type` under; PROG_STAT_UNKNOWN
    /// (never asked, counts as OK) for the FPGA algorithm.
    int status_type(int data_type) const;
    /// What the user sees for the part: a fixed name, or one made from its file name.
    std::string unit_name(const Programmable& part) const;

private:
    bool m_has_fpga;
};

/// The file name (after any folder) up to its first ".", upper case; "IMX" becomes "DSPCORE"
/// when the name begins with it.
std::string unit_name_from_file(const std::string& file_name);

} // namespace updater

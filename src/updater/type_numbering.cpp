#include "updater/type_numbering.h"

#include "updater/hid_codes.h"

#include <cctype>

namespace updater {

int TypeNumbering::status_type(int data_type) const {
    if (m_has_fpga) {
        switch (data_type) {
        case DATA_TYPE_ATMEL:
            return 2; // PROG_STAT_ARM
        case DATA_TYPE_LATT_ALGO:
            return PROG_STAT_UNKNOWN;
        case DATA_TYPE_LATT_DATA:
            return 1; // PROG_STAT_FPGA
        case DATA_TYPE_BOOTLOADER_FPGA:
            return 0; // PROG_STAT_BOOTLDR
        default:
            return data_type - 1;
        }
    }
    switch (data_type) {
    case DATA_TYPE_ATMEL:
        return 1; // PROG_STAT_ARM without an FPGA
    case DATA_TYPE_BOOTLOADER_NO_FPGA:
        return 0;
    case DATA_TYPE_LATT_DATA:
        return 1;
    default:
        return data_type;
    }
}

std::string TypeNumbering::unit_name(const Programmable& part) const {
    const int t = part.type_;
    if (t == DATA_TYPE_ATMEL)
        return "CPU";
    if (t == bootloader_type())
        return "BOOT";
    if (t == DATA_TYPE_LATT_ALGO)
        return "ALGO";
    if (t == DATA_TYPE_LATT_DATA)
        return "FPGA";
    if (t == DATA_TYPE_USB_DATA)
        return "USB";
    if (t == DATA_TYPE_THB3_NVM_DATA)
        return "THB3NVM";
    if (t == DATA_TYPE_ATMEL_FLASH_DATA)
        return "FLASH";
    return unit_name_from_file(part.name);
}

std::string unit_name_from_file(const std::string& file_name) {
    std::string name = file_name.substr(file_name.find_last_of("/\\") + 1);
    name = name.substr(0, name.find('.'));
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (name.starts_with("IMX")) {
        for (std::size_t at = name.find("IMX"); at != std::string::npos; at = name.find("IMX", at + 7))
            name.replace(at, 3, "DSPCORE");
    }
    return name;
}

} // namespace updater

#pragma once
// The Windows USB driver of one device type.
#include "control/driver_win.h"

namespace control {

class DriverUsb : public DriverWin {
public:
    explicit DriverUsb(const std::string& device_slug) : DriverWin(device_slug) {}
};

} // namespace control

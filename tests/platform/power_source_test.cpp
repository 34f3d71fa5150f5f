// Where the computer takes its power from, as each system reports it, and the decision whether
// it runs on battery.
#include "platform/power_source.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using platform::PowerStatus;
using platform::PowerSupply;

namespace {

// Short names keep the tables below readable. In each expected PowerStatus the first value tells
// whether the computer has a battery of its own, the second what feeds it now.
constexpr PowerSupply Mains = PowerSupply::Mains;
constexpr PowerSupply Battery = PowerSupply::Battery;
constexpr PowerSupply Unknown = PowerSupply::Unknown;

} // namespace

TEST(PowerSource, WindowsLineStatusAndBatteryFlag) {
    struct Case {
        unsigned char line, flag;
        PowerStatus expected;
    };
    const Case cases[] = {
        {1, 8, {true, Mains}},      // laptop charging
        {0, 1, {true, Battery}},    // laptop on a high battery
        {0, 4, {true, Battery}},    // critical
        {1, 128, {false, Mains}},   // desktop
        {255, 128, {false, Mains}}, // desktop that does not report its line
        {255, 2, {true, Unknown}},  {255, 255, {false, Unknown}},
    };
    // The casts in the message print numbers; an unsigned char would come out as a character.
    for (const auto& c : cases)
        EXPECT_EQ(platform::windows_power_status(c.line, c.flag), c.expected)
            << int(c.line) << " " << int(c.flag);
}

TEST(PowerSource, MacProvidingTypeAndInternalBattery) {
    struct Case {
        std::optional<std::string> type;
        bool internal;
        PowerStatus expected;
    };
    // The two values are decided separately: a UPS gives Battery as the source although the
    // computer has none inside. A missing type means mains only without an internal battery, and a
    // type that is not recognised gives Unknown.
    const Case cases[] = {
        {"AC Power", true, {true, Mains}},
        {"Battery Power", true, {true, Battery}},
        {"UPS Power", false, {false, Battery}}, // the mains is gone, a UPS feeds the desktop
        {"AC Power", false, {false, Mains}},
        {std::nullopt, false, {false, Mains}}, // nothing listed: a desktop
        {std::nullopt, true, {true, Unknown}},
        {"Off Line", true, {true, Unknown}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::mac_power_status(c.type, c.internal), c.expected) << c.type.value_or("(none)");
}

TEST(PowerSource, LinuxSuppliesReadFromTheKernelFolderAndDecided) {
    // A null member means that the supply has no such file in its folder, which differs from a
    // file with some other content.
    struct Entry {
        const char* name;
        const char* type;
        const char* online;
        const char* status;
        const char* scope;
    };
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        PowerStatus expected;
    };
    // A line entry outranks the battery's own status: with AC at 0 even a Full battery means
    // running on battery. A USB supply that is online counts as a line. Without any line entry the
    // status decides, and only Discharging gives Battery. A supply of scope Device is left out
    // altogether.
    const Case cases[] = {
        {"no supplies: a desktop", {}, {false, Mains}},
        {"laptop on its charger",
         {{"AC", "Mains", "1", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "Charging", nullptr}},
         {true, Mains}},
        {"laptop unplugged",
         {{"AC", "Mains", "0", nullptr, nullptr}, {"BAT0", "Battery", nullptr, "Discharging", nullptr}},
         {true, Battery}},
        {"unplugged, battery reported full",
         {{"ACAD", "Mains", "0\n", nullptr, nullptr}, {"BAT1", "Battery", nullptr, "Full", nullptr}},
         {true, Battery}},
        {"charged over USB-C",
         {{"ucsi-source-psy-1", "USB", "1", nullptr, nullptr},
          {"BAT0", "Battery", nullptr, "Not charging", nullptr}},
         {true, Mains}},
        {"a mouse's battery is not the computer's",
         {{"hidpp_battery_0", "Battery", nullptr, "Discharging", "Device"}},
         {false, Mains}},
        {"battery without any line entry",
         {{"BAT0", "Battery", nullptr, "Discharging", nullptr}},
         {true, Battery}},
        {"battery alone, not discharging",
         {{"BAT0", "Battery", nullptr, "Unknown", nullptr}},
         {true, Unknown}},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so that supplies of one case cannot show up in the next.
        testsupport::TempDir folder;
        for (const auto& e : c.entries) {
            const auto dir = folder.path() / e.name;
            testsupport::write_file(dir / "type", std::string(e.type) + "\n");
            // Each value ends in a newline, as the kernel writes it. The "0\n" case thus ends in
            // two, and the reader has to cope with both.
            for (const auto& [file, value] :
                 {std::pair{"online", e.online}, {"status", e.status}, {"scope", e.scope}})
                if (value)
                    testsupport::write_file(dir / file, std::string(value) + "\n");
        }
        const auto supplies = platform::read_linux_power_supplies(folder.str());
        EXPECT_EQ(platform::linux_power_status(supplies), c.expected) << c.what;
    }
    // A missing folder gives an empty list rather than an error, and by the first case above that
    // means a desktop on mains.
    EXPECT_TRUE(platform::read_linux_power_supplies("/no/such/folder").empty());
}

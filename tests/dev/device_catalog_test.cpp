/*
 * Pins the device catalogue down by row count, row position and address, so an inserted, moved or
 * edited row can fail here. Lookups by id code, slug and PID lead back to rows of the one
 * dev_info() table, which is why results are compared as pointers. The fallback and PID tests work
 * on fresh settings, and the development case runs in a process of its own.
 */
#include "dev/device_catalog.h"
#include "frame/log.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

using namespace dev;

TEST(DeviceCatalog, TableShapeAndIrregularities) {
    ASSERT_EQ(dev_info().size(), 54u);
    EXPECT_EQ(dev_info()[6].id_code, "090");
    EXPECT_EQ(dev_info()[6].slug, "");
    EXPECT_EQ(dev_info()[40].slug, "brennaq");
    EXPECT_FALSE(dev_info()[40].has_fpga);
    EXPECT_EQ(dev_info()[40].prog_pid, "0xA280"); // case kept as written
    EXPECT_EQ(id_to_known_device().size(), 53u);  // 291 stands once
    // The key of 291 keeps the position of its first insertion.
    EXPECT_EQ(id_to_known_device()[30].first, "291");
    // Position and value come from different rows: code 291 is on rows 30 and 31, and the later
    // row supplies the value. Hence 54 rows but 53 codes.
    EXPECT_EQ(id_to_known_device()[30].second, &dev_info()[31]);
    for (const auto& row : dev_info())
        EXPECT_FALSE(row.has_keepalive);
}

TEST(DeviceCatalog, Lookups) {
    // A full serial number is looked up by its first three digits, here 291. Row 30, which has the
    // same code, can be reached by its own PID but not by the code.
    EXPECT_EQ(get_device_info("2910120000123").prog_pid, "0xa141");
    EXPECT_EQ(&get_device_info("291"), &dev_info()[31]);
    EXPECT_EQ(get_device_info_by_app_pid(0xA221), &dev_info()[30]);
    EXPECT_EQ(get_device_info_by_app_pid(0xA141), &dev_info()[31]);
    EXPECT_EQ(get_device_info_by_boot_pid(0x0309), &dev_info()[0]);
    EXPECT_EQ(get_device_info_by_app_pid(0xA280), &dev_info()[40]);
    EXPECT_EQ(get_device_info_by_app_pid(0xa280), &dev_info()[40]);
    EXPECT_EQ(get_device_info_by_app_pid(0x1234), nullptr);
    EXPECT_EQ(get_device_info_by_boot_pid(0xB2F2)->id_code, "490");
    EXPECT_EQ(get_device_info_by_slug("ulma8"), &dev_info()[31]);
    // Slugs are compared exactly: the empty one finds the row without a slug, and a capital letter
    // finds nothing. Lookups by slug or PID report a miss with null, whereas the lookup by code
    // throws.
    EXPECT_EQ(get_device_info_by_slug(""), &dev_info()[6]);
    EXPECT_EQ(get_device_info_by_slug("Ulma8"), nullptr);
    EXPECT_EQ(get_device_info("1700000000000").boot_report_size, 256);
    for (const char* bad : {"29", "999123", ""})
        EXPECT_THROW(get_device_info(bad), frame::LookupError) << bad;
}

TEST(DeviceCatalog, DeviceSlugGivesSupportedFallbacks) {
    testsupport::FreshSettings s;
    set_device_fallbacks();
    // Without a device slug the call leaves the settings alone. With one, it fills in both PIDs of
    // the device and its id code.
    EXPECT_FALSE(s->has("SUPPORTED_DEVICES"));
    s->set("DEVICE_SLUG", "ulma8");
    set_device_fallbacks();
    EXPECT_EQ(s->get("SUPPORTED_DEVICES"), nlohmann::ordered_json::array({"0xa141", "0xb141"}));
    EXPECT_EQ(s->get("SUPPORTED_DEVICE_SERIALS"), nlohmann::ordered_json::array({"291"}));
}

TEST(DeviceCatalog, ThunderboltPidRule) {
    testsupport::FreshSettings s;
    testsupport::TempDir dir;
    frame::KolvraneLogger::open((dir / "log.txt").string());
    // Without an id code the PID passes unchanged, and so does one the rule does not cover, such
    // as 0x1234. Otherwise the code decides: 210 gives 0xB140 and 291 gives 0xB141.
    EXPECT_EQ(thunderbolt_pid_hack(0xDEFA, std::nullopt), 0xDEFA);
    EXPECT_EQ(thunderbolt_pid_hack(0x1234, std::string("210")), 0x1234);
    EXPECT_EQ(thunderbolt_pid_hack(0xDEFA, std::string("210")), 0xB140);
    EXPECT_EQ(thunderbolt_pid_hack(0xB140, std::string("210")), 0xB140);
    EXPECT_EQ(thunderbolt_pid_hack(0xB140, std::string("291")), 0xB141);
    EXPECT_THROW(thunderbolt_pid_hack(0xB140, std::string("999")), frame::LookupError);
    std::string text = testsupport::read_file(dir / "log.txt");
    EXPECT_NE(text.find("] Thunderbolt PID override: from 0xdefa to 0xb140.\n"), std::string::npos);
    EXPECT_NE(text.find("] Thunderbolt PID override: from 0xb140 to 0xb141.\n"), std::string::npos);
    // The override is logged only when it changes the value; 0xB140 with code 210 stays as it is
    // and leaves no line.
    EXPECT_EQ(text.find("from 0xb140 to 0xb140"), std::string::npos);
}

TEST(DeviceCatalog, LauncherTables) {
    EXPECT_EQ(show_devices().size(), 34u);
    EXPECT_EQ(secret_devices().size(), 7u);
    const auto& allowed = allowed_devices();
    // Each row adds two entries, its 0xa and its 0xb PID, so 35 rows give 70.
    ASSERT_EQ(allowed.size(), 2u * 35); // 34 shown codes, 291 on two rows
    EXPECT_EQ(allowed[0], "0xa090");
    EXPECT_EQ(allowed[1], "0xb090");
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), "0xa280"), allowed.end());
    EXPECT_EQ(std::find(allowed.begin(), allowed.end(), "0x0309"), allowed.end());

    const auto& shown = devices();
    EXPECT_EQ(shown.size(), 34u);
    EXPECT_EQ(shown.front(), (std::pair<std::string, std::string>("sundra8", "Kolvrane Sundra 8")));
    // The result follows the order of the catalogue, not of the request: 291 is asked for first
    // but comes second.
    auto some = get_slug_name_dict_for_devices({"291", "061"});
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some[0].first, "tarvo4");
    EXPECT_EQ(some[1].first, "ulma8");

    ASSERT_EQ(effects().size(), 5u);
    EXPECT_EQ(effects()[0].bundle_slug, "sw_kolvranebridge");
    EXPECT_EQ(effects()[4].display_name, "Tamsa EQ Collection");
    for (const auto& fx : effects())
        EXPECT_EQ(fx.bundle_slug, "sw_" + fx.package_slug);
}

TEST(DeviceCatalogDeathTest, DevelopmentAdmitsEveryRow) {
    // The statement runs in a child process, so the changed setting does not reach other tests.
    // The result comes back as the exit code, 0 when all 54 rows give their 108 entries.
    EXPECT_EXIT(
        {
            settingskit::settings().set("DEVELOPMENT", true);
            std::exit(allowed_devices().size() == 2 * 54 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

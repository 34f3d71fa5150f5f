#include "flash/flash_rules.h"
#include "flash/project_settings.h"
#include "flash/ui_interface.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

using flash::ProjectSettings;

TEST(StationSettings, FileKeepsKeyOrderAndTheProgrammerTableAsText) {
    testsupport::TempDir dir;
    ProjectSettings settings;
    settings.apply("FlashCat_Path", "D:\\flashcat");
    settings.save(dir / flash::kSettingsFileName);
    const auto data = nlohmann::ordered_json::parse(testsupport::read_file(dir / flash::kSettingsFileName));
    std::vector<std::string> keys;
    for (const auto& [key, value] : data.items())
        keys.push_back(key);
    EXPECT_EQ(keys, ProjectSettings::keys());
    EXPECT_EQ(data["project_name"], "Kolvrane Quilla Production");
    // The table is a JSON string whose content is JSON again, so a reader has to parse twice. The
    // spacing after the colons and commas belongs to the expected value.
    EXPECT_EQ(data[flash::kProgrammerIdsKey], R"({"ATMEL": "801025780", "IMX": "801025775"})");
    const auto back = ProjectSettings::load(dir / flash::kSettingsFileName);
    EXPECT_EQ(back.tool_folder("FlashCat"), "D:\\flashcat");
    EXPECT_EQ(back.programmer_id("IMX"), "801025775");
    EXPECT_EQ(back.programmer_id("FPGA"), std::nullopt);
}

TEST(StationSettings, RefusesMalformedFilesWithAnError) {
    testsupport::TempDir dir;
    for (const char* text :
         {"", "{", "[]", R"({"report_folder": 5})", R"({"LABELS_TO_PROGRAMMER_ID": "[1, 2]"})",
          R"({"LABELS_TO_PROGRAMMER_ID": "{\"ATMEL\": [1]}"})",
          R"({"LABELS_TO_PROGRAMMER_ID": {"ATMEL": "1"}})"}) {
        testsupport::write_file(dir / "s.json", text);
        EXPECT_THROW(ProjectSettings::load(dir / "s.json"), flash::SettingsError) << text;
    }
    EXPECT_THROW(ProjectSettings::load(dir / "missing.json"), flash::SettingsError);
    // The station files live in the shared data folder: a link planted there is not read
    // through (the settings, or the rules file that says which tools run).
    testsupport::write_file(dir / "elsewhere.json", R"({"report_folder": "R9"})");
    std::filesystem::create_symlink(dir / "elsewhere.json", dir / "linked.json");
    EXPECT_THROW(ProjectSettings::load(dir / "linked.json"), flash::SettingsError);
    testsupport::write_file(dir / "elsewhere.rules", "[]");
    std::filesystem::create_symlink(dir / "elsewhere.rules", dir / "linked.rules");
    try {
        flash::read_rules(dir / "linked.rules");
        ADD_FAILURE() << "read through the link";
    } catch (const flash::RulesError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot read the rules file"), std::string::npos) << e.what();
    }
    // Keys it does not know are left alone; missing ones keep their defaults.
    testsupport::write_file(dir / "s.json", R"({"extra": [1], "report_folder": "R2"})");
    const auto settings = ProjectSettings::load(dir / "s.json");
    EXPECT_EQ(settings.text("report_folder"), "R2");
    EXPECT_EQ(settings.text("OpenOCD_Path"), "C:\\arm_tools\\openocd-0.10.0");
}

TEST(ConsoleProgress, OneLineWithATurningSpinner) {
    std::ostringstream out;
    flash::ConsoleUI ui(out);
    for (const char* text : {"a", "b", "c", "d", "e", "f", "g"})
        ui.set_progress(-1, text);
    // The spinner has six steps, so the seventh call starts over. The first and last steps are
    // both a dot, which is why f and g look alike.
    EXPECT_EQ(out.str(), "\r[.] a\r[o] b\r[O] c\r[0] d\r[o] e\r[.] f\r[.] g");
}

} // namespace

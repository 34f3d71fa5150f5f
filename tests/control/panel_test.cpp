// The control-panel component: what it is built from, how it finds a running panel and how it
// starts one on each system.
#include "control/panel.h"
#include "control_fixture.h"
#include "support/wait.h"

using namespace controltest;
using control::Panel;

TEST_F(ControlTest, PanelFromSerialNumberOrSlug) {
    struct Case {
        const char* text;
        const char* slug;
        const char* serial;
        std::vector<std::string> arguments;
    };
    // A serial number leads to the slug and puts the device option and the number ahead of the
    // caller's own arguments; the option differs by device. A bare slug leaves the serial number
    // empty and passes on just the caller's arguments.
    const Case cases[] = {
        {"2100000000042", "kestra16", "2100000000042", {"--use-device", "2100000000042", "--x"}},
        {"3300000000001", "vinta32", "3300000000001", {"--kfx-mode", "3300000000001", "--x"}},
        {"kestra16", "kestra16", "", {"--x"}},
    };
    for (const auto& c : cases) {
        Panel panel(c.text);
        EXPECT_EQ(panel.device_slug, c.slug);
        EXPECT_EQ(panel.serial_number, c.serial);
        EXPECT_EQ(panel.start_arguments({"--x"}), c.arguments) << c.text;
        EXPECT_EQ(fs::path(panel.versions_folder),
                  fs::path(frame::locations().kolvrane_folder) / c.slug / "panels");
        EXPECT_FALSE(panel.requires_admin());
    }
    // The empty text must be refused too, although the device catalogue has a row whose slug is
    // empty.
    for (const char* unknown : {"nosuchdevice", "9990000000000", ""}) {
        try {
            Panel panel(unknown);
            ADD_FAILURE() << unknown;
        } catch (const frame::KolvraneError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Unknown device ") + unknown);
        }
    }
}

TEST_F(ControlTest, PanelRunningVersionFromTheProcessTable) {
    Panel panel("2100000000042");
    const std::string base = panel.versions_folder;
    // Process 12 shares the folder's text as a prefix but lies in a sibling folder, so a plain
    // prefix comparison would wrongly accept it. Process 13 names the panel only as an argument of
    // another program. That leaves 14, whose version is the folder directly below the panels
    // folder, however deep the program lies.
    processes.table = {
        {10, 1, std::nullopt}, // unreadable: skipped
        {11, 1,
         std::vector<std::string>{base + "/2.0.0/panel", "--use-device", "2100000000099"}}, // other device
        {12, 1, std::vector<std::string>{base + "2/1.0.0/panel", "2100000000042"}},         // another folder
        {13, 1, std::vector<std::string>{"/usr/bin/env", base + "/1.9.0/panel", "2100000000042"}},
        {14, 1, std::vector<std::string>{base + "/1.3.0/bin/panel", "--use-device", "2100000000042"}},
    };
    EXPECT_EQ(panel.version_running().str(), "1.3.0");
    // Without a serial number the first panel process of the folder counts.
    EXPECT_EQ(Panel("kestra16").version_running().str(), "2.0.0");
    // Keeps processes 10, 11 and 12, none of which fits this serial number, so the version is
    // zero.
    processes.table.resize(3);
    EXPECT_EQ(panel.version_running().str(), "0");
}

TEST_F(ControlTest, PanelStartOnWindowsAndMac) {
    Panel panel("2100000000042");
    EXPECT_THROW(panel.start(), frame::KolvraneError); // nothing installed
    testsupport::write_file(panel.version_folder("1.0.0", "b.exe"), "");
    testsupport::write_file(panel.version_folder("1.0.0", "A Panel.exe"), "");
    fs::create_directories(panel.version_folder("1.0.0", "Kestra.app"));

    use_os(platform::Os::Windows);
    // The helper program gets two arguments: the panel's path and one string with all the panel's
    // arguments joined. The one with a space is therefore quoted inside that string.
    panel.start({"--flag", "two words"});
    ASSERT_EQ(processes.started.size(), 1u);
    EXPECT_EQ(processes.started[0].program, (fs::path("/opt/kolvrane") / "deelevator.exe").string());
    EXPECT_EQ(processes.started[0].arguments,
              (std::vector<std::string>{panel.version_folder("1.0.0", "A Panel.exe"),
                                        "--use-device 2100000000042 --flag \"two words\""}));

    use_os(platform::Os::MacOS);
    // With true as second argument the command goes through the command runner; the call without
    // it further down shows up among the started processes. With no arguments to pass on, "--args"
    // is left out as well.
    panel.start({}, true);
    const std::string app = panel.version_folder("1.0.0", "Kestra.app");
    EXPECT_EQ(runner.commands,
              std::vector<std::string>{"open -n -a " + app + " --args --use-device 2100000000042"});
    Panel("kestra16").start();
    EXPECT_EQ(processes.started.back().arguments, (std::vector<std::string>{"-n", "-a", app}));
}

// A real archive from the simulator, unpacked and started: its program writes its arguments.
TEST_F(ControlTest, PanelDownloadedAndStartedForReal) {
    use_os(platform::Os::Linux);
    control::SystemSeams real = control::native_seams();
    control::ScopedSeams native(real);

    testsupport::TempDir out;
    const fs::path record = out / "arguments.txt";
    const fs::path zip = files / "panel.zip";
    // The script writes to a ".part" file and renames it, so the record appears only when complete
    // and the wait below cannot read half of it. Mode 0755 has to survive unpacking for the script
    // to start. The readme sorts first in the archive but must not be taken for the program.
    write_zip(zip, {{"aa-readme.txt", "not the program"},
                    {"panel.sh",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record.string() + ".part\"\nmv \"" +
                         record.string() + ".part\" \"" + record.string() + "\"\n",
                     0755}});
    Panel panel("2100000000042");
    panel.load_description(offer("panel-kestra16", "1.2.0", zip));
    ASSERT_TRUE(panel.install());
    panel.start({"--extra"});
    ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(record); }, 20.0));
    EXPECT_EQ(testsupport::read_file(record), "--use-device\n2100000000042\n--extra\n");
}

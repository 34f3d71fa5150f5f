// Driver components: the Windows install and its exit codes, the Thunderbolt and USB
// uninstalls through the registry and the driver's uninstaller, and the macOS disk-image
// installation.
#include "control/driver_osx.h"
#include "control/driver_tb.h"
#include "control/driver_usb.h"
#include "control/driver_win.h"
#include "control_fixture.h"
#include "support/file_modes.h"
#include "support/wait.h"
#include "toolkit/process.h"

using namespace controltest;
using platform::Os;

namespace {

const std::string kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
const std::string kStore = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DIFx\\DriverStore";
const std::string kComponents = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\DIFxApp\\Components";
// Joined with fs::path so that the separator is the host's own: where that is a slash, this reads
// "C:\Windows/System32/msiexec.exe". A fixed literal would not match the commands there.
const std::string kMsiexec = (fs::path("C:\\Windows") / "System32" / "msiexec.exe").string();

} // namespace

// Runs the Windows drivers with a pretended system, environment, registry and command runner,
// while Program Files is a real folder in a temporary directory, so files are really searched and
// deleted. The tests build their drivers themselves, after SetUp has chosen the system.
class WindowsDriverTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        use_os(Os::Windows);
        env["windir"] = "C:\\Windows";
        env["SYSTEMDRIVE"] = drive.str();
    }
    fs::path usb_root() const { return drive.path() / "Program Files" / "Kolvrane Audio"; }
    testsupport::TempDir drive;
};

TEST_F(WindowsDriverTest, OldVersionIsUninstalledFirst) {
    control::DriverWin tb;
    EXPECT_TRUE(tb.needs_reboot);
    EXPECT_TRUE(tb.requires_admin());
    // The installed version is read from the version folders, so an empty folder is enough to make
    // 3.1.0 the installed driver.
    fs::create_directories(tb.version_folder("3.1.0"));
    EXPECT_EQ(tb.version_installed().str(), "3.1.0");
    registry.add(kUninstall + "\\{PRODUCT-1}", {{"DisplayName", {control::kThunderboltDisplayName}}});
    registry.add(kUninstall + "\\{PRODUCT-2}", {{"DisplayName", {"Something else"}}});
    tb.load_description(offer("driver_tb", "3.2.0", file("setup.exe", "exe")));

    EXPECT_TRUE(tb.install(nullptr, ui));
    EXPECT_EQ(ui.infos.front(), "Uninstall old driver");
    // The old product goes before the new setup starts, and the product is picked by its
    // DisplayName, so {PRODUCT-2} stays. No COMSPEC is set here, which gives the plain "cmd.exe".
    EXPECT_EQ(runner.commands,
              (std::vector<std::string>{kMsiexec + " /x {PRODUCT-1} /quiet",
                                        "cmd.exe /c " + tb.version_folder("3.2.0", "setup.exe") + " /S"}));
    EXPECT_EQ(tb.version_installed().str(), "3.2.0");
}

TEST_F(WindowsDriverTest, FailedDownloadLeavesTheOldDriverInstalled) {
    control::DriverWin tb;
    fs::create_directories(tb.version_folder("3.1.0"));
    registry.add(kUninstall + "\\{PRODUCT-1}", {{"DisplayName", {control::kThunderboltDisplayName}}});
    tb.load_description(offer("driver_tb", "3.3.0", file("setup.exe", "exe")));
    sim->corrupt_file("/software/driver_tb/all/3.3.0/setup.exe");

    // The transfer has to be checked before the old driver is uninstalled; in the other order a
    // bad file would leave the machine without a driver.
    EXPECT_FALSE(tb.install(nullptr, ui));
    EXPECT_EQ(ui.labels.back(), "FAIL: Download file is CORRUPT!");
    EXPECT_TRUE(runner.commands.empty()); // nothing uninstalled, nothing run
    EXPECT_TRUE(ui.infos.empty());
    EXPECT_EQ(tb.version_installed().str(), "3.1.0");
}

TEST_F(WindowsDriverTest, InstallerExitCodes) {
    struct Case {
        const char* installer;
        int code;
        bool result;
        std::string shown;
    };
    // 0 is success for both installer types. 101 fails with its own text, and 7 is shown as a
    // number; its trailing space counts, because the texts are compared exactly.
    const Case cases[] = {
        {"setup.exe", 0, true, ""},
        {"setup.exe", 101, false,
         "ERROR: Setup finished successfully, but to complete driver installation a restart is required"},
        {"setup.exe", 7, false, "ERROR: 7 "},
        {"driver.msi", 0, true, ""},
    };
    env["COMSPEC"] = "C:\\Windows\\system32\\cmd.exe";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        runner.commands.clear();
        RecordingUI shown;
        control::DriverUsb usb("kestra16");
        fs::create_directories(usb.version_folder("4.0")); // installed at this version: no uninstall first
        usb.load_description(offer("driver_usb-kestra16", "4.0", file(c.installer, "bytes")));
        const std::string path = usb.version_folder("4.0", c.installer);
        const bool msi = std::string(c.installer).ends_with(".msi");
        // The setup.exe cases script the same program, so a later reply has to replace the earlier
        // one. An .msi bypasses the shell and is answered under msiexec.
        runner.script(msi ? kMsiexec : "C:\\Windows\\system32\\cmd.exe", {true, c.code, "", ""});
        EXPECT_EQ(usb.install(nullptr, shown), c.result);
        EXPECT_EQ(runner.commands.back(),
                  msi ? kMsiexec + " /i " + path : "C:\\Windows\\system32\\cmd.exe /c " + path + " /S");
        EXPECT_EQ(shown.infos,
                  c.shown.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shown});
        fs::remove_all(usb.folder);
    }
}

// The index maps a device name to a folder by the GUIDs found in .inf files. It gives the folder
// directly below usb_root() even when the file lies deeper, as in Kestra/x64, and covers other
// devices than the one the driver was built for.
TEST_F(WindowsDriverTest, UsbFolderIndexFromInfFiles) {
    testsupport::LogCapture log;
    // Upper case in the file, lower case in the table.
    testsupport::write_file(usb_root() / "Kestra" / "x64" / "kestra.INF",
                            "ClassGuid={B5AFDFC1-16F1-4AFE-8F9D-611A4E03B9EA}\n");
    // Two GUIDs that both lead to halvik32: the index still has one entry for it, and the clash is
    // just logged.
    testsupport::write_file(
        usb_root() / "Halvik" / "halvik.inf",
        "{465973f9-f448-46a8-bcb0-dcc9097925ce}\n{de1077eb-ca86-4035-b98b-1d0f9e1e2a7e}\n");
    testsupport::write_file(usb_root() / "Solvik" / "solvik.inf", "{ee477abd-57ed-4b20-aac0-3330c3304ab1}");
    // Holds Kestra's GUID but is no .inf file; if it were read, kestra16 could point to "Other".
    testsupport::write_file(usb_root() / "Other" / "notes.txt", "{b5afdfc1-16f1-4afe-8f9d-611a4e03b9ea}");
    const auto index = control::DriverWin("kestra16").folder_names();
    EXPECT_EQ(index, (std::map<std::string, std::string>{{"kestra16", (usb_root() / "Kestra").string()},
                                                         {"halvik32", (usb_root() / "Halvik").string()},
                                                         {"solvik8", (usb_root() / "Solvik").string()}}));
    EXPECT_TRUE(log.contains("Multiple driver versions are installed for halvik32"));
    EXPECT_TRUE(log.contains(usb_root().string() + " index cached for 1s"));
}

// The exit code that counts is not that of Uninstall.exe but that of a child it starts, which the
// driver has to find in the process table. The folder is made once for the whole loop, since the
// fake uninstaller deletes nothing.
TEST_F(WindowsDriverTest, UsbUninstallThroughTheUninstallersChild) {
    const fs::path folder = usb_root() / "Kestra";
    testsupport::write_file(folder / "kestra.inf", "{b5afdfc1-16f1-4afe-8f9d-611a4e03b9ea}");
    testsupport::write_file(folder / "Uninstall.exe", "");
    testsupport::write_file(folder / "bin" / "Panel.exe", "");
    struct Case {
        std::optional<int> child_code; // none: no child appears
        bool result;
        std::vector<std::string> shown;
    };
    // The child's code decides: 0 succeeds, 104 fails with a message and 55 fails without one.
    // With no child there is no code to go by, which is a failure too.
    const Case cases[] = {
        {0, true, {}},
        {104, false, {"The current user has no administrator privileges which are required to proceed"}},
        {55, false, {}},
        {std::nullopt, false, {"FAIL: uninstall did not happen as expected"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child_code.value_or(-1));
        runner.commands.clear();
        // Started processes and exit codes would add up over the cases; the reset also drops the
        // previous case's on_start hook.
        processes = {};
        processes.on_start = [&](std::int64_t pid, const testsupport::FakeProcesses::Start& start) {
            if (!c.child_code)
                return;
            // The child appears the moment the uninstaller starts: for pid 7 the row is 107 with
            // parent 7, and its exit code is stored under 107.
            processes.table.push_back({pid + 100, pid, start.arguments});
            processes.exit_codes[pid + 100] = *c.child_code;
        };
        RecordingUI shown;
        control::DriverUsb usb("kestra16");
        usb.uninstall_wait_seconds = 0.0;
        fs::create_directories(usb.version_folder("4.0"));
        EXPECT_EQ(usb.uninstall(shown), c.result);
        const std::string taskkill = (fs::path("C:\\Windows") / "System32" / "taskkill.exe").string();
        // Programs in the driver's folder are ended by name, also those in subfolders such as bin;
        // the .inf file gives no command.
        EXPECT_EQ(runner.commands, (std::vector<std::string>{taskkill + " /F /IM Uninstall.exe",
                                                             taskkill + " /F /IM Panel.exe"}));
        ASSERT_EQ(processes.started.size(), 1u);
        EXPECT_EQ(processes.started[0].program, (folder / "Uninstall.exe").string());
        EXPECT_EQ(processes.started[0].arguments, std::vector<std::string>{"/U"});
        EXPECT_EQ(shown.infos, c.shown);
        // The version folders are gone in the failing cases too, so the component then no longer
        // counts as installed.
        EXPECT_FALSE(fs::exists(usb.versions_folder));
    }

    RecordingUI shown;
    EXPECT_FALSE(control::DriverUsb("vinta64").uninstall(shown));
    EXPECT_EQ(shown.infos, std::vector<std::string>{"device or driver does not exist"});
}

TEST_F(WindowsDriverTest, ThunderboltUninstallCleansTheDriverStoreOfOldVersions) {
    testsupport::TempDir program_files;
    // The Thunderbolt program folder is found through PROGRAMFILES, unlike the USB folders, which
    // are set up below SYSTEMDRIVE.
    env["PROGRAMFILES"] = program_files.str();
    for (const char* v : {"1.4.7.146", "1.4.7.147"}) {
        SCOPED_TRACE(v);
        registry = {};
        const fs::path program_folder = program_files.path() / "Kolvrane Audio" / "Thunderbolt";
        fs::create_directories(program_folder);
        registry.add(kUninstall);
        // 32-bit programs on 64-bit Windows see their software keys under WOW6432Node, so the
        // device is registered in both places and has to leave both.
        for (const char* asio : {"SOFTWARE\\ASIO\\", "SOFTWARE\\WOW6432Node\\ASIO\\"}) {
            registry.add(asio + std::string(control::kThunderboltDisplayName));
            registry.add(asio + std::string("Other Device"));
        }
        // The first string is the one that counts: {GUID-A} removes the component key written
        // {guid-a} below, so case is ignored, while {IGNORED} stays.
        registry.add(kStore + "\\kolvraneaudio.inf_1", {{"DependentInstaller", {"{GUID-A}", "{IGNORED}"}}});
        registry.add(kStore + "\\kolvraneaudio.inf_2");
        registry.make_unreadable(kStore + "\\kolvraneaudio.inf_2"); // ends the walk
        // Matches by name like the first entry, so its survival, and that of {GUID-C}, shows that
        // the walk stopped before it.
        registry.add(kStore + "\\kolvraneaudio.inf_3", {{"DependentInstaller", {"{GUID-C}"}}});
        registry.add(kStore + "\\other.inf_1", {{"DependentInstaller", {"{GUID-O}"}}});
        for (const char* guid : {"{guid-a}", "{GUID-C}", "{GUID-O}", "{IGNORED}"})
            registry.add(kComponents + "\\" + guid);

        control::DriverWin tb;
        // The limit is compared with this field, not with the version on disk, which is 1.0 in
        // both passes.
        tb.version = v;
        fs::create_directories(tb.version_folder("1.0"));
        EXPECT_TRUE(tb.uninstall());
        const bool cleaned = std::string(v) == "1.4.7.146";
        EXPECT_EQ(registry.exists(kStore + "\\kolvraneaudio.inf_1"), !cleaned);
        EXPECT_EQ(registry.exists(kComponents + "\\{guid-a}"), !cleaned);
        for (const char* kept : {"\\kolvraneaudio.inf_3", "\\other.inf_1"})
            EXPECT_TRUE(registry.exists(kStore + kept));
        for (const char* kept : {"\\{GUID-C}", "\\{GUID-O}", "\\{IGNORED}"})
            EXPECT_TRUE(registry.exists(kComponents + kept));
        EXPECT_FALSE(registry.exists("SOFTWARE\\ASIO\\" + std::string(control::kThunderboltDisplayName)));
        EXPECT_FALSE(
            registry.exists("SOFTWARE\\WOW6432Node\\ASIO\\" + std::string(control::kThunderboltDisplayName)));
        EXPECT_TRUE(registry.exists("SOFTWARE\\ASIO\\Other Device"));
        EXPECT_FALSE(fs::exists(program_folder));
        EXPECT_FALSE(fs::exists(tb.versions_folder));
    }
    // With nothing in the registry at all the uninstall still completes.
    registry = {};
    EXPECT_TRUE(control::DriverWin().uninstall());
}

// Runs the macOS driver against a faked hdiutil. The driver is a member and so exists before SetUp
// runs, which lets SetUp build the mount paths from its folder. A test that wants to change the
// mounted image sets on_attach, which is called once the volume has been filled.
class MacDriverTest : public ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        use_os(Os::MacOS);
        env["USER"] = "alice";
        env["HOME"] = "/Users/alice";
        // Uninstalling deletes what is at this path, so it has to point into a temporary folder.
        driver.kext_path = (kext.path() / "Driver.kext").string();
        // Attaching the image makes its volume appear below the mount root, as hdiutil reports.
        runner.before = [this](const std::string& program, const std::vector<std::string>& args) {
            if (program == "/usr/bin/hdiutil" && args.at(0) == "attach") {
                // The arguments are attach, the image, -mountroot, the root and -nobrowse, so
                // at(3) is the root.
                const fs::path app = fs::path(args.at(3)) / "Kolvrane Driver" / "Kolvrane Driver.app";
                testsupport::write_file(app / "Contents" / "Resources" / "kolvrane_installer.sh",
                                        "#!/bin/sh\n");
                if (on_attach)
                    on_attach(fs::path(args.at(3)));
            }
        };
        // Tab-separated columns for device, type and mount point. The whole disk has no mount
        // point, so the volume has to be taken from the disk5s1 row.
        runner.script("/usr/bin/hdiutil attach", {true, 0,
                                                  "/dev/disk5          \tGUID_partition_scheme          \t\n"
                                                  "/dev/disk5s1        \tApple_HFS                      \t" +
                                                      volume().string() + "\n",
                                                  ""});
    }
    void write_kext_version(const std::string& short_version) {
        testsupport::write_file(fs::path(driver.kext_path) / "Contents" / "Info.plist",
                                "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                "<key>CFBundleName</key><string>Driver</string>"
                                "<key>CFBundleShortVersionString</key><string>" +
                                    short_version + "</string></dict></plist>");
    }
    fs::path mount_root() const { return fs::path(driver.folder) / "tmp"; }
    fs::path volume() const { return mount_root() / "Kolvrane Driver"; }
    testsupport::TempDir kext;
    control::DriverOSX driver;
    std::function<void(const fs::path& mount_root)> on_attach;
};

TEST_F(MacDriverTest, InstallFromTheDiskImage) {
    testsupport::ScopedFileMask mask; // as the Launcher runs
    const fs::path image = file("Driver.dmg", "image");
    driver.load_description(offer("driver_tb", "2.1.0", image));
    const std::string stored = driver.version_folder("2.1.0", "Driver.dmg");
    // Reports the stored image as still attached, so /dev/disk4 has to be detached before the
    // image is attached again.
    runner.script("/usr/bin/hdiutil info", {true, 0,
                                            "====\nimage-path      : " + stored +
                                                "\n/dev/disk4\tGUID_partition_scheme\n/dev/disk4s1\t/x\n",
                                            ""});
    runner.script("/bin/sh", {true, 0, "copying files\ninstall success\n", ""});
    // What root runs is nobody else's to change while it is mounted and copied.
    std::vector<std::string> open_folders;
    on_attach = [&](const fs::path& root) {
        // The volume keeps the image's own rights; nobody else gets as far as it.
        EXPECT_EQ(testsupport::mode_of(root), 0700u);
        EXPECT_EQ(testsupport::mode_of(driver.folder), 0755u);
    };
    const auto before_sh = [&](const std::string& program, const std::vector<std::string>&) {
        // The rights are sampled just before the script starts, because the copy it runs from is
        // gone by the time install() returns.
        if (program == "/bin/sh")
            open_folders = testsupport::writable_by_others(driver.folder);
    };
    // The fixture's hook is kept and called first; without it no volume would appear and there
    // would be nothing to copy.
    auto attach = runner.before;
    runner.before = [&](const std::string& program, const std::vector<std::string>& args) {
        attach(program, args);
        before_sh(program, args);
    };

    ASSERT_TRUE(driver.install(nullptr, ui));
    const fs::path app = fs::path(driver.folder) / "tmp2" / "Kolvrane Driver" / "Kolvrane Driver.app";
    const fs::path resources = app / "Contents" / "Resources";
    // The app is copied to tmp2 while the volume is mounted. After the unmount the copy loses
    // write access for group and others, and only then does the script run, from the copy. Its
    // last two arguments are USER and HOME.
    EXPECT_EQ(runner.commands,
              (std::vector<std::string>{
                  "/usr/bin/hdiutil info",
                  "/usr/bin/hdiutil detach /dev/disk4",
                  "/usr/bin/hdiutil attach " + stored + " -mountroot " + mount_root().string() + " -nobrowse",
                  "/usr/sbin/diskutil unmount " + volume().string(),
                  "/bin/chmod -R u+rwX,go+rX,go-w " + app.string(),
                  "/bin/sh " + (resources / "kolvrane_installer.sh").string() + " install " + app.string() +
                      " " + resources.string() + " alice /Users/alice",
              }));
    // The list would also be empty if the script had not run; the command list above proves that
    // it did.
    EXPECT_EQ(open_folders, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(mount_root()));
    EXPECT_FALSE(fs::exists(fs::path(driver.folder) / "tmp2"));
    EXPECT_EQ(ui.labels.back(), "Installing Test driver_tb 2.1.0");
}

TEST_F(MacDriverTest, OnlyTheScriptOfTheImageItMountedRuns) {
    const fs::path image = file("Driver.dmg", "image");
    driver.load_description(offer("driver_tb", "2.1.0", image));
    runner.script("/bin/sh", {true, 0, "success\n", ""});
    // Planted beside the volume while the image is attached, and sorting before it.
    on_attach = [](const fs::path& root) {
        // "KAAA" sorts before "Kolvrane Driver", so a search that took the first app below the
        // mount root would pick this one. The driver has to go by the volume that hdiutil
        // reported.
        testsupport::write_file(root / "KAAA" / "Evil.app" / "Contents" / "Resources" / "evil_installer.sh",
                                "x");
    };
    ASSERT_TRUE(driver.install(nullptr, ui));
    for (const auto& command : runner.commands)
        EXPECT_EQ(command.find("Evil"), std::string::npos) << command;
    EXPECT_TRUE(runner.ran("/bin/sh " + (fs::path(driver.folder) / "tmp2" / "Kolvrane Driver").string()));

    // An installer script that is a link in the image is not run either.
    runner.commands.clear();
    // Replaces the first hook. The fixture has already written a regular script, which must go
    // first, as create_symlink fails when the name exists.
    on_attach = [this](const fs::path&) {
        const fs::path resources = volume() / "Kolvrane Driver.app" / "Contents" / "Resources";
        fs::remove(resources / "kolvrane_installer.sh");
        fs::create_symlink("/tmp/elsewhere.sh", resources / "kolvrane_installer.sh");
    };
    testsupport::LogCapture log;
    EXPECT_FALSE(driver.install(nullptr, ui));
    EXPECT_FALSE(runner.ran("/bin/sh"));
    EXPECT_TRUE(log.contains("No installer script in"));
}

TEST_F(MacDriverTest, MountFolderStaysWhileSomethingIsMountedInIt) {
    const fs::path image = file("Driver.dmg", "image");
    driver.load_description(offer("driver_tb", "2.1.0", image));
    runner.script("/bin/sh", {true, 0, "success\n", ""});
    runner.script("/usr/sbin/diskutil unmount", {true, 1, "", "Resource busy"});
    ASSERT_TRUE(driver.install(nullptr, ui));
    EXPECT_TRUE(fs::exists(volume() / "Kolvrane Driver.app")); // not deleted through the mount

    // The next attempt finds it mounted: it is detached first, or the attempt stops and the
    // folder stays as it is.
    runner.script(
        "/usr/bin/hdiutil info",
        {true, 0, "/dev/disk7\tGUID_partition_scheme\t\n/dev/disk7s1\tApple_HFS\t" + volume().string() + "\n",
         ""});
    // The scripted info names no image, so the volume is recognised by its mount point below the
    // mount root, and the device of that row is detached.
    runner.script("/usr/bin/hdiutil detach /dev/disk7s1", {true, 1, "", "busy"});
    runner.commands.clear();
    EXPECT_FALSE(driver.install(nullptr, ui));
    EXPECT_TRUE(runner.ran("/usr/bin/hdiutil detach /dev/disk7s1"));
    EXPECT_FALSE(runner.ran("/usr/bin/hdiutil attach"));
    EXPECT_TRUE(fs::exists(volume() / "Kolvrane Driver.app"));

    // The info reply still lists disk7s1, so it is the changed detach reply that lets this attempt
    // go on.
    runner.script("/usr/bin/hdiutil detach /dev/disk7s1", {true, 0, "", ""});
    runner.script("/usr/sbin/diskutil unmount", {true, 0, "", ""});
    EXPECT_TRUE(driver.install(nullptr, ui));
    EXPECT_FALSE(fs::exists(mount_root()));
}

TEST_F(MacDriverTest, SuccessRule) {
    struct Case {
        const char* output;
        std::optional<std::string> kext_version;
        bool result;
    };
    // The exit code is 0 in all four cases, so the outcome hangs on the output and the driver
    // version. Some output is required: without it even a readable 2.1 does not help.
    const Case cases[] = {
        {"copying\nsuccess\n", std::nullopt, true}, // "success" alone is enough
        {"copying\ndone\n", "2.1", true},           // a readable driver version is enough
        {"copying\ndone\n", std::nullopt, false},
        {"", "2.1", false}, // no output at all
    };
    const fs::path image = file("Driver.dmg", "image");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        // A version left by the second case would turn the third into a success.
        fs::remove_all(driver.kext_path);
        if (c.kext_version)
            write_kext_version(*c.kext_version);
        runner.script("/bin/sh", {true, 0, c.output, ""});
        testsupport::LogCapture log;
        driver.load_description(offer("driver_tb", "2.1.0", image));
        EXPECT_EQ(driver.install(), c.result);
        // A failed installation takes its stored version away again, including the folder that the
        // second case leaves for the third.
        EXPECT_EQ(fs::exists(driver.version_folder("2.1.0")), c.result);
        EXPECT_EQ(log.contains("Driver installation error"), !c.result);
    }
}

TEST_F(MacDriverTest, VersionAndUninstall) {
    // On macOS the version comes from the driver's Info.plist, not from version folders. A missing
    // file or unreadable text gives "0", and 4.2 is filled up to 4.2.0.
    EXPECT_EQ(driver.version_installed().str(), "0");
    write_kext_version("4.2");
    EXPECT_EQ(driver.version_installed().str(), "4.2.0");
    write_kext_version("not a version");
    EXPECT_EQ(driver.version_installed().str(), "0");

    EXPECT_TRUE(driver.uninstall(ui));
    EXPECT_EQ(runner.commands,
              std::vector<std::string>{"/bin/launchctl remove com.kolvraneaudio.kolvranedriverdaemon"});
    EXPECT_EQ(ui.infos, (std::vector<std::string>{"Removing Driver Service", "ok", "Deleting Kernel Ext"}));
    EXPECT_FALSE(fs::exists(driver.kext_path));

    // The kernel extension is already gone and the daemon cannot be removed, yet the uninstall
    // completes; the failure is just shown where "ok" stood before.
    runner.script("/bin/launchctl", {true, 3, "", "not loaded"});
    RecordingUI again;
    EXPECT_TRUE(driver.uninstall(again));
    EXPECT_EQ(again.infos[1], "Remove driver daemon failed: exit code 3 not loaded");
}

TEST_F(ControlTest, ThunderboltDriverOfTheRunningSystem) {
    use_os(Os::Linux);
    // The system's driver is chosen in the constructor, so an unsupported system fails there, and
    // each change of system below needs a new DriverTb.
    EXPECT_THROW(control::DriverTb(), toolkit::UnknownOsError);
    use_os(Os::MacOS);
    control::DriverTb tb(std::string("ignored"));
    EXPECT_NE(dynamic_cast<control::DriverOSX*>(&tb.system_driver()), nullptr);
    // DriverTb shares its folder with the driver it holds and passes the record on: 2.0, loaded
    // through tb, shows up in system_driver().
    EXPECT_EQ(tb.folder, tb.system_driver().folder);
    tb.load_description(offer("driver_tb-x", "2.0", file("Driver.dmg", "image")));
    EXPECT_EQ(tb.system_driver().version.str(), "2.0");
    use_os(Os::Windows);
    EXPECT_NE(dynamic_cast<control::DriverWin*>(&control::DriverTb().system_driver()), nullptr);
}

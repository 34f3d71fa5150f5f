#pragma once
// A flash station made of stand-in programs: each prints the content of its input file (lines
// starting with "ERR:" go to standard error), records how it was called, and, on request, waits
// for a partner tool, until it is killed, or crashes.
#include "flash/device_flasher.h"
#include "flash/ui_interface.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "toolkit/defer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace flashtest {

namespace fs = std::filesystem;

/// Records what the run shows; answers manual steps at once unless told to hold them.
struct RecordingUI : flash::UIInterface {
    // Guards progress and dialogs, which a run on a worker thread fills while the test reads them.
    // It does not cover answer_dialogs, which has to be set before the run.
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> progress;
    std::vector<std::string> dialogs;
    bool answer_dialogs = true;
    void set_progress(int percent, const std::string& text) override {
        std::lock_guard lock(mutex);
        progress.emplace_back(percent, text);
    }
    void show_status(const std::string&) override {}
    void show_logs(const std::string&) override {}
    void show_dialog(const std::string& message) override {
        {
            std::lock_guard lock(mutex);
            dialogs.push_back(message);
        }
        // The answer is sent after the lock is released, so a run that continues at once can call
        // set_progress without waiting for this method.
        if (answer_dialogs)
            toolkit::get_defer_channel(flash::kManualChannel)->put("done");
    }
    // A run counts as ended when its latest progress is 100 percent; its text is then the final
    // one.
    bool ended() {
        std::lock_guard lock(mutex);
        return !progress.empty() && progress.back().first == 100;
    }
    std::size_t dialog_count() {
        std::lock_guard lock(mutex);
        return dialogs.size();
    }
};

class FlashStation : public ::testing::Test {
protected:
    static constexpr const char* kSerial = "4402612000001";
    // A fixed time makes the passport bytes and the report's date predictable.
    static constexpr double kNow = 1765790000.0;

    void SetUp() override {
        // Where each program finds its input file among its arguments.
        tool("JLink", "JLink.exe", 2);
        // Positions count from 1, as in the shell: a JLink call begins with -CommanderScript and
        // then the file, so its file is argument 2.
        tool("LatticeFPGA", "pgrcmd.exe", 2);
        tool("FlashCat", "FlashcatUSB.exe", 4);
        // The program lies in a subfolder, but the setting holds the folder above it.
        tool("OpenOCD", "bin-x64/openocd.exe", 1);
        settings.apply("report_folder", (m_dir / "reports").string());
        fs::create_directories(work());
        storage_path = (m_dir / "store.json").string();
    }

    fs::path work() const { return m_dir / "flashsoft"; }
    // The file appears with the first call of a tool, so an empty text means that none ran.
    std::string calls() const {
        return fs::exists(m_dir / "calls.txt") ? testsupport::read_file(m_dir / "calls.txt") : "";
    }
    void input(const std::string& name, const std::string& content) const {
        testsupport::write_file(work() / name, content);
    }
    void rules(const std::string& text) const { input(flash::kRulesFileName, text); }

    flash::FlasherServices services() {
        flash::FlasherServices s = flash::FlasherServices::standalone();
        s.flash_folder = [this](const std::string&) { return work(); };
        s.clock = [] { return kNow; };
        s.poll_seconds = 0.05;
        return s;
    }

    std::unique_ptr<flash::DeviceFlasher> flasher(const std::string& hardware = "1.2") {
        return std::make_unique<flash::DeviceFlasher>("quilla4", kSerial, hardware, settings, &ui,
                                                      services());
    }

    /// Runs to the end on this thread.
    std::unique_ptr<flash::DeviceFlasher> run(flash::FlasherServices s) {
        auto f =
            std::make_unique<flash::DeviceFlasher>("quilla4", kSerial, "1.2", settings, &ui, std::move(s));
        f->execute();
        return f;
    }

    flash::ProjectSettings settings;
    RecordingUI ui;
    std::string storage_path;

private:
    // Writes the script, makes it executable and stores its folder under the name plus "_Path".
    // For HANG the script notes its own process id and then uses exec, so the sleeping program
    // keeps that id and a test can check whether it was killed. The wait for a partner ends after
    // 1000 rounds of 0.01 seconds, so a missing partner gives a failure and not an endless run.
    void tool(const std::string& name, const std::string& program, int file_argument) {
        const fs::path folder = m_dir / name;
        const fs::path path = folder / program;
        fs::create_directories(path.parent_path());
        const std::string calls = (m_dir / "calls.txt").string();
        testsupport::write_file(
            path, "#!/bin/sh\n"
                  "echo \"$(basename \"$0\") $*\" >> '" +
                      calls +
                      "'\n"
                      "f=\"$" +
                      std::to_string(file_argument) +
                      "\"\n"
                      "grep -v -e '^ERR:' -e '^MEET ' -e '^HANG' \"$f\"\n"
                      "grep '^ERR:' \"$f\" | sed 's/^ERR://' >&2\n"
                      "other=$(sed -n 's/^MEET //p' \"$f\")\n"
                      "if [ -n \"$other\" ]; then\n"
                      "  touch \"$f.here\"; i=0\n"
                      "  while [ ! -e \"$other.here\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
                      "  [ -e \"$other.here\" ] || echo 'Failed: alone'\n"
                      "fi\n"
                      "if grep -q '^HANG' \"$f\"; then echo $$ > \"$f.pid\"; exec sleep 60; fi\n"
                      "if grep -q '^CRASH' \"$f\"; then kill -9 $$; fi\n");
        ::chmod(path.c_str(), 0755);
        settings.apply(name + "_Path", folder.string());
    }

    testsupport::TempDir m_dir;
};

} // namespace flashtest

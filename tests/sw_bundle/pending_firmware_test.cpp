// The pending firmware records: what another program (the command-line tool beside the window)
// wrote is seen and kept, older records without a phase still read, and planted data is refused.
#include "support/temp_dir.h"
#include "sw_bundle/pending_firmware.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace sw_bundle;

namespace {

PendingFirmware record(const std::string& serial, const std::string& version) {
    return PendingFirmware{serial, "firmware-kestra16",   version, "/versions/kestra16.zip",
                           "ab",   "2027-01-01T10:00:00Z"};
}

TEST(PendingFirmwareStore, ChangesOfAnotherProgramAreSeenAndKept) {
    testsupport::TempDir dir;
    const std::string path = (dir.path() / PendingFirmwareStore::kFileName).string();
    PendingFirmwareStore window(path), tool(path);
    EXPECT_TRUE(window.all().empty());
    window.put(record("2100000000015", "2.4.0"));
    ASSERT_TRUE(tool.get("2100000000015"));
    EXPECT_EQ(tool.get("2100000000015")->phase, PendingFirmware::kPhaseWrite);
    // The tool's record of another device survives the window's clear of its own.
    auto agreed = record("4100000000017", "1.5.0");
    agreed.phase = PendingFirmware::kPhaseDownload;
    agreed.file.clear();
    tool.put(agreed);
    window.clear("2100000000015");
    ASSERT_EQ(window.all().size(), 1u);
    EXPECT_EQ(window.all()[0].serial, "4100000000017");
    EXPECT_EQ(window.all()[0].phase, PendingFirmware::kPhaseDownload);
}

TEST(PendingFirmwareStore, RecordsOfOlderRunsReadAndPlantedOnesAreRefused) {
    testsupport::TempDir dir;
    const std::string path = (dir.path() / PendingFirmwareStore::kFileName).string();
    testsupport::write_file(path, R"({"devices": {
            "2100000000015": {"slug": "firmware-kestra16", "version": "2.4.0", "file": "/f.zip",
                              "sha512": "ab", "time": "2026-12-31T23:00:00Z", "settled": true},
            "4100000000017": {"slug": "s", "version": "1", "file": "", "sha512": "", "time": "",
                              "phase": "anything"},
            "../../etc": {"slug": "s", "version": "1", "file": "", "sha512": "", "time": ""}}})");
    PendingFirmwareStore store(path);
    const auto all = store.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].serial, "2100000000015");
    EXPECT_EQ(all[0].phase, PendingFirmware::kPhaseWrite); // written before the phase was kept
    EXPECT_TRUE(all[0].settled);

    // A link planted at the name is neither followed nor written through.
    const auto target = dir.path() / "elsewhere.json";
    testsupport::write_file(target, R"({"devices": {}})");
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    EXPECT_TRUE(store.all().empty());
    store.put(record("2100000000015", "2.4.0"));
    EXPECT_EQ(testsupport::read_file(target), R"({"devices": {}})");
}

} // namespace

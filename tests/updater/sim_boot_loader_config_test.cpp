/*
 * Checks that the simulator's device parser carries the boot loader switches and fault settings
 * from JSON into typed fields, and that it throws ConfigError for values of the wrong shape or
 * range. One complete configuration covers the accepted values; a list of small broken ones covers
 * the refusals.
 */
#include "sim_config.h"

#include <gtest/gtest.h>

using Json = nlohmann::ordered_json;

TEST(SimBootLoaderConfig, ReadsSwitchesAndRefusesBadValues) {
    const auto d = devsim::parse_device(Json::parse(R"({"serial_number": "4100000000017", "boot_loader": {
        "fast_upload": false, "fast_upload_seconds": 0.5, "held_crcs": {"3": 4294967295},
        "faults": {"lost_answers": [{"command": "get_cmd_ready", "after": 2, "count": 1}],
                   "error_replies": {"get_prog_status": 4}, "unknown_commands": ["get_file_crc"],
                   "failing_type": 2, "bad_status_after_success": 1, "wrong_crc": true,
                   "crc_after_ready": true, "request_past_end": true, "stall": true}}})"));
    const auto& b = d.boot_loader;
    EXPECT_FALSE(b.fast_upload);
    EXPECT_EQ(b.fast_upload_seconds, 0.5);
    // JSON object keys are text, so "3" has to be converted to the integer key 3; the value keeps
    // its full unsigned 32-bit range.
    EXPECT_EQ(b.held_crcs.at(3), 0xFFFFFFFFu);
    // Must hold before element 0 is read, hence an assertion that ends the test.
    ASSERT_EQ(b.faults.lost_answers.size(), 1u);
    EXPECT_EQ(b.faults.lost_answers[0].command, "get_cmd_ready");
    EXPECT_EQ(b.faults.lost_answers[0].after, 2);
    EXPECT_EQ(b.faults.lost_answers[0].count, 1);
    EXPECT_EQ(b.faults.error_replies.at("get_prog_status"), 4);
    EXPECT_EQ(b.faults.unknown_commands, std::vector<std::string>{"get_file_crc"});
    EXPECT_EQ(b.faults.failing_type, 2);
    EXPECT_EQ(b.faults.bad_status_after_success, 1);
    EXPECT_TRUE(b.faults.wrong_crc && b.faults.crc_after_ready && b.faults.request_past_end && b.faults.stall);

    // Each entry breaks one rule: a list in place of an object, a key that is no number, a
    // negative CRC, a negative duration, an object in place of a list, and text in place of a
    // boolean.
    for (const char* bad : {R"({"boot_loader": []})", R"({"boot_loader": {"held_crcs": {"cpu": 1}}})",
                            R"({"boot_loader": {"held_crcs": {"0": -1}}})",
                            R"({"boot_loader": {"fast_upload_seconds": -1}})",
                            R"({"boot_loader": {"faults": {"lost_answers": {}}}})",
                            R"({"boot_loader": {"faults": {"stall": "yes"}}})"}) {
        Json json = Json::parse(bad);
        // Added so that a missing serial number cannot be the cause of the exception, leaving the
        // boot_loader value as the thing refused.
        json["serial_number"] = "4100000000017";
        EXPECT_THROW(devsim::parse_device(json), devsim::ConfigError) << bad;
    }
}

// The progress interface's own defaults and the do-nothing target.
#include "support/wait.h"
#include "sw_bundle/update_ui.h"

#include <gtest/gtest.h>

namespace {

// Only what every target must provide.
struct MinimalTarget : sw_bundle::DriskUpdateI {
    // Implements just the required methods, so must_quit, reset_progress, update_started and
    // update_complete run with the interface's own defaults.
    void start_progress() override {}
    void set_progress(int) override {}
    void set_progress_label(const std::string&) override {}
    void show_info(const std::string&) override {}
};

} // namespace

TEST(UpdateUI, DefaultsLogOnlyTheCompletionStatus) {
    testsupport::LogCapture log;
    MinimalTarget target;
    EXPECT_FALSE(target.must_quit());
    target.reset_progress();
    target.update_started("go");
    target.update_complete();
    // The single record must come from update_complete(), called here without a status, so its
    // text is empty. The one newline being the last character proves that reset_progress and
    // update_started wrote nothing.
    EXPECT_EQ(log.text().rfind("[D ", 0), 0u) << log.text();
    EXPECT_EQ(log.text().back(), '\n');
    EXPECT_EQ(log.text().find('\n'), log.text().size() - 1) << "one record only";
    EXPECT_EQ(log.text().substr(log.text().size() - 3), "] \n") << "an empty record";

    testsupport::LogCapture quiet;
    sw_bundle::DriskUpdateI& dummy = sw_bundle::dummy_ui;
    dummy.update_started("go");
    dummy.start_progress();
    dummy.set_progress(-2);
    dummy.set_progress_label("label");
    dummy.show_info("info");
    // Unlike the default, dummy_ui must not log the status even when there is one.
    dummy.update_complete("done");
    EXPECT_FALSE(dummy.must_quit());
    EXPECT_EQ(quiet.text(), "");
}

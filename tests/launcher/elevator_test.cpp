/*
 * Exercises how the launcher gains administrator rights and carries its work across the restart. A
 * request goes from the question to the user, through a command saved in the store, to a relaunch
 * of the program, and the next instance reads the command back and checks its shape and, when
 * elevated, its seal. The scripted calls, the refused reasons, the answer queue, the store and the
 * seal are shared by the whole process, so the tests replace or clear them first and put the
 * replaced calls back afterwards. No real elevation or restart takes place: the replacements
 * record what was asked of them and return or throw.
 */
#include "app/relaunch.h"
#include "app/resume_seal.h"
#include "frame/errors.h"
#include "gui_support.h"
#include "launcher/elevator.h"
#include "launcher/kit/message_dialogs.h"
#include "launcher/kit/seams.h"
#include "launcher/resume_commands.h"
#include "support/fake_processes.h"
#include "support/file_modes.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>
#include <thread>

using launcher::Elevator;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// The smallest concrete Elevator: its key decides where the command is stored and which commands
// are accepted on reading. Tests that only read leave the default command unused.
struct Owner : Elevator {
    explicit Owner(const std::string& key, Json cmd = "restart") : Elevator(key) {
        _state_cmd = std::move(cmd);
    }
    // Both steps are needed. The first puts the command in the store, and the second tells the
    // seal that this process wrote it, so that a later seal() covers it. A command put in the
    // store directly, as the tests do to plant one, skips the second step.
    void store_state() override {
        store()->set(state_key(), _state_cmd);
        app::resume_seal().wrote(state_key(), _state_cmd);
    }
    // Nothing to restore, because the tests call read_resume_command themselves.
    void restore_state() override {}
    using Elevator::read_resume_command;
};

// Every outside call of an elevation request, scripted.
class ElevationTest : public ::testing::Test {
protected:
    void SetUp() override {
        guitest::gui_app();
        // Saved as a whole before the first replacement, so that TearDown also undoes whatever
        // single tests change, such as the answer timeout.
        m_saved = Elevator::calls();
        // Captures the fixture and not the current value, so a test can switch between elevated
        // and unelevated halfway through.
        Elevator::calls().has_admin = [this] { return admin; };
        // The attempt is recorded before the error is thrown, so refused relaunches are counted
        // too.
        Elevator::calls().relaunch = [this](bool as_admin) {
            relaunches.push_back(as_admin);
            if (!relaunch_error.empty())
                throw frame::KolvraneError(relaunch_error);
        };
        // Refusals, queued answers and stored commands outlive a test; any left over could
        // suppress or answer a question in the next one.
        Elevator::clear_denied();
        launcher::kit::Answers::instance().clear();
        Elevator::store()->update([](Json& map) { map = Json::object(); });
    }
    void TearDown() override {
        // The replacements point into this fixture, so they must be gone before it is destroyed.
        Elevator::calls() = m_saved;
        launcher::kit::Answers::instance().clear();
    }

    bool admin = false;
    // By default each relaunch is refused with this text. An empty text makes the scripted
    // relaunch return normally, which also leaves the old process running.
    std::string relaunch_error = "ShellExecute runas failed with error 1223";
    std::vector<bool> relaunches;
    testsupport::LogCapture log;

private:
    Elevator::Calls m_saved;
};

} // namespace

// The reasons are checked before the rights: an empty list or an empty text throws even though
// admin is true.
TEST_F(ElevationTest, ReasonsAreRequiredAndAnElevatedProcessIsNotAsked) {
    Owner owner("server_monitor");
    admin = true;
    EXPECT_THROW(owner.assure_admin(std::vector<std::string>{}), frame::KolvraneError);
    EXPECT_THROW(owner.assure_admin(std::string()), frame::KolvraneError);
    // The queued No serves as a probe. Had the question been asked, it would have been used up and
    // the request would have failed; instead it is still in the queue at the end.
    launcher::kit::Answers::instance().push_answer(false);
    EXPECT_TRUE(owner.assure_admin("Start the Server"));
    EXPECT_TRUE(log.contains("Already elevated."));
    EXPECT_EQ(launcher::kit::Answers::instance().next_answer(), std::optional<bool>(false)); // not asked
}

// Refusals are kept by reason and not by owner, so a No given to one owner binds the others.
TEST_F(ElevationTest, NoIsRememberedForEveryOwnerUntilRestart) {
    Owner monitor("server_monitor");
    Owner row("drivertbrow", "uninstall");
    auto& answers = launcher::kit::Answers::instance();
    answers.push_answer(false);
    EXPECT_FALSE(monitor.assure_admin("Start the Server"));
    EXPECT_TRUE(log.contains("User has Denied (APP prompt) Elevation to \"Start the Server\""));
    answers.push_answer(true);
    // One refused reason is enough to refuse the whole request, although "Uninstall" was not asked
    // about before. The queued Yes would have let the question succeed, so it shows that the
    // question was skipped.
    EXPECT_FALSE(row.assure_admin(std::vector<std::string>{"Uninstall", "Start the Server"}));
    EXPECT_TRUE(log.contains("Already Denied reason \"Start the Server\". Restart App to clear."));
    EXPECT_EQ(answers.next_answer(), std::optional<bool>(true)); // the question was not shown
    EXPECT_TRUE(relaunches.empty());
    Elevator::clear_denied();
    answers.push_answer(false);
    EXPECT_FALSE(monitor.assure_admin("Start the Server"));
    // This tests whether the optional is empty, not the answer inside it: the queued No was taken
    // by the question.
    EXPECT_FALSE(answers.next_answer()); // asked again after a restart
}

// A relaunch that works ends the process, so one that comes back counts as refused by the system,
// whether it throws or simply returns. Both forms are tried, with the empty error for the second.
TEST_F(ElevationTest, YesStoresTheCommandAndARefusedRelaunchLeavesNothingBehind) {
    Owner monitor("server_monitor", "restart");
    for (const std::string error : {"ShellExecute runas failed with error 1223", ""}) {
        // The first round leaves the reason refused, which would suppress the question in the
        // second.
        Elevator::clear_denied();
        relaunches.clear();
        relaunch_error = error;
        std::vector<std::string> stored_at_relaunch;
        Elevator::calls().relaunch = [&](bool as_admin) {
            relaunches.push_back(as_admin);
            // The file is read inside the relaunch call because the new instance could start at
            // that moment: the command has to be on disk by then, not just in memory.
            stored_at_relaunch.push_back(testsupport::read_file(Elevator::store()->filename()));
            if (!relaunch_error.empty())
                throw frame::KolvraneError(relaunch_error);
        };
        launcher::kit::Answers::instance().push_answer(true);
        EXPECT_FALSE(monitor.assure_admin("Restart the Server"));
        EXPECT_EQ(relaunches, std::vector<bool>{true});
        ASSERT_EQ(stored_at_relaunch.size(), 1u);
        EXPECT_NE(stored_at_relaunch[0].find("\"server_monitor\": \"restart\""), std::string::npos)
            << stored_at_relaunch[0]; // saved before
        // The command is taken back after the refusal; otherwise a later ordinary start would find
        // it and act on it.
        EXPECT_TRUE(Elevator::store()->get("server_monitor").is_null());
        const std::string shown = error.empty() ? "Canceled" : error;
        EXPECT_TRUE(log.contains(
            "User has Denied (OS prompt) Elevation to \"Restart the Server\" (err: " + shown + ")"));
        EXPECT_TRUE(Elevator::is_denied("Restart the Server"));
    }
}

TEST_F(ElevationTest, TheQuestionReadsYesNoAndEscapeMeansNo) {
    Owner monitor("server_monitor");
    // The reasons are placed in rich text, so "<USB>" has to be escaped or it would be taken for a
    // tag.
    const QString text = Elevator::question_text({"Start the Server", "Install <USB> drivers"});
    EXPECT_EQ(
        text.toStdString(),
        "Kolvrane Launcher needs administrator privileges to perform the following actions on your "
        "computer:<br><br>- Start the Server<br>- Install &lt;USB&gt; drivers<br><br>Allow administrator "
        "privileges ?");

    struct Case {
        const char* name;
        std::function<void(launcher::kit::MessageDialog*)> act;
        bool expected;
    };
    const Case cases[] = {
        {"Yes", [](auto* d) { QTest::mouseClick(d->ok_btn(), Qt::LeftButton); }, true},
        {"No", [](auto* d) { QTest::mouseClick(d->cancel_btn(), Qt::LeftButton); }, false},
        {"Esc", [](auto* d) { QTest::keyClick(d, Qt::Key_Escape); }, false},
    };
    for (const Case& c : cases) {
        bool checked = false;
        // ask_user does not return until the question is answered, so the click is queued
        // beforehand and runs from the event loop that the question keeps going. An ASSERT that
        // fails in here leaves just the lambda, which is why checked is tested afterwards.
        QTimer::singleShot(0, [&] {
            ASSERT_TRUE(guitest::wait_for(
                [] { return guitest::visible_window<launcher::kit::MessageDialog>("elevation_question"); }));
            auto* dialog = guitest::visible_window<launcher::kit::MessageDialog>("elevation_question");
            EXPECT_FALSE(dialog->header()->isVisible());
            EXPECT_EQ(dialog->ok_btn()->text(), "Yes");
            EXPECT_EQ(dialog->cancel_btn()->text(), "No");
            EXPECT_TRUE(dialog->cancel_btn()->isVisible());
            // Equal limits mean a fixed width.
            EXPECT_EQ(dialog->minimumWidth(), dialog->maximumWidth());
            checked = true;
            c.act(dialog);
        });
        // ask_user is the bare question: it appears again for the same reason even after the No of
        // the round before. Remembering a refusal is left to assure_admin.
        EXPECT_EQ(monitor.ask_user({"Start the Server"}), c.expected) << c.name;
        EXPECT_TRUE(checked) << c.name;
    }
    // Nobody answers: after the limit the answer is No and the question goes away.
    Elevator::calls().answer_timeout = 0.2;
    EXPECT_FALSE(monitor.ask_user({"Start the Server"}));
    EXPECT_TRUE(guitest::wait_for(
        [] { return !guitest::visible_window<launcher::kit::MessageDialog>("elevation_question"); }));
}

// The request comes from a worker while the test's own thread plays the UI thread and keeps the
// events running.
TEST_F(ElevationTest, AWorkerThreadWaitsForTheQuestionOnTheUiThread) {
    Owner monitor("server_monitor");
    // -1 means that the worker has not finished; 0 and 1 are the two answers.
    std::atomic<int> result{-1};
    std::thread worker([&] { result = monitor.assure_admin("Start the Server") ? 1 : 0; });
    ASSERT_TRUE(guitest::wait_for([] { return guitest::visible_window("elevation_question"); }));
    auto* dialog = guitest::visible_window<launcher::kit::MessageDialog>("elevation_question");
    QTest::mouseClick(dialog->cancel_btn(), Qt::LeftButton);
    // Wait for the result before joining. The worker depends on this thread to process the
    // dialog's events, so an early join would leave each waiting for the other.
    ASSERT_TRUE(guitest::wait_for([&] { return result >= 0; }));
    worker.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(Elevator::is_denied("Start the Server"));
}

TEST_F(ElevationTest, ResumeCommandsOfTheWrongShapeAreDroppedUnread) {
    struct Case {
        const char* key;
        Json command;
        bool accepted;
    };
    // Each key has its own list of shapes. "driverusb" wants "uninstall" with a known device slug,
    // so "kestra16" passes while a path or an empty text fails; "effectsrow" refuses the same slug
    // but takes "sw_harrowverb". For "cannot_see", "Both" and "usb" pass and "Serial" fails.
    // "install" needs an object under the slug, not a text.
    const Case cases[] = {
        {"server_monitor", "restart", true},
        {"server_monitor", "rm -rf /", false},
        {"server_monitor", Json::array({"restart"}), false},
        {"drivertbrow", "uninstall", true},
        {"drivertbrow", "install", false},
        {"driverusb", Json::array({"uninstall", "kestra16"}), true},
        {"driverusb", Json::array({"uninstall", "../../etc"}), false},
        {"driverusb", Json::array({"uninstall", ""}), false},
        {"effectsrow", Json::array({"uninstall", "sw_harrowverb"}), true},
        {"effectsrow", Json::array({"uninstall", "kestra16"}), false},
        {"mainstate", Json::array({"changes", "<b>1.1</b>"}), true},
        {"mainstate", Json::array({"changes", 5}), false},
        {"mainstate", Json::array({"cannot_see_rs", ""}), true},
        {"mainstate", Json::array({"cannot_see", Json::array({"kestra16", "Both"})}), true},
        {"mainstate", Json::array({"cannot_see", Json::array({"kestra16", "usb"})}), true},
        {"mainstate", Json::array({"cannot_see", Json::array({"kestra16", "Serial"})}), false},
        {"mainstate", Json::array({"cannot_see", Json::array({"nosuch", "USB"})}), false},
        {"mainstate", Json::array({"install", Json::object({{"kestra16", Json::object()}})}), true},
        {"mainstate", Json::array({"install", Json::object({{"kestra16", "x"}})}), false},
        {"mainstate", Json::array({"format", "c:"}), false},
        {"mainstate", Json::object(), false},
        {"Elevator", "restart", false},
    };
    for (const Case& c : cases) {
        Owner owner(c.key);
        // Written straight to the store, without the seal. That is enough here because admin is
        // false, so the shape alone decides.
        Elevator::store()->set(c.key, c.command);
        const auto read = owner.read_resume_command(false);
        EXPECT_EQ(read.has_value(), c.accepted) << c.key << " " << c.command.dump();
        // Accepted and only peeked: still there; refused: gone.
        EXPECT_EQ(Elevator::store()->get(c.key).is_null(), !c.accepted) << c.key << " " << c.command.dump();
        if (!c.accepted) {
            EXPECT_TRUE(log.contains("Dropped the resume command under \"" + std::string(c.key) + "\""));
        }
    }
    Owner monitor("server_monitor");
    Elevator::store()->set("server_monitor", "stop");
    // Without the false argument the command is taken out as it is read, so it can be acted on
    // once: the second read finds nothing.
    EXPECT_EQ(monitor.read_resume_command(), std::optional<Json>("stop"));
    EXPECT_TRUE(Elevator::store()->get("server_monitor").is_null());
    EXPECT_EQ(monitor.read_resume_command(), std::nullopt);
}

TEST_F(ElevationTest, AnUnreadableStoreIsLoggedAndEmpty) {
    const std::string path = Elevator::store()->filename();
    // The open storage has to be closed first, or its contents in memory would hide the damaged
    // file. The next use of the store then reads the file again.
    frame::PersistentStorageManager::instance().close_storage(path);
    { std::ofstream(path) << "{\"server_monitor\": [tru"; }
    Owner monitor("server_monitor");
    EXPECT_EQ(monitor.read_resume_command(), std::nullopt);
    EXPECT_TRUE(log.contains("Unknown persistence file format")) << log.text();
    launcher::kit::Answers::instance().push_answer(true);
    EXPECT_FALSE(monitor.assure_admin("Start the Server")); // still usable; the relaunch is refused
    EXPECT_EQ(relaunches, std::vector<bool>{true});
}

namespace {

// rerun's outside calls, recorded in order.
struct RelaunchScript {
    // One list for the different calls, so that a test can compare their order and not just their
    // number.
    std::vector<std::string> events;
    testsupport::FakeProcesses processes;
    // Initialised before the constructor body runs, so it holds the real calls; the destructor
    // puts them back.
    app::RelaunchCalls saved = app::relaunch_calls();
    bool refuse = false;
    // Looked up at each call, so a test can move the program into a build tree between two
    // relaunches.
    std::string executable = "/opt/kolvrane/kolvrane-launcher";

    std::vector<std::string> last_args;
    RelaunchScript() {
        auto& c = app::relaunch_calls();
        c.executable = [this] { return executable; };
        c.arguments = [] { return std::vector<std::string>{"prog", "--localonly", "--nocv"}; };
        c.run_as_admin = [this](const std::string& program, const std::vector<std::string>& args) {
            // The elevated copy gets the file of the relaunch's secret, nothing else.
            last_args = args;
            // True for exactly two arguments, the option and the path of a file that exists at
            // this moment. Otherwise the event shows the number of arguments instead, and the
            // comparison in the test fails readably.
            const bool keyed = args.size() == 2 && args[0] == app::kResumeKeyOption && fs::exists(args[1]);
            events.push_back("admin " + program + (keyed ? " keyed" : " " + std::to_string(args.size())));
            if (refuse)
                throw frame::KolvraneError("No privileges granted.");
        };
        c.release_mark = [this] { events.push_back("release"); };
        // Only records the code, so rerun returns to the test where the real call would end the
        // process.
        c.exit_now = [this](int code) { events.push_back("exit " + std::to_string(code)); };
        c.starter = &processes;
        c.wait_seconds = 0.01;
    }
    ~RelaunchScript() { app::relaunch_calls() = saved; }
};

} // namespace

// The order matters: the mark is released and the process ends only once the copy has started. If
// the start is refused, rerun throws and none of the later steps happens, so the running instance
// keeps its mark.
TEST(Relaunch, ElevatedStartsTheCopyThenReleasesTheMarkAndEnds) {
    RelaunchScript script;
    auto id =
        app::rerun_event().connect([&](bool as_admin) { script.events.push_back(as_admin ? "event" : "?"); });
    app::rerun(true);
    // The slot refers to this test's locals while the event belongs to the whole process, so it is
    // disconnected before they go.
    app::rerun_event().disconnect(id);
    EXPECT_EQ(script.events, (std::vector<std::string>{"admin /opt/kolvrane/kolvrane-launcher keyed",
                                                       "release", "event", "exit 0"}));
    script.events.clear();
    script.refuse = true;
    EXPECT_THROW(app::rerun(true), frame::KolvraneError);
    EXPECT_EQ(script.events, (std::vector<std::string>{"admin /opt/kolvrane/kolvrane-launcher keyed"}));
    ASSERT_EQ(script.last_args.size(), 2u);
    EXPECT_FALSE(fs::exists(script.last_args[1])) << "the refused relaunch left its secret behind";
}

TEST(Relaunch, PlainReplacesTheProcessAndABuildTreeKeepsItsArguments) {
    RelaunchScript script;
    app::rerun(false);
    ASSERT_EQ(script.processes.replacements.size(), 1u);
    EXPECT_EQ(script.processes.replacements[0].program, script.executable);
    EXPECT_TRUE(script.processes.replacements[0].arguments.empty()); // installed: stored flags at start
    // No exit is recorded, because a plain relaunch replaces the process instead of starting a
    // second one. The mark still has to be released first.
    EXPECT_EQ(script.events, std::vector<std::string>{"release"});

    testsupport::TempDir tree;
    // A CMakeCache.txt in the folder above bin is what makes the program count as running from a
    // build tree. The arguments are then passed on without the first, which is the program's own
    // name.
    testsupport::write_file(tree / "CMakeCache.txt", "");
    script.executable = (tree / "bin/kolvrane-launcher").string();
    app::rerun(false);
    ASSERT_EQ(script.processes.replacements.size(), 2u);
    EXPECT_EQ(script.processes.replacements[1].arguments,
              (std::vector<std::string>{"--localonly", "--nocv"}));
}

TEST_F(ElevationTest, AnElevatedInstanceActsOnlyOnCommandsSealedByTheRelaunchThatStartedIt) {
    testsupport::TempDir keys;
    const std::string saved_folder = app::ResumeSeal::private_folder();
    // Secrets go to a folder of the test's own; the old setting is put back at the end because it
    // holds for the whole process.
    app::ResumeSeal::set_private_folder((keys / "relaunch").string());
    auto& seal = app::resume_seal();
    seal.reset();
    admin = true;

    // Started elevated without a secret: a planted command is dropped.
    Owner row("drivertbrow", "uninstall");
    Elevator::store()->set("drivertbrow", "uninstall");
    EXPECT_EQ(row.read_resume_command(false), std::nullopt);
    EXPECT_TRUE(log.contains("it was not written by the relaunch that started this instance")) << log.text();
    EXPECT_TRUE(Elevator::store()->get("drivertbrow").is_null());

    // The unelevated instance writes its command and relaunches with the secret in a private file.
    admin = false;
    Owner monitor("server_monitor", "stop");
    monitor.store_state();
    const auto args = seal.seal(Elevator::store());
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0], app::kResumeKeyOption);
    // 077 is octal and covers all permission bits of the group and of others, so each of them must
    // be off.
    EXPECT_EQ(testsupport::mode_of(args[1]) & 077, 0u) << "other users can read the secret";
    // The secret must not appear in the store file, or whoever can read the store could seal a
    // command.
    EXPECT_EQ(testsupport::read_file(Elevator::store()->filename()).find(testsupport::read_file(args[1])),
              std::string::npos);
    // Another user plants a command of another owner meanwhile.
    Elevator::store()->set("drivertbrow", "uninstall");

    // The elevated instance: only the secret from the file, which is then gone.
    seal.reset();
    admin = true;
    seal.open_from_arguments({"launcher", args[0], args[1]});
    EXPECT_TRUE(seal.has_secret());
    EXPECT_FALSE(fs::exists(args[1]));
    EXPECT_EQ(row.read_resume_command(false), std::nullopt) << "planted without a MAC";
    EXPECT_EQ(monitor.read_resume_command(false), std::optional<Json>("stop"));
    // The same MAC over another command, or under another owner's key, does not count.
    Elevator::store()->set("server_monitor", "start");
    EXPECT_EQ(monitor.read_resume_command(false), std::nullopt);

    // A secret file that others could read, or a link, gives no secret.
    for (const bool link : {false, true}) {
        seal.reset();
        const fs::path file = keys / (link ? "link.key" : "open.key");
        const fs::path target = keys / "target.key";
        // The target has the right form and is readable by its owner alone, so in the second round
        // the link itself is the only ground for refusal. In the first round the same content is
        // refused for its read permission for others.
        testsupport::write_file(target, std::string(64, 'a'));
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
        if (link)
            fs::create_symlink(target, file);
        else {
            testsupport::write_file(file, std::string(64, 'a'));
            fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                            fs::perm_options::replace);
        }
        seal.open_from_arguments({"launcher", app::kResumeKeyOption, file.string()});
        EXPECT_FALSE(seal.has_secret()) << file;
    }
    seal.reset();
    app::ResumeSeal::set_private_folder(saved_folder);
}

// Given service flags are put on the command line in both cases. An installed program gets just
// those, while a build tree keeps "--localonly" in front of them and loses "--nocv".
TEST(Relaunch, ServiceFlagsFromTheFlagsDialogGoOnTheCommandLineInPlaceOfTheOldOnes) {
    RelaunchScript script;
    const std::vector<std::string> service{"--vorn-um-server", "https://127.0.0.1:9"};
    app::rerun(false, service); // installed: nothing else is kept
    ASSERT_EQ(script.processes.replacements.size(), 1u);
    EXPECT_EQ(script.processes.replacements[0].arguments, service);

    testsupport::TempDir tree;
    testsupport::write_file(tree / "CMakeCache.txt", "");
    script.executable = (tree / "bin/kolvrane-launcher").string();
    app::rerun(false, service); // the build tree's "--nocv" was dropped in the dialog
    ASSERT_EQ(script.processes.replacements.size(), 2u);
    EXPECT_EQ(script.processes.replacements[1].arguments,
              (std::vector<std::string>{"--localonly", "--vorn-um-server", "https://127.0.0.1:9"}));
}

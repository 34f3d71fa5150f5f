// kolvrane-cli: lists, checks, installs and updates from a terminal or a script, on the same core
// as the window (no widgets).
#include "cli/cli_args.h"
#include "cli/cli_commands.h"
#include "cli/cli_output.h"
#include "cli/cli_session.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/threads.h"
#include "platform/os.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // Shared files must be readable and writable by every user, as the window makes them.
    platform::clear_file_creation_mask();
    std::vector<std::string> argv_list(argv, argv + argc);
    const auto parsed = cli::parse_args({argv_list.begin() + 1, argv_list.end()});
    if (parsed.help) {
        std::fputs(cli::usage().c_str(), stdout);
        return cli::kDone;
    }
    cli::Output out(parsed.args.json, parsed.args.quiet);
    if (!parsed.error.empty()) {
        out.error(parsed.error);
        if (!parsed.args.json)
            std::fputs("run kolvrane-cli --help for the usage\n", stderr);
        return out.finish(parsed.args.command, cli::kUsage);
    }
    int status = cli::kFailed;
    try {
        QCoreApplication application(argc, argv);
        cli::prepare_process(argv_list);
        cli::Session session(parsed.args);
        status = cli::run_command(session, out);
    } catch (const std::exception& ex) {
        frame::e(frame::describe_exception(ex));
        out.error(ex.what());
        status = cli::kFailed;
    }
    status = out.finish(parsed.args.command, status);
    frame::i("--- CLI END ---", status);
    // The stores are saved by their exit handlers; worker threads of the browser and the clients
    // end with the process, as the window's do.
    frame::run_exit_handlers(frame::ExitPhase::Ordinary);
    frame::run_exit_handlers(frame::ExitPhase::Last);
    std::fflush(nullptr);
    platform::terminate_process(status);
}

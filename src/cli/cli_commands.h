#pragma once
// The commands of the command-line tool; each returns the exit status (cli::Status).
#include "cli/cli_output.h"
#include "cli/cli_session.h"

namespace cli {

int cmd_devices(Session& session, Output& out);
int cmd_servers(Session& session, Output& out);
int cmd_offers(Session& session, Output& out);
int cmd_history(Session& session, Output& out);
int cmd_whoami(Session& session, Output& out);
int cmd_login(Session& session, Output& out);
int cmd_logout(Session& session, Output& out);
/// `install` and `update` (cli_install.cpp).
int cmd_install(Session& session, Output& out);
int cmd_update(Session& session, Output& out);

/// "new", "current" or "old": an offered version against the installed one, as the window marks it.
const char* version_mark(const toolkit::version& offered, const toolkit::version& installed);

/// Runs the command of `session.args()`.
int run_command(Session& session, Output& out);

/// `text` padded with blanks to `width` characters.
std::string padded(const std::string& text, std::size_t width);

} // namespace cli

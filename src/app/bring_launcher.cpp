/*
 * Gives way to a running Launcher through the callbacks of a BringContext. If the mark is not
 * held, the call returns and the caller goes on; otherwise the window is brought forward, by
 * osascript on macOS or by choosing and focusing one on Windows, and the exit callback comes last.
 * Other systems go straight to that callback.
 */
#include "app/bring_launcher.h"

#include "app/shutdown.h"
#include "app/startup.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/single_instance.h"

#include <algorithm>
#include <cctype>

namespace app {

namespace {
std::string squeeze(const std::string& text, bool drop_underscores) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isspace(c) || (drop_underscores && c == '_'))
            continue;
        out += static_cast<char>(std::tolower(c));
    }
    return out;
}
} // namespace

std::optional<platform::TopWindow> choose_launcher_window(const std::vector<platform::TopWindow>& windows) {
    std::optional<platform::TopWindow> best;
    for (const auto& w : windows) {
        if (squeeze(w.title, false).find(kLauncherSlug) == std::string::npos)
            continue;
        const std::string exe = squeeze(w.executable_base_name, true);
        // An empty executable name does not rule a window out; its title alone then decides.
        if (!exe.empty() && exe.find(kLauncherSlug) == std::string::npos)
            continue;
        // With equal process ids the window listed first stays.
        if (!best || w.process_id > best->process_id)
            best = w;
    }
    return best;
}

void bring_launcher(const BringContext& context) {
    if (!context.mark_held()) {
        frame::i("Launcher is not running. Trying to run..");
        return;
    }
    frame::i("Launcher is running. Trying to bring to front ...");
    if (context.os == platform::Os::MacOS) {
        context.runner->run("osascript", {"-e", "tell application \"Kolvrane Launcher\" to activate"}, 30.0);
    } else if (context.os == platform::Os::Windows) {
        auto window = choose_launcher_window(context.windows());
        // Throwing here skips the exit callback, so the caller still has control.
        if (!window)
            throw frame::KolvraneError("No window of the running Launcher was found");
        context.focus(window->handle);
    }
    context.exit();
}

void bring_launcher() {
    BringContext context;
    context.mark_held = [] { return frame::check_sem(single_instance_mark()); };
    context.exit = [] { force_quit(); };
    bring_launcher(context);
}

} // namespace app

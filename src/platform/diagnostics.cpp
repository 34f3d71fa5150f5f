/*
 * Passes messages to a replaceable sink, or to standard error while none is set.
 */
#include "platform/diagnostics.h"

#include <cstdio>
#include <mutex>

namespace platform {

namespace {
std::mutex g_mutex;
DiagnosticsSink& sink() {
    static auto* s = new DiagnosticsSink; // used until the very end of the process
    return *s;
}
} // namespace

void set_diagnostics_sink(DiagnosticsSink s) {
    std::lock_guard lock(g_mutex);
    sink() = std::move(s);
}

void report(int level, const std::string& text) {
    DiagnosticsSink copy;
    {
        // The sink is copied under the lock but called outside it, so a sink that itself reports
        // does not deadlock.
        std::lock_guard lock(g_mutex);
        copy = sink();
    }
    if (copy)
        copy(level, text);
    else
        std::fprintf(stderr, "%s\n", text.c_str());
}

} // namespace platform

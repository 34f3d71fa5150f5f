/*
 * Reports a flash run on a console stream, with one mutex keeping lines from different threads
 * whole. A manual step's dialog blocks its caller until Enter.
 */
#include "flash/ui_interface.h"

#include "toolkit/defer.h"

#include <iostream>

namespace flash {

ConsoleUI::ConsoleUI(std::ostream& out) : m_out(out) {}

void ConsoleUI::set_progress(int, const std::string& text) {
    static constexpr char kSpinner[] = {'.', 'o', 'O', '0', 'o', '.'};
    std::lock_guard lock(m_mutex);
    // The carriage return redraws the same line; the turn wraps after six characters.
    m_out << "\r[" << kSpinner[m_turn++ % sizeof kSpinner] << "] " << text << std::flush;
}

void ConsoleUI::show_status(const std::string& text) {
    std::lock_guard lock(m_mutex);
    m_out << "\n" << text << "\n" << std::flush;
}

void ConsoleUI::show_logs(const std::string& text) {
    show_status(text);
}

void ConsoleUI::show_dialog(const std::string& message) {
    {
        // The lock ends before the read, so other threads can print while the operator works.
        std::lock_guard lock(m_mutex);
        m_out << "\n" << message << "\nPress Enter when done." << std::endl;
    }
    std::string line;
    std::getline(std::cin, line);
    toolkit::get_defer_channel(kManualChannel)->put("done");
}

} // namespace flash

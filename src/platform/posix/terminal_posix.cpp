#include "platform/terminal.h"

#include <cstdio>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace platform {

std::optional<std::string> read_secret_line(const std::string& prompt) {
    // The controlling terminal itself: standard input may be a pipe of the script.
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    termios saved{};
    if (::tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
    if (::write(fd, prompt.data(), prompt.size()) < 0) {
        // the prompt is a courtesy; the line is read anyway
    }
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0 || c == '\n')
            break;
        if (c != '\r')
            line += c;
    }
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    return line;
}

} // namespace platform

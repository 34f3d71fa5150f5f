// kolvrane-vornsim: the online-service simulator as a program, for the demo and for tests that
// run it as a separate process. Prints its address and CA file, then serves until interrupted.
#include "frame/resources.h"
#include "frame/settings.h"
#include "sim_errors.h"
#include "vorn_simulator.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The stream is a parameter because --help writes to stdout and ends with status 0, while an
// unknown argument writes to stderr and ends with status 2.
void usage(std::FILE* out) {
    std::fputs("usage: kolvrane-vornsim [--catalog DIR] [--host ADDRESS] [--port N] [--stats-port N]\n"
               "                        [--state-dir DIR] [--ca-cert FILE --ca-key FILE]\n"
               "                        [--cert FILE --key FILE [--ca-cert FILE]]\n"
               "                        [--user NAME:EMAIL:PASSWORD]... [--access-lifetime SECONDS]\n"
               "                        [--news TEXT] [--client-id ID --client-secret SECRET]\n"
               "                        [--info-file FILE] [--quiet]\n"
               "Serves the online service on https://ADDRESS:PORT (127.0.0.1, a free port by default)\n"
               "with a CA made at start unless one is given. Client id and secret default to the\n"
               "settings VORN_CLIENT_ID and VORN_CLIENT_SECRET of the shipped catalogue.\n",
               out);
}

// Converts a whole text to an int or ends the program with status 2, so callers need no error
// path. std::stoi throws when there are no digits or the value does not fit an int, and the empty
// catch leads to the message below. It stops quietly at trailing characters, which the comparison
// with `used` catches: "80x" gives used 2 against size 3. A sign passes, so "-1" is accepted here.
int number(const std::string& text, const char* option) {
    try {
        std::size_t used = 0;
        int value = std::stoi(text, &used);
        if (used == text.size())
            return value;
    } catch (...) {
    }
    std::fprintf(stderr, "kolvrane-vornsim: %s needs a number, not \"%s\"\n", option, text.c_str());
    std::exit(2);
}

} // namespace

// Exit status: 0 after --help or a signal, 2 for a wrong command line, 1 when starting or running
// throws.
int main(int argc, char** argv) {
    // The shipped settings catalogue beside the program, unless one is named.
    if (!std::getenv("SETTINGSKIT_CATALOG")) {
        // This runs before the options and the simulator are made, so that a lookup of settings
        // from there on finds the variable. A value already in the environment wins, and without a
        // "variables" folder it stays unset.
        const std::string variables = frame::resource({"variables"});
        if (std::filesystem::is_directory(variables))
            ::setenv("SETTINGSKIT_CATALOG", variables.c_str(), 1);
    }
    vornsim::SimOptions options;
    std::string info_file;
    bool quiet = false;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string& a = args[k];
        // Takes the argument after the option and moves `k` onto it, so the loop does not read it
        // again as an option. Whatever follows is taken, even another option: "--host --quiet"
        // makes the host "--quiet".
        auto value = [&]() -> std::string {
            if (k + 1 >= args.size()) {
                std::fprintf(stderr, "kolvrane-vornsim: %s needs a value\n", a.c_str());
                std::exit(2);
            }
            return args[++k];
        };
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--catalog") {
            options.catalog_dir = value();
        } else if (a == "--host") {
            options.host = value();
        } else if (a == "--port") {
            options.port = number(value(), "--port");
        } else if (a == "--stats-port") {
            options.stats_port = number(value(), "--stats-port");
        } else if (a == "--state-dir") {
            options.state_dir = value();
        } else if (a == "--ca-cert") {
            options.ca_cert_file = value();
        } else if (a == "--ca-key") {
            options.ca_key_file = value();
        } else if (a == "--cert") {
            options.cert_file = value();
        } else if (a == "--key") {
            options.key_file = value();
        } else if (a == "--user") {
            const std::string spec = value();
            // Only the first two colons split, so a password may contain more of them: "u:e@x:p:q"
            // gives "u", "e@x" and "p:q". Without a first colon the second search is skipped,
            // because npos + 1 would wrap to 0 and start again at the beginning.
            auto first = spec.find(':');
            auto second = first == std::string::npos ? first : spec.find(':', first + 1);
            if (second == std::string::npos) {
                std::fprintf(stderr, "kolvrane-vornsim: --user needs NAME:EMAIL:PASSWORD\n");
                return 2;
            }
            options.users.push_back(
                {spec.substr(0, first), spec.substr(first + 1, second - first - 1), spec.substr(second + 1)});
        } else if (a == "--access-lifetime") {
            options.access_lifetime = number(value(), "--access-lifetime");
        } else if (a == "--news") {
            options.news = value();
        } else if (a == "--client-id") {
            options.client_id = value();
        } else if (a == "--client-secret") {
            options.client_secret = value();
        } else if (a == "--info-file") {
            info_file = value();
        } else if (a == "--quiet") {
            quiet = true;
        } else {
            std::fprintf(stderr, "kolvrane-vornsim: unknown argument \"%s\"\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    // A CA certificate can sign a server certificate only with its key. Without the key it is
    // accepted just beside --cert, where nothing has to be signed.
    if (!options.ca_cert_file.empty() && options.ca_key_file.empty() && options.cert_file.empty()) {
        std::fprintf(stderr, "kolvrane-vornsim: --ca-cert needs --ca-key (or --cert and --key)\n");
        return 2;
    }
    // The two emptiness tests differ exactly when one of the pair is given without the other.
    if (options.cert_file.empty() != options.key_file.empty()) {
        std::fprintf(stderr, "kolvrane-vornsim: --cert and --key go together\n");
        return 2;
    }

    // Signals are taken by this thread alone, so block them before the server threads start.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // sigwait below needs both signals blocked. Unblocked, their default action would end the
    // process at once, without the stop message or the simulator's destructor. A signal that
    // arrives during start stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        vornsim::VornSimulator simulator(options);
        if (!quiet)
            simulator.set_observer([](const vornsim::LoggedRequest& r) {
                std::printf("%s %s -> %d%s%s\n", r.method.c_str(), r.path.c_str(), r.status,
                            r.fault.empty() ? "" : " fault ", r.fault.c_str());
                // Output to a pipe is buffered in blocks, so each line is flushed for a parent
                // process that reads along.
                std::fflush(stdout);
            });
        std::printf("kolvrane-vornsim listening on %s\n", simulator.url().c_str());
        std::printf("CA file: %s\n", simulator.ca_file().c_str());
        if (!simulator.stats_url().empty())
            std::printf("Statistics endpoint: %s\n", simulator.stats_url().c_str());
        std::fflush(stdout);
        if (!info_file.empty()) {
            // Written after the simulator is built, because the URL and port are asked from it:
            // with a free port chosen at start, the options do not hold the real number.
            nlohmann::ordered_json info = {{"url", simulator.url()},
                                           {"port", simulator.port()},
                                           {"ca_file", simulator.ca_file()},
                                           {"stats_url", simulator.stats_url()}};
            std::ofstream(info_file) << info.dump(4) << "\n";
        }
        int received = 0;
        sigwait(&signals, &received);
        std::printf("kolvrane-vornsim stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kolvrane-vornsim: %s\n", e.what());
        return 1;
    }
    return 0;
}

/*
 * Decides whether a process is the first one under an identifier, and holds the mark that tells
 * later ones so. On Windows the mark is the one count of a named semaphore. Elsewhere a probe
 * sends a random token down one pipe and looks for it on the other; with no answer in time, this
 * process starts its own EchoServer. Either holder is kept in a global guarded by one mutex, and
 * an exit handler gives it up. The order is probe, start, store, then register the handler.
 */
#include "frame/single_instance.h"

#include "frame/errors.h"
#include "frame/log.h"
#include "frame/threads.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <random>

namespace frame {

// With the identifier "app" the name is "app_IN_*&#$". Server and probe both build their names
// here and in echo_pipe_out, so they meet on the same pair.
std::string echo_pipe_in(const std::optional<std::string>& identifier) {
    return identifier ? *identifier + "_IN_*&#$" : ECHO_PIPE_IN;
}

std::string echo_pipe_out(const std::optional<std::string>& identifier) {
    return identifier ? *identifier + "_OUT_*&#$" : ECHO_PIPE_OUT;
}

std::string mark_lock_name(const std::string& identifier) {
    return identifier + "_LOCK";
}

// ---------------------------------------------------------------- echo server

EchoServer::EchoServer(const std::optional<std::string>& identifier)
    : m_in(platform::open_named_pipe(echo_pipe_in(identifier), true)),
      m_out(platform::open_named_pipe(echo_pipe_out(identifier), true)) {
    // Requests are a few bytes: junk written into the pipe must not stall the server.
    m_in->set_stall_timeout(1.0);
}

// A server that was never started has no joinable thread, so closing the pipes is all there is to
// do.
EchoServer::~EchoServer() {
    stop();
    if (m_thread.joinable()) {
        if (wait(std::chrono::seconds(1)))
            m_thread.join();
        else
            m_thread.detach();
    }
}

void EchoServer::start() {
    // Set before the thread exists: run() tests the flag first and would return at once if it
    // still read false.
    m_running = true;
    // The task's future gives wait() its time limit, which std::thread::join does not have. The
    // task sits in a shared_ptr because std::function needs a copyable callable and packaged_task
    // can only be moved.
    std::packaged_task<void()> task([this] { run(); });
    m_done = task.get_future();
    m_thread = start_thread(
        "EchoServer", [task = std::make_shared<std::packaged_task<void()>>(std::move(task))] { (*task)(); });
}

void EchoServer::stop() {
    // The flag is cleared before the pipes close, so that serve_one takes the broken receive for a
    // normal end and logs nothing.
    m_running = false;
    m_in->close();
    m_out->close();
}

bool EchoServer::wait(std::chrono::duration<double> limit) {
    // No future means start() was never called, so there is nothing to wait for.
    if (!m_done.valid())
        return true;
    return m_done.wait_for(limit) == std::future_status::ready;
}

// Handlers are built at their first request and then kept. The returned pointer stays valid when
// others are added, because std::map does not move its elements. An unknown command gives nullptr.
EchoServer::Handler* EchoServer::find_handler(const std::string& command) {
    auto it = m_cache.find(command);
    if (it != m_cache.end())
        return &it->second;
    if (command == "echo") {
        Handler echo = [](const std::vector<std::string>& params) {
            if (params.empty())
                throw KolvraneError("echo needs a parameter");
            return params[0];
        };
        return &m_cache.emplace(command, std::move(echo)).first->second;
    }
    return nullptr;
}

// Handles one request and returns to run(), which tests the flag again. A request with a bad
// command or without a parameter is logged and gets no reply; the asking side then sees only its
// timeout.
void EchoServer::serve_one() {
    platform::PipeMessage message;
    try {
        message = m_in->recv();
    } catch (...) {
        // While the server runs, a failed receive is logged and the next round tries again.
        if (m_running)
            e("EchoServer: receive failed:", describe_current_exception());
        return;
    }
    if (message.type != ECHO_CMD_TYPE)
        return;
    // "command p1 p2": the second parameter takes the rest of the text.
    const std::string& text = message.payload;
    // "echo a b c" gives the command "echo" and the parameters "a" and "b c". Without a space,
    // find returns npos, substr takes the whole text and the parameter list stays empty.
    std::string command = text.substr(0, text.find(' '));
    std::vector<std::string> params;
    if (auto first = text.find(' '); first != std::string::npos) {
        std::string rest = text.substr(first + 1);
        auto second = rest.find(' ');
        params.push_back(rest.substr(0, second));
        if (second != std::string::npos)
            params.push_back(rest.substr(second + 1));
    }
    Handler* handler = nullptr;
    try {
        handler = find_handler(command);
        if (!handler)
            throw LookupError("unknown echo server command: " + command);
        // The send is inside the try as well, so a failing reply pipe is logged like a failing
        // handler and the loop goes on.
        m_out->send(ECHO_CMD_TYPE, (*handler)(params));
    } catch (const std::exception& ex) {
        std::string joined;
        for (const auto& p : params)
            joined += (joined.empty() ? "" : " ") + p;
        // For an unknown command the name is left blank here, as the exception text below already
        // holds it.
        e("EchoServer handler:", handler ? command : std::string(), joined);
        e(describe_exception(ex));
        e(ex.what());
    }
}

void EchoServer::run() {
    while (m_running)
        serve_one();
}

// ---------------------------------------------------------------- probe

bool echo_srv_is_running(const std::optional<std::string>& identifier, double timeout) {
    // Any failure, such as a pipe that cannot be opened or a send that breaks, counts as "not
    // running".
    try {
        auto in = platform::open_named_pipe(echo_pipe_in(identifier), false);
        auto out = platform::open_named_pipe(echo_pipe_out(identifier), false);
        // The generator is shared by all calls in the process and is not thread-safe by itself,
        // hence the mutex.
        static std::mutex random_mutex;
        static std::mt19937 random(std::random_device{}());
        std::string token;
        {
            std::lock_guard lock(random_mutex);
            // The token ties a reply to this probe: for "rnd4711" the request is "echo rnd4711",
            // and only a payload of exactly "rnd4711" counts.
            token = "rnd" + std::to_string(std::uniform_int_distribution<int>(0, 99999)(random));
        }
        in->send(ECHO_CMD_TYPE, "echo " + token);

        // The timer closes both pipes, which ends a receive that still waits.
        std::mutex m;
        std::condition_variable cv;
        bool finished = false;
        std::thread timer = start_thread("echo_probe_timer", [&] {
            std::unique_lock lock(m);
            // wait_for gives false only when the time is up and finished is still unset. Closing
            // the pipes then makes the receive below throw, which leaves answered false.
            if (!cv.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return finished; })) {
                in->close();
                out->close();
            }
        });
        bool answered = false;
        try {
            // Replies to earlier, abandoned probes may still wait in the pipe: skip them.
            for (;;) {
                auto reply = out->recv();
                if (reply.type == ECHO_CMD_TYPE && reply.payload == token) {
                    answered = true;
                    break;
                }
            }
        } catch (...) {
        }
        {
            // Set under the mutex, so that the change cannot fall between the timer's test and its
            // sleep and be missed.
            std::lock_guard lock(m);
            finished = true;
        }
        cv.notify_all();
        // The timer's lambda refers to locals of this function, so it must end before they go out
        // of scope.
        timer.join();
        return answered;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------- the mark

namespace {

// Guards both holders below. The exit handlers run on whichever thread ends the process, so they
// take it too.
std::mutex g_mark_mutex;
std::unique_ptr<platform::NamedSemaphore> g_held_semaphore;
std::unique_ptr<EchoServer> g_echo_srv;

SemaphoreOpener system_semaphores() {
    return [](const std::string& name, bool create, unsigned initial, unsigned max, bool may_release) {
        return platform::open_named_semaphore(name, create, initial, max, may_release);
    };
}

bool is_windows() {
    return platform::current_os() == platform::Os::Windows;
}
bool is_posix() {
    return platform::current_os() != platform::Os::Windows;
}

} // namespace

// Returns false only after taking the count, which then stays taken until the exit handler puts it
// back. An empty result, a false one and an exception from get() all count as "another process
// holds it".
bool already_running_with_semaphore(const std::string& identifier, const SemaphoreOpener& open) {
    std::unique_ptr<platform::NamedSemaphore> sem;
    try {
        // When the creating call throws, the semaphore is opened as an existing one. An exception
        // from that second call goes to the caller.
        sem = open(identifier, true, 1, 1, false);
    } catch (const std::exception&) {
        sem = open(identifier, false, 1, 1, false);
    }
    bool got = false;
    try {
        got = sem->get(1.0).value_or(false);
    } catch (const std::exception&) {
        got = false;
    }
    if (!got) {
        sem->close();
        return true;
    }
    std::lock_guard lock(g_mark_mutex);
    g_held_semaphore = std::move(sem);
    // Registering while g_mark_mutex is held cannot deadlock with the handler: run_exit_handlers
    // releases its own lock before it runs the actions.
    register_exit_handler("single-instance mark", [] {
        std::lock_guard lock(g_mark_mutex);
        if (g_held_semaphore)
            g_held_semaphore->put();
    });
    return false;
}

// Being able to open the name is the whole test. The count is not touched, and the handle is
// dropped at once.
bool check_sem_with_semaphore(const std::string& identifier, const SemaphoreOpener& open) {
    try {
        open(identifier, false, 1, 1, false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void del_sem_with_semaphore(const std::string& identifier, const SemaphoreOpener& open) {
    try {
        // This is the one opening that asks for the right to release, since put() follows.
        auto sem = open(identifier, false, 1, 1, true);
        sem->put();
    } catch (const std::exception& ex) {
        e("del_sem:", ex.what());
    }
}

bool already_running(const std::string& identifier) {
    if (is_windows())
        return already_running_with_semaphore(identifier, system_semaphores());
    install_sig_handlers();
    // The probe and the server start are one step for every process: two starts at once would
    // both find no answer and both start a server.
    std::unique_ptr<platform::NamedFileLock> start_lock;
    try {
        // The lock lives until the function returns and so covers both the probe and the server
        // start. Failing to get it is only logged: a missing lock should not keep the program from
        // starting.
        start_lock = platform::lock_named_file(mark_lock_name(identifier), kMarkLockTimeout);
        if (!start_lock)
            w("single instance: the start lock of", identifier, "stayed taken; going on without it");
    } catch (const std::exception& ex) {
        w("single instance: no start lock:", ex.what());
    }
    if (echo_srv_is_running(identifier))
        return true;
    auto server = std::make_unique<EchoServer>(identifier);
    server->start();
    {
        std::lock_guard lock(g_mark_mutex);
        g_echo_srv = std::move(server);
    }
    // The server is moved out under the mutex but stopped after its release, so the long wait
    // blocks nobody else. If del_sem took the server earlier, the pointer is empty and nothing
    // happens.
    register_exit_handler("echo server", [] {
        std::unique_ptr<EchoServer> srv;
        {
            std::lock_guard lock(g_mark_mutex);
            srv = std::move(g_echo_srv);
        }
        if (srv) {
            srv->stop();
            srv->wait(std::chrono::seconds(200));
        }
    });
    return false;
}

bool check_sem(const std::string& identifier) {
    if (is_windows())
        return check_sem_with_semaphore(identifier, system_semaphores());
    install_sig_handlers();
    return echo_srv_is_running(identifier);
}

void del_sem(const std::string& identifier) {
    if (is_windows())
        return del_sem_with_semaphore(identifier, system_semaphores());
    if (platform::current_os() != platform::Os::MacOS)
        return; // the echo server stays until exit here
    // Taking the server out of the global leaves nothing for the exit handler, and a second call
    // ends in the error below.
    std::unique_ptr<EchoServer> srv;
    {
        std::lock_guard lock(g_mark_mutex);
        srv = std::move(g_echo_srv);
    }
    if (!srv) {
        e("del_sem: no echo server is running for", identifier);
        return;
    }
    srv->stop();
    srv->wait(std::chrono::seconds(1));
}

void del_mark(const std::string& identifier) {
    del_sem(identifier);
}

void install_sig_handlers() {
    if (!is_posix())
        return;
    static std::once_flag once;
    std::call_once(once, [] {
        // -1 & 0xFF is 255, the form status -1 takes in the eight bits that POSIX keeps of an exit
        // status.
        platform::exit_on_fatal_signals(-1 & 0xFF);
        // Interrupt and quit are taken by the log's signal thread, which runs the exit actions.
        KolvraneLogger::start();
    });
}

} // namespace frame

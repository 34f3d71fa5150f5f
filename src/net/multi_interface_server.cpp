/*
 * Exchanges framed UTF-8 messages with many TCP clients on every interface address, using three
 * threads. The loop in run() polls listeners and clients, collects each client's frames into its
 * input queue and passes on batches holding at most one message per client. The handler thread
 * gives these batches to the registered handlers, whose replies go through the send_to methods
 * into the clients' output queues, and the sender thread writes those out. The client table is
 * shared by all three under m_clients_mutex, which handlers do not hold while they run. When the
 * loop ends, run() itself takes everything down through shutdown().
 */
#include "net/multi_interface_server.h"

#include "frame/log.h"
#include "frame/threads.h"
#include "net/address_book.h"
#include "net/framing.h"
#include "net/service_info.h"

#include <algorithm>
#include <chrono>

namespace net {

namespace {

// Shared by all servers of the process and never reused, so an id still held in a batch after its
// client has left cannot reach a later client.
std::atomic<std::uint64_t> g_next_client_id{1};

// Batches waiting for the handler thread before the loop stops taking messages; clients whose
// input waits are then not read, so a flood backs up into the peer's socket instead of memory.
constexpr std::size_t kMaxPendingBatches = 64;
// Most that is read from one client in a round; a large message takes several rounds, and other
// clients are served in between.
constexpr std::size_t kReadChunk = 64 * 1024;
// Bounds the time one burst of connections can hold the loop. Those left over stay in the
// listener's backlog, which makes it readable again at the next poll.
constexpr int kAcceptsPerRound = 64;

std::string endpoint(const std::string& ip, int port) {
    return ip + ":" + std::to_string(port);
}

} // namespace

// Checks the lead byte, the continuation bytes and then the decoded value, so overlong forms,
// surrogates and values above 0x10ffff are refused too. An empty text is valid.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The text ends inside a character; this also keeps the loop below from reading past the
        // end.
        if (i + len > n)
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (b & 0x3f);
        }
        // Smallest value that needs each length, indexed by len. The bytes c0 80 decode to 0 with
        // len 2, which is below 0x80, so this overlong zero is refused.
        const char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += len;
    }
    return true;
}

// Port 0 takes a port from the port manager and limits the later search to the end of that port's
// range; m_reserved notes that it must be given back. A given port may move up, as far as port +
// MAX_BIND_ATTEMPT - 1. The manager is picked from m_options because the parameter has already
// been moved from.
MultiInterfaceServer::MultiInterfaceServer(std::string name, SocketKind kind, int port, Options options)
    : m_name(std::move(name)), m_kind(kind), m_options(std::move(options)),
      m_ports(m_options.ports ? *m_options.ports : port_range_manager()), m_uuid(new_uuid()) {
    if (kind != SocketKind::Stream)
        throw frame::KolvraneError("MultiInterfaceServer serves stream sockets only");
    if (port == 0) {
        m_port = m_ports.get_unused();
        m_reserved = true;
        m_max_port = m_ports.get_range_from(m_port).second;
    } else {
        m_port = port;
        m_max_port = port + MAX_BIND_ATTEMPT;
    }
}

MultiInterfaceServer::~MultiInterfaceServer() {
    stop();
    join();
    // A started server gives its port back at the end of run(); one that never ran has to do so
    // here.
    if (!m_started)
        release_port();
}

// Handlers are called in the order of registration. One added while the server runs takes part
// from the next batch on.
void MultiInterfaceServer::register_requests_handler(RequestHandler handler) {
    std::lock_guard lock(m_handlers_mutex);
    m_handlers.push_back(std::move(handler));
}

bool MultiInterfaceServer::is_local(const std::string& ip) const {
    try {
        // An address that cannot be judged counts as foreign, so disconnect_non_local_clients()
        // cuts it off.
        return m_options.is_local ? m_options.is_local(ip) : is_local_address(ip);
    } catch (const std::exception&) {
        return false;
    }
}

// Tries the ports from m_port up to, but not including, m_max_port by binding a short-lived probe
// to all IPv4 addresses. When none is free m_port is unchanged, so release_port() still returns
// the one reserved.
void MultiInterfaceServer::choose_port() {
    for (int p = m_port; p < m_max_port; ++p) {
        try {
            Socket probe(AddressFamily::V4, m_kind);
            // With the listeners' own reuse mode: a port whose last connections still wait out
            // their close (TIME_WAIT) is free for them, and only a port in use counts as taken.
            probe.set_reuse(platform::ReuseMode::Listener);
            probe.bind(make_address("0.0.0.0", p));
        } catch (const SocketError&) {
            continue;
        }
        // The search moved on, so the port first reserved goes back. If 9000 was reserved and 9002
        // is free, 9000 is cleared and 9002 marked; release_port() later clears 9002, since it
        // goes by m_port.
        if (m_reserved && p != m_port)
            m_ports.clear_used(m_port);
        m_port = p;
        m_port_found = true;
        m_ports.set_used(p);
        return;
    }
    throw frame::KolvraneError("No usable BIND ports found! The server cannot start!");
}

void MultiInterfaceServer::bind_on_all_interfaces() {
    // The port is chosen once. Later refreshes call listen_on_all() directly, so addresses that
    // appear afterwards are served on the same port.
    if (!m_port_found)
        choose_port();
    listen_on_all();
}

// A failure is logged and returned as none, so one unusable address does not keep the others from
// being served; listen_on_all() tries it again at the next refresh.
std::optional<Socket> MultiInterfaceServer::open_listener(const IpAddressInfo& address) {
    try {
        Socket s(address.family(), m_kind);
        s.set_nodelay(true);
        // accept_clients() accepts until nothing is waiting; on a blocking socket that last call
        // would hang the loop.
        s.set_nonblocking(true);
        s.set_reuse(platform::ReuseMode::Listener);
        try {
            // Wanted but not required: a failure here must not cost the listener.
            s.set_keepalive(true);
        } catch (const SocketError& e) {
            frame::i("WARNING cannot keep alive", e.what());
        }
        // Keeps the IPv6 socket from claiming the port for IPv4 as well, where the IPv4 listeners
        // bind it themselves. It has to be set before the bind.
        if (address.is_v6())
            s.set_v6only(true);
        s.bind(address.get_addrinfo(m_port));
        s.listen(kBacklog);
        return s;
    } catch (const SocketError& e) {
        frame::i("Can't bind @", endpoint(address.ip(), m_port), e.what());
        return std::nullopt;
    }
}

// Brings the listeners in line with the current addresses: those of vanished addresses go, new
// addresses get one. Clients already accepted stay connected either way.
void MultiInterfaceServer::listen_on_all() {
    std::vector<IpAddressInfo> addresses;
    try {
        addresses = m_options.addresses ? m_options.addresses() : get_all_address_info();
    } catch (...) {
        // Without a list the present listeners are kept; an empty list, by contrast, would remove
        // them all.
        frame::e("MultiInterfaceServer: no address list", frame::describe_current_exception());
        return;
    }
    {
        std::lock_guard lock(m_listen_mutex);
        std::erase_if(m_listeners, [&](const auto& entry) {
            return std::find(addresses.begin(), addresses.end(), entry.second.first) == addresses.end();
        });
        for (const IpAddressInfo& address : addresses) {
            // A listener that still fits is left alone, since reopening it would lose the
            // connections waiting in its backlog.
            if (m_listeners.count(address.ip()))
                continue;
            if (auto s = open_listener(address))
                m_listeners.emplace(address.ip(), std::make_pair(address, std::move(*s)));
        }
    }
    // Called after every refresh, changed or not, and with m_listen_mutex released, so the hook
    // can ask for listening_addresses().
    on_interfaces_refreshed();
}

void MultiInterfaceServer::start() {
    // m_started is never cleared, so a second start() does nothing and a stopped server cannot be
    // started again.
    if (m_started.exchange(true))
        return;
    m_running = true;
    m_thread = frame::start_thread(m_name, [this] { run(); });
}

// Only asks for the end and returns at once; the loops see the flag when their current wait is
// over. join() does the waiting.
void MultiInterfaceServer::stop() {
    m_running = false;
    wake_sender();
}

void MultiInterfaceServer::join() {
    // Two threads must not join the same std::thread at once; the second waits here and then finds
    // it no longer joinable.
    std::lock_guard lock(m_join_mutex);
    // A call from the server's own thread, for example out of on_shutdown(), would otherwise wait
    // for itself.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void MultiInterfaceServer::run() {
    // Called directly rather than through start(): set running here. Through start() it is set
    // already, and a stop() that came before this thread ran must stay in force.
    if (!m_started.exchange(true))
        m_running = true;
    try {
        bind_on_all_interfaces();
    } catch (...) {
        frame::e(m_name, "cannot start:", frame::describe_current_exception());
        m_running = false;
        // The handler and sender threads do not exist yet, so only the port has to be given back;
        // shutdown() and its hook are skipped.
        release_port();
        return;
    }
    m_handler_thread = frame::start_thread("MultiInterfaceServer-Processing", [this] { handler_loop(); });
    m_sender_thread = frame::start_thread("Sender", [this] { sender_loop(); });
    using clock = std::chrono::steady_clock;
    const auto refresh_every =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(m_options.refresh_seconds));
    auto next_refresh = clock::now() + refresh_every;
    const int wait_ms = static_cast<int>(kWaitSeconds * 1000);

    while (m_running) {
        // Listening sockets first, then the clients that have room for input.
        std::vector<platform::PollItem> items;
        // Both lists run parallel to items, listeners first: with 2 listeners and 3 clients,
        // client_ids[1] belongs to items[3]. Keys and ids are kept instead of pointers because no
        // lock is held during the poll and the sender may remove a client meanwhile.
        std::vector<std::string> listener_keys;
        std::vector<std::uint64_t> client_ids;
        {
            std::lock_guard lock(m_listen_mutex);
            for (auto& [key, entry] : m_listeners) {
                platform::PollItem item;
                item.handle = entry.second.handle();
                item.want_read = true;
                items.push_back(item);
                listener_keys.push_back(key);
            }
        }
        const bool handlers_busy = m_batches.size() >= kMaxPendingBatches;
        {
            std::lock_guard lock(m_clients_mutex);
            for (auto& [id, client] : m_clients) {
                // A client with a full input queue is left out of the poll. Its data stays in the
                // system's buffers, and this loop notices that it closed only after the queue has
                // room again.
                if (client->input.size() >= kMaxQueuedMessages)
                    continue;
                platform::PollItem item;
                item.handle = client->socket.handle();
                item.want_read = true;
                items.push_back(item);
                client_ids.push_back(id);
            }
        }
        const platform::SocketResult r = platform::socket_poll(items, wait_ms);
        if (r.status == platform::SocketStatus::Failed) {
            // A failing poll may return at once; the pause keeps the loop from spinning on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        if (r.ok() && r.value > 0) {
            {
                std::lock_guard lock(m_listen_mutex);
                for (std::size_t i = 0; i < listener_keys.size(); ++i) {
                    auto it = m_listeners.find(listener_keys[i]);
                    if (it == m_listeners.end())
                        continue;
                    // The dropped listener is opened again by the next listen_on_all() if its
                    // address still exists.
                    if (items[i].error) {
                        frame::i("Listening socket in error:", endpoint(it->first, m_port));
                        m_listeners.erase(it);
                    } else if (items[i].readable) {
                        // This takes m_clients_mutex while m_listen_mutex is held. Code that needs
                        // both must lock them in this order, or two threads can block each other.
                        accept_clients(it->second.second);
                    }
                }
            }
            // remove_client() locks this mutex again on the same thread, so it has to stay a
            // recursive one.
            std::lock_guard lock(m_clients_mutex);
            for (std::size_t k = 0; k < client_ids.size(); ++k) {
                const auto& item = items[listener_keys.size() + k];
                // A client in error is read as well, so that the receive reports the reason it is
                // removed for.
                if (!item.readable && !item.error)
                    continue;
                auto it = m_clients.find(client_ids[k]);
                if (it == m_clients.end())
                    continue;
                try {
                    read_client(*it->second);
                } catch (const FrameError& e) {
                    frame::e(endpoint(it->second->ip, it->second->port), e.what());
                    remove_client(client_ids[k], e.what());
                } catch (const std::exception& e) {
                    remove_client(client_ids[k], e.what());
                }
            }
        }
        if (clock::now() >= next_refresh) {
            listen_on_all();
            next_refresh = clock::now() + refresh_every;
        }
        // Takes one message from each client, so a busy one cannot crowd out the rest: with five
        // messages from A and one from B, the first batch holds A's first and B's, the next A's
        // second. While the handlers are behind, messages stay in the input queues.
        if (!handlers_busy) {
            Batch batch;
            std::lock_guard lock(m_clients_mutex);
            for (auto& [id, client] : m_clients) {
                if (client->input.empty())
                    continue;
                // The batch carries copies of id, address and port, because the client may be gone
                // by the time a handler sees its message.
                batch.emplace_back(ClientRef{id, client->ip, client->port}, std::move(client->input.front()));
                client->input.pop_front();
            }
            if (!batch.empty())
                m_batches.put(std::move(batch));
        }
    }
    shutdown();
}

void MultiInterfaceServer::accept_clients(Socket& listener) {
    for (int n = 0; n < kAcceptsPerRound; ++n) {
        std::optional<std::pair<Socket, SocketAddress>> accepted;
        try {
            accepted = listener.accept();
        } catch (const SocketError& e) {
            // Given up for this round only; the listener stays open and is polled again.
            frame::d(m_name, "accept failed:", e.what());
            return;
        }
        if (!accepted)
            return;
        auto client = std::make_unique<Client>();
        client->socket = std::move(accepted->first);
        client->ip = platform::format_ip(accepted->second);
        client->port = accepted->second.port;
        try {
            client->socket.set_nonblocking(true);
            client->socket.set_nodelay(true);
        } catch (const SocketError& e) {
            frame::w("Client socket setup failed:", e.what());
            // The client never entered the table, so it ends here with its unique_ptr; the next
            // waiting connection is still accepted.
            continue;
        }
        client->id = g_next_client_id++;
        frame::i(endpoint(client->ip, client->port), "connected");
        // The client is fully set up before it enters the table, because from then on other
        // threads may use it.
        std::lock_guard lock(m_clients_mutex);
        m_clients.emplace(client->id, std::move(client));
    }
}

// Makes one receive and advances the frame in hand; expected is the number of bytes its current
// part still lacks. For a payload of 10 bytes the length field reads 14, so expected goes from 4
// to 10 and, once those have come, back to 4. Failures are thrown, and run() removes the client.
// Call it under m_clients_mutex.
void MultiInterfaceServer::read_client(Client& client) {
    char buffer[kReadChunk];
    // Asking for no more than expected leaves the next frame's bytes in the socket, so collected
    // never holds parts of two frames.
    const auto n = client.socket.try_receive(buffer, std::min(client.expected, kReadChunk));
    if (!n)
        return; // would block: not an error
    if (*n == 0)
        throw SocketError("Client shutdown");
    client.collected.append(buffer, *n);
    client.expected -= *n;
    if (client.expected > 0)
        return;
    if (client.state == READ_LENGTH) {
        const std::int64_t length =
            decode_frame_length(reinterpret_cast<const unsigned char*>(client.collected.data()));
        check_frame_length(length);
        client.collected.clear();
        // Beyond this point at least one payload byte is due. An expected of 0 would make the next
        // receive return 0, which reads as a close.
        if (length == kMinFrameSize)
            throw SocketError("Client shutdown"); // an empty frame ends the connection
        client.state = READ_MSG;
        client.expected = static_cast<std::size_t>(length - 4);
        return;
    }
    std::string payload = std::move(client.collected);
    client.collected.clear();
    // Reset before the text is checked, so a refused message leaves the stream in step and the
    // connection goes on.
    client.state = READ_LENGTH;
    client.expected = 4;
    if (!is_valid_utf8(payload)) {
        frame::e(endpoint(client.ip, client.port), "sent a message that is not UTF-8; dropped");
        return;
    }
    client.input.push_back(std::move(payload));
}

// Does nothing for an unknown id, so removing a client twice is harmless. The Client is destroyed
// on return: references to it and iterators at its entry are invalid afterwards, which is why
// callers that walk the table collect ids first.
void MultiInterfaceServer::remove_client(std::uint64_t id, const std::string& why) {
    std::lock_guard lock(m_clients_mutex);
    auto it = m_clients.find(id);
    if (it == m_clients.end())
        return;
    // Taken out of the table before the socket is closed, so the entry is gone even if closing
    // throws.
    std::unique_ptr<Client> client = std::move(it->second);
    m_clients.erase(it);
    frame::i(endpoint(client->ip, client->port), "left.", why);
    try {
        client->socket.shutdown();
        client->socket.close();
    } catch (const std::exception& e) {
        frame::w("Removing client", e.what());
    }
}

// Call it under m_clients_mutex, and do not use the client afterwards: one whose queue grows too
// long is removed here. A message over the frame limit is only logged, and the caller is not told.
void MultiInterfaceServer::queue_message(Client& client, const std::string& message) {
    if (static_cast<std::int64_t>(message.size()) + 4 > kMaxFrameSize) {
        frame::e(m_name, "message of", message.size(), "bytes exceeds the frame limit; not sent to",
                 endpoint(client.ip, client.port));
        return;
    }
    client.output.push_back(message);
    if (client.output.size() > kMaxQueuedMessages)
        remove_client(client.id,
                      "too slow: more than " + std::to_string(kMaxQueuedMessages) + " messages waiting");
}

void MultiInterfaceServer::send_to_all(const std::string& message) {
    {
        std::lock_guard lock(m_clients_mutex);
        std::vector<std::uint64_t> ids;
        for (auto& [id, client] : m_clients)
            ids.push_back(id);
        // Queueing may remove a client and so erase its entry, which would break a loop running
        // over m_clients itself.
        for (std::uint64_t id : ids)
            if (auto it = m_clients.find(id); it != m_clients.end())
                queue_message(*it->second, message);
    }
    wake_sender();
}

// Client ids start at 1, so an except of 0, or the id of a client that has left, leaves nobody
// out.
void MultiInterfaceServer::send_to_all_but(const std::string& message, std::uint64_t except) {
    {
        std::lock_guard lock(m_clients_mutex);
        std::vector<std::uint64_t> ids;
        for (auto& [id, client] : m_clients)
            if (id != except)
                ids.push_back(id);
        for (std::uint64_t id : ids)
            if (auto it = m_clients.find(id); it != m_clients.end())
                queue_message(*it->second, message);
    }
    wake_sender();
}

// Unlike the broadcasts this throws for a client that has left, which can happen at any time
// between a request and its answer. Inside a handler, handler_loop() catches and logs it.
void MultiInterfaceServer::send_to(std::uint64_t client, const std::string& message) {
    {
        std::lock_guard lock(m_clients_mutex);
        auto it = m_clients.find(client);
        if (it == m_clients.end())
            throw frame::LookupError("send_to: unknown client " + std::to_string(client));
        queue_message(*it->second, message);
    }
    wake_sender();
}

void MultiInterfaceServer::disconnect_non_local_clients() {
    std::lock_guard lock(m_clients_mutex);
    std::vector<std::uint64_t> remote;
    // is_local() may run the function given in the options while the client table is locked, so
    // that function must not wait for a thread that needs the table.
    for (auto& [id, client] : m_clients)
        if (!is_local(client->ip))
            remote.push_back(id);
    for (std::uint64_t id : remote)
        remove_client(id, "remote connections are not accepted");
}

void MultiInterfaceServer::disconnect_client(std::uint64_t client, const std::string& why) {
    std::lock_guard lock(m_clients_mutex);
    remove_client(client, why);
}

std::size_t MultiInterfaceServer::get_number_of_clients() const {
    std::lock_guard lock(m_clients_mutex);
    return m_clients.size();
}

std::vector<ClientRef> MultiInterfaceServer::clients() const {
    std::lock_guard lock(m_clients_mutex);
    std::vector<ClientRef> out;
    for (const auto& [id, client] : m_clients)
        out.push_back({id, client->ip, client->port});
    return out;
}

bool MultiInterfaceServer::serves_client_ip(const std::string& ip) const {
    std::lock_guard lock(m_listen_mutex);
    // Compares addresses rather than map keys, so another spelling matches too: 0:0:0:0:0:0:0:1
    // finds the listener of ::1.
    for (const auto& [key, entry] : m_listeners)
        if (entry.first == ip)
            return true;
    return false;
}

std::vector<std::string> MultiInterfaceServer::listening_addresses() const {
    std::lock_guard lock(m_listen_mutex);
    std::vector<std::string> out;
    for (const auto& [key, entry] : m_listeners)
        out.push_back(key);
    return out;
}

void MultiInterfaceServer::wake_sender() {
    {
        std::lock_guard lock(m_wake_mutex);
        // The flag keeps a wake-up that comes after the sender has looked at the queues but before
        // it waits; a bare notify would be lost there.
        m_wake_flag = true;
    }
    m_wake.notify_one();
}

void MultiInterfaceServer::handler_loop() {
    while (m_running) {
        // The wait is limited so that a cleared m_running is noticed even when no batch comes.
        auto batch = m_batches.get(true, kWaitSeconds);
        if (!batch)
            continue;
        std::vector<RequestHandler> handlers;
        {
            std::lock_guard lock(m_handlers_mutex);
            // Copied so that no lock is held while handlers run, and a handler may itself register
            // another.
            handlers = m_handlers;
        }
        // Each handler gets the whole batch before the next one starts: messages A and B with
        // handlers h1 and h2 run as h1(A), h1(B), h2(A), h2(B).
        for (const RequestHandler& handler : handlers) {
            for (const auto& [client, message] : *batch) {
                // Leaves only the inner loop, but the remaining handlers stop at the same test, so
                // no further message is handled after stop().
                if (!m_running)
                    break;
                try {
                    handler(*this, client, message);
                } catch (...) {
                    // A failure costs only this message for this handler; the rest of the batch
                    // goes on. The text is cut to 200 bytes to keep the log short.
                    frame::e("Parameters", endpoint(client.ip, client.port), message.substr(0, 200));
                    frame::e("Handler failed", frame::describe_current_exception());
                }
            }
        }
    }
}

// Each round gives every client with data one send, so a large frame to one does not hold up the
// others. Ids are collected first and the table is locked anew for each client, which leaves room
// for the other threads in between.
void MultiInterfaceServer::sender_loop() {
    while (m_running) {
        std::vector<std::uint64_t> pending;
        {
            std::lock_guard lock(m_clients_mutex);
            for (auto& [id, client] : m_clients)
                if (!client->output.empty() || client->frame_sent < client->frame.size())
                    pending.push_back(id);
        }
        {
            std::unique_lock lock(m_wake_mutex);
            if (pending.empty()) {
                m_wake.wait_for(lock, std::chrono::duration<double>(kWaitSeconds),
                                [this] { return m_wake_flag; });
                m_wake_flag = false;
                continue;
            }
            // Clearing the flag loses nothing, since the queues are looked at again before the
            // next wait.
            m_wake_flag = false;
        }
        bool progress = false;
        std::vector<platform::PollItem> blocked;
        for (std::uint64_t id : pending) {
            std::lock_guard lock(m_clients_mutex);
            auto it = m_clients.find(id);
            if (it == m_clients.end())
                continue;
            Client& client = *it->second;
            try {
                if (client.output.size() > kMaxQueuedMessages) {
                    remove_client(id, "too slow: more than " + std::to_string(kMaxQueuedMessages) +
                                          " messages waiting");
                    continue;
                }
                // The next message is framed only when the previous frame is completely out;
                // otherwise bytes of two frames would mix on the wire.
                if (client.frame_sent >= client.frame.size()) {
                    if (client.output.empty())
                        continue;
                    client.frame = encode_frame(client.output.front());
                    client.frame_sent = 0;
                    client.output.pop_front();
                }
                const auto n = client.socket.try_send(client.frame.data() + client.frame_sent,
                                                      client.frame.size() - client.frame_sent);
                if (!n || *n == 0) {
                    platform::PollItem item;
                    item.handle = client.socket.handle();
                    item.want_write = true;
                    blocked.push_back(item);
                    continue;
                }
                progress = true;
                // A send may take only part: if 60 of 100 bytes go, the next round sends the
                // remaining 40 from offset 60.
                client.frame_sent += *n;
                if (client.frame_sent >= client.frame.size()) {
                    client.frame.clear();
                    client.frame_sent = 0;
                }
            } catch (const SocketError& e) {
                // The socket is unusable, so the client goes; the reference client is invalid from
                // here on. Other exceptions are only logged and leave it connected.
                remove_client(id, e.what());
            } catch (const std::exception& e) {
                frame::e("SENDING exception:", frame::describe_exception(e));
            }
        }
        // Every client with data is full: wait briefly for room rather than spin.
        if (!progress && !blocked.empty())
            platform::socket_poll(blocked, 10);
    }
}

void MultiInterfaceServer::release_port() {
    // The destructor, a failed start and shutdown() can each come here. Clearing twice could free
    // a port that another server has taken in the meantime.
    if (m_port_released.exchange(true))
        return;
    // A given port that was never found usable was not marked as used, so there is nothing to
    // clear.
    if (m_reserved || m_port_found)
        m_ports.clear_used(m_port);
}

// Runs on the server thread after m_running has gone false; the joins below would not end
// otherwise. The listeners go first so that no new client arrives, and the handler thread ends
// before the clients are removed, so a handler still at work can look up its client.
void MultiInterfaceServer::shutdown() {
    release_port();
    {
        std::lock_guard lock(m_listen_mutex);
        m_listeners.clear();
    }
    if (m_handler_thread.joinable())
        m_handler_thread.join();
    {
        std::lock_guard lock(m_clients_mutex);
        std::vector<std::uint64_t> ids;
        for (auto& [id, client] : m_clients)
            ids.push_back(id);
        for (std::uint64_t id : ids)
            remove_client(id, "server stopped");
    }
    // Cuts short a wait of the sender, so that the join below need not sit it out.
    wake_sender();
    if (m_sender_thread.joinable())
        m_sender_thread.join();
    // Both helper threads have ended when the hook runs. An exception leaving it would escape the
    // thread's function and could end the process.
    try {
        on_shutdown();
    } catch (...) {
        frame::e(m_name, "shutdown:", frame::describe_current_exception());
    }
}

} // namespace net

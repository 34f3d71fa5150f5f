#include "net/beacon_browser.h"

#include "frame/log.h"
#include "frame/threads.h"
#include "net/address_book.h"
#include "platform/os.h"
#include "toolkit/download.h"
#include "toolkit/singleton.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace net {

namespace {

double steady_seconds() {
    // The steady clock is not affected by changes to the system time, so differences between two
    // values are real ages in seconds.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Datagrams read from one socket before the loop looks at the others and at expiry.
constexpr int kDatagramsPerRound = 64;
// Receive buffer asked for per socket (the system may grant less).
constexpr int kReceiveBufferBytes = 1024 * 1024;
// Malformed datagrams logged per second; the rest are counted.
constexpr int kBadDatagramLogsPerSecond = 10;

// The download hook is installed once and reaches the browser that follows downloads now.
std::mutex g_hook_mutex;
// Guarded by g_hook_mutex. While it is null, download reports are dropped.
BeaconBrowser* g_hook_target = nullptr;

} // namespace

BeaconBrowser& BeaconBrowser::instance() {
    static std::once_flag hooked;
    BeaconBrowser& browser = toolkit::singleton<BeaconBrowser>();
    // Done once only, so that a later instance() call does not take the hook back from another
    // browser that has followed downloads since.
    std::call_once(hooked, [&browser] { browser.follow_download_activity(); });
    return browser;
}

// The clock is read from m_options because the parameter has already been moved from. Without one
// in the options, steady_seconds is used.
BeaconBrowser::BeaconBrowser(Options options)
    : m_options(std::move(options)), m_clock(m_options.clock ? m_options.clock : steady_seconds) {}

BeaconBrowser::~BeaconBrowser() {
    {
        // Hands the hook back to the process browser, if another browser had taken it over.
        std::lock_guard lock(g_hook_mutex);
        // The hook calls its target with this mutex held, so taking it here also waits for a call
        // in progress. If this is the process browser itself, the target becomes null.
        if (g_hook_target == this) {
            BeaconBrowser* process_browser = toolkit::existing_singleton<BeaconBrowser>();
            g_hook_target = process_browser != this ? process_browser : nullptr;
        }
    }
    stop();
    // m_notifier is assigned by the thread that stop() has just joined, so it is examined only
    // afterwards.
    if (m_notifier.joinable())
        m_notifier.join();
}

void BeaconBrowser::start() {
    // stop() leaves m_started set, so a browser that was stopped does not start again.
    if (m_started.exchange(true))
        return;
    m_running = true;
    m_thread = frame::start_thread("BeaconBrowser", [this] { run(); });
}

void BeaconBrowser::stop() {
    m_running = false;
    // Lets two threads call stop() at once: the second waits, then finds the thread no longer
    // joinable.
    std::lock_guard lock(m_stop_mutex);
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void BeaconBrowser::follow_download_activity() {
    static std::once_flag installed;
    // The installed function captures nothing and looks up the target on each call, so a later
    // call here only has to change the pointer.
    std::call_once(installed, [] {
        toolkit::set_download_activity_hook([](bool active) {
            std::lock_guard lock(g_hook_mutex);
            if (g_hook_target)
                g_hook_target->on_download_activity(active);
        });
    });
    std::lock_guard lock(g_hook_mutex);
    g_hook_target = this;
}

void BeaconBrowser::on_download_activity(bool active) {
    std::lock_guard lock(m_download_mutex);
    if (active) {
        // Only the first report of a download saves the timeout. After true, true, false the value
        // from before the first true returns; saving twice would keep the download timeout
        // instead.
        if (!m_saved_timeout)
            m_saved_timeout = heartbeat_timeout();
        set_heartbeat_timeout(kDownloadHeartbeatTimeout);
    } else if (m_saved_timeout) {
        set_heartbeat_timeout(*m_saved_timeout);
        m_saved_timeout.reset();
    }
}

void BeaconBrowser::register_service_handler(const std::string& service_type,
                                             BeaconServiceListener* handler) {
    std::vector<ServiceInfo> replay;
    {
        // The handler's number and the replay list are taken in one locked step. If m_sequence is
        // 7 here, the replay covers the state up to event 7 and the notifier delivers from event 8
        // on.
        std::lock_guard lock(m_mutex);
        auto& list = m_handlers[service_type];
        const bool known = std::any_of(list.begin(), list.end(),
                                       [handler](const HandlerEntry& e) { return e.handler == handler; });
        if (!known)
            list.push_back({handler, m_sequence});
        for (const auto& [service, seen] : m_found)
            if (service.type == service_type)
                replay.push_back(service);
    }
    // Runs on the caller's thread without the lock, so the handler may call the browser back. A
    // handler registered again for the same type gets the replay again but no second entry.
    for (const ServiceInfo& service : replay) {
        try {
            handler->add_service(service);
        } catch (...) {
            frame::e("While notifying about Beacon services", frame::describe_current_exception());
        }
    }
}

void BeaconBrowser::unregister_service_handler(BeaconServiceListener* handler) {
    bool found = false;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [type, list] : m_handlers) {
            const auto before = list.size();
            std::erase_if(list, [handler](const HandlerEntry& e) { return e.handler == handler; });
            ++m_table_generation;
            found = found || list.size() != before;
        }
    }
    if (!found)
        frame::e("beacon: handler or service type not registered");
    std::unique_lock lock(m_delivery_mutex);
    if (std::this_thread::get_id() != m_notifier_id)
        m_delivery_done.wait(lock, [&] { return m_delivering != handler; });
}

std::vector<ServiceInfo> BeaconBrowser::found_services(const std::optional<std::string>& service_type) const {
    std::vector<ServiceInfo> out;
    std::lock_guard lock(m_mutex);
    for (const auto& [service, seen] : m_found)
        if (!service_type || service.type == *service_type)
            out.push_back(service);
    return out;
}

std::vector<std::string> BeaconBrowser::listening_addresses() const {
    // m_sockets is worked on by the receiving thread without a lock; this list is the copy that
    // other threads may read.
    std::lock_guard lock(m_socket_list_mutex);
    return m_socket_addresses;
}

std::optional<Socket> BeaconBrowser::open_socket(const IpAddressInfo& address) {
    try {
        Socket s(address.family(), SocketKind::Datagram);
        // The IPv4 sockets of all addresses bind the same wildcard address and port, which needs
        // shared reuse. The interface is chosen when joining the group.
        s.set_reuse(platform::ReuseMode::Shared);
        if (!address.is_v6()) {
            s.bind(make_address("0.0.0.0", m_options.port));
            s.restrict_to_own_groups();
            s.join_group_v4(make_address(kBeaconGroupV4, 0), address.get_addrinfo(0));
        } else {
            // Keeps the IPv6 socket off IPv4 traffic, so it does not collide with the IPv4 sockets
            // on the same port.
            s.set_v6only(true);
            s.bind(platform::multicast_receiver_binds_interface_address()
                       ? address.get_addrinfo(m_options.port)
                       : make_address("::", m_options.port));
            s.restrict_to_own_groups();
            s.join_group_v6(make_address(kBeaconGroupV6, 0), address.ifindex().value_or(0));
        }
        try {
            // Announcers send their services in bursts; a small buffer drops the tail of a burst.
            s.set_receive_buffer(kReceiveBufferBytes);
        } catch (const SocketError&) {
            // the system's limit stays; a refresh every 0.333 s still gets through
        }
        // run() reads until nothing is left; a blocking socket would hang the loop at that point.
        s.set_nonblocking(true);
        // Forgets the last reason, so the same failure is logged again if it returns after a
        // success.
        m_open_failures.erase(address.ip());
        return s;
    } catch (const SocketError& e) {
        // Logged once per address and reason; the refresh retries every second.
        auto& last = m_open_failures[address.ip()];
        if (last != e.what() && platform::current_os() != platform::Os::MacOS)
            frame::e("Opening socket", address.ip(), e.what());
        last = e.what();
        return std::nullopt;
    }
}

void BeaconBrowser::refresh_sockets() {
    std::vector<IpAddressInfo> addresses;
    try {
        addresses = m_options.addresses ? m_options.addresses() : get_all_address_info();
    } catch (...) {
        // If the addresses cannot be listed, the present sockets stay open.
        frame::e("Exception in BeaconBrowser", frame::describe_current_exception());
        return;
    }
    std::erase_if(m_sockets, [&](const AddressSocket& s) {
        return std::find(addresses.begin(), addresses.end(), s.address) == addresses.end();
    });
    // An address that already has a socket keeps it, along with any datagrams waiting there. One
    // that failed to open is tried again at the next refresh.
    for (const IpAddressInfo& address : addresses) {
        const bool open = std::any_of(m_sockets.begin(), m_sockets.end(),
                                      [&](const AddressSocket& s) { return s.address == address; });
        if (open)
            continue;
        if (auto socket = open_socket(address))
            m_sockets.push_back({address, std::move(*socket)});
    }
    std::lock_guard lock(m_socket_list_mutex);
    m_socket_addresses.clear();
    for (const auto& s : m_sockets)
        m_socket_addresses.push_back(s.address.ip());
}

void BeaconBrowser::run() {
    try {
        refresh_sockets();
    } catch (...) {
        frame::e("Exception in BeaconBrowser", frame::describe_current_exception());
    }
    m_last_refresh = now();
    m_notifier = frame::start_thread("BeaconBrowserNotifier", [this] { notifier_loop(); });
    std::vector<char> buffer(kMaxDatagramSize + 1);
    const int wait_ms = static_cast<int>(kWaitSeconds * 1000);
    while (m_running) {
        try {
            std::vector<platform::PollItem> items(m_sockets.size());
            for (std::size_t i = 0; i < m_sockets.size(); ++i) {
                items[i].handle = m_sockets[i].socket.handle();
                items[i].want_read = true;
            }
            const platform::SocketResult r = platform::socket_poll(items, wait_ms);
            if (r.status == platform::SocketStatus::Failed)
                std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            std::vector<std::size_t> broken;
            for (std::size_t i = 0; r.ok() && i < items.size(); ++i) {
                if (items[i].error) {
                    broken.push_back(i);
                    continue;
                }
                if (!items[i].readable)
                    continue;
                try {
                    for (int n = 0; n < kDatagramsPerRound; ++n) {
                        auto d = m_sockets[i].socket.receive_from(buffer.data(), buffer.size());
                        if (!d)
                            break;
                        // Stamped when read: a datagram that arrives while a round runs gets its own time.
                        handle_datagram(buffer.data(), d->size, d->truncated, now(),
                                        platform::format_ip(d->from));
                    }
                } catch (const SocketError& e) {
                    frame::d("BeaconBrowser: socket of", m_sockets[i].address.ip(), "failed:", e.what());
                    broken.push_back(i);
                }
            }
            for (auto it = broken.rbegin(); it != broken.rend(); ++it)
                m_sockets.erase(m_sockets.begin() + static_cast<std::ptrdiff_t>(*it));
            // Expiry is looked for at most every wait (on the expiry clock, or on the steady one
            // when an injected clock stands still), not after every receive round: with many
            // services the rounds come far more often and each walked the whole table.
            const double t = now();
            const double steady = steady_seconds();
            if (t - m_last_expiry >= kWaitSeconds || t < m_last_expiry ||
                steady - m_last_expiry_steady >= kWaitSeconds) {
                m_last_expiry = t;
                m_last_expiry_steady = steady;
                expire(t);
                std::lock_guard lock(m_mutex);
                std::erase_if(m_removed,
                              [t](const auto& entry) { return t - entry.second > kRemovedBlockSeconds; });
            }
            if (now() - m_last_refresh > kRefreshSeconds) {
                refresh_sockets();
                m_last_refresh = now();
            }
        } catch (...) {
            frame::e("Exception in BeaconBrowser", frame::describe_current_exception());
        }
    }
    m_sockets.clear();
    {
        std::lock_guard lock(m_socket_list_mutex);
        m_socket_addresses.clear();
    }
    std::unique_lock lock(m_notifier_end_mutex);
    m_notifier_end.wait_for(lock, std::chrono::milliseconds(500), [this] { return m_notifier_ended; });
}

void BeaconBrowser::log_bad_datagram(const std::string& what, double t) {
    // Of 25 bad datagrams within one second, 10 are logged and 15 counted. The count is logged
    // when the first bad one after that second arrives.
    if (t - m_log_window >= 1.0) {
        if (m_suppressed_logs > 0)
            frame::e("Exception in BeaconBrowser", m_suppressed_logs, "more malformed datagrams not logged");
        m_log_window = t;
        m_logged_in_window = 0;
        m_suppressed_logs = 0;
    }
    if (m_logged_in_window++ < kBadDatagramLogsPerSecond)
        frame::e("Exception in BeaconBrowser", what);
    else
        ++m_suppressed_logs;
}

void BeaconBrowser::handle_datagram(const char* data, std::size_t size, bool truncated, double t,
                                    const std::string& sender) {
    if (truncated || size > kMaxDatagramSize) {
        log_bad_datagram("datagram larger than " + std::to_string(kMaxDatagramSize) + " bytes", t);
        return;
    }
    m_datagram_key.assign(sender);
    m_datagram_key += '\n';
    m_datagram_key.append(data, size);
    {
        std::lock_guard lock(m_mutex);
        if (auto known = m_known_datagrams.find(m_datagram_key); known != m_known_datagrams.end()) {
            KnownDatagram& entry = known->second;
            bool current = entry.generation == m_table_generation;
            if (!current) {
                auto handlers = m_handlers.find(entry.service.type);
                auto found = m_found.find(entry.service);
                current = handlers != m_handlers.end() && !handlers->second.empty() && found != m_found.end();
                if (current) {
                    entry.heard = &found->second;
                    entry.generation = m_table_generation;
                }
            }
            if (current) {
                entry.heard->seen = t;
                return;
            }
            m_known_datagrams.erase(known);
        }
    }
    ServiceInfo service;
    try {
        service = ServiceInfo::from_datagram(std::string_view(data, size));
    } catch (const ServiceInfoError& e) {
        log_bad_datagram(e.what(), t);
        return;
    }
    std::lock_guard lock(m_mutex);
    auto handlers = m_handlers.find(service.type);
    if (handlers == m_handlers.end() || handlers->second.empty())
        return;
    const auto remember = [&](Heard& heard) {
        if (m_known_datagrams.size() >= 2 * m_options.max_services)
            m_known_datagrams.clear();
        m_known_datagrams.insert_or_assign(m_datagram_key,
                                           KnownDatagram{service, &heard, m_table_generation});
    };
    if (auto found = m_found.find(service); found != m_found.end()) {
        found->second.seen = t; // the first-heard properties stay
        // Only the sender that first announced it: another's bytes would skip its own count.
        if (found->second.sender == sender)
            remember(found->second);
        return;
    }
    if (auto removed = m_removed.find(service); removed != m_removed.end()) {
        if (t - removed->second <= kRemovedBlockSeconds)
            return;
        m_removed.erase(removed);
    }
    // The announced address may differ from the sender's: a host with several addresses on an
    // interface announces each, from whichever source address the system picks. Such services
    // are kept, but they count against their sender's share, whatever they announce.
    const auto counted = m_per_sender.find(sender);
    if (counted != m_per_sender.end() && counted->second >= m_options.max_services_per_sender) {
        if (!std::exchange(m_sender_full_logged[sender], true))
            frame::e("BeaconBrowser: more than", m_options.max_services_per_sender, "services announced by",
                     sender + "; new ones from it are ignored");
        return;
    }
    if (m_found.size() >= m_options.max_services) {
        if (!m_table_full_logged)
            frame::e("BeaconBrowser: more than", m_options.max_services,
                     "services announced; new ones are ignored");
        m_table_full_logged = true;
        return;
    }
    bool accepted = false;
    try {
        accepted = local_filter_accepts(service);
    } catch (const std::exception& e) {
        log_bad_datagram(e.what(), t);
        return;
    }
    if (!accepted)
        return;
    auto added = m_found.emplace(service, Heard{t, sender}).first;
    ++m_per_sender[sender];
    remember(added->second);
    queue_event(EventKind::Added, service);
}

// Reads m_found, so the caller must hold m_mutex. Services of other computers pass without further
// checks.
bool BeaconBrowser::local_filter_accepts(const ServiceInfo& service) const {
    const bool local = m_options.is_local ? m_options.is_local(service.ip) : is_local_address(service.ip);
    if (!local)
        return true;
    const auto parsed = platform::parse_ip(service.ip);
    if (!parsed || !is_loopback_ip(*parsed))
        return false; // a service of this computer counts only through its loopback announcement
    // A service of this computer is taken once per uuid: after one loopback announcement, a second
    // with the same uuid is refused.
    for (const auto& [other, seen] : m_found)
        if (other.uuid == service.uuid)
            return false;
    frame::d("Adding LOCAL", service);
    return true;
}

void BeaconBrowser::expire(double t) {
    const double limit = t - heartbeat_timeout();
    std::lock_guard lock(m_mutex);
    for (auto it = m_found.begin(); it != m_found.end();) {
        if (it->second.seen < limit) {
            m_removed[it->first] = t;
            queue_event(EventKind::Removed, it->first);
            if (auto sender = m_per_sender.find(it->second.sender);
                sender != m_per_sender.end() && --sender->second == 0) {
                m_per_sender.erase(sender);
                m_sender_full_logged.erase(it->second.sender);
            }
            it = m_found.erase(it);
            ++m_table_generation;
        } else {
            ++it;
        }
    }
    if (m_found.size() < m_options.max_services)
        m_table_full_logged = false;
}

void BeaconBrowser::queue_event(EventKind kind, const ServiceInfo& service) {
    // Needs m_mutex, which both callers hold. The first event has number 1, so a handler
    // registered at 0 receives it.
    m_events.put(Event{kind, service, ++m_sequence});
}

void BeaconBrowser::notifier_loop() {
    {
        std::lock_guard lock(m_delivery_mutex);
        m_notifier_id = std::this_thread::get_id();
    }
    while (m_running) {
        // The time limit lets the loop look at m_running about three times a second even without
        // events.
        auto event = m_events.get(true, 0.333);
        if (!event)
            continue;
        // The handlers are collected first so that they can be called without m_mutex; each is
        // checked again just before its call.
        std::vector<BeaconServiceListener*> targets;
        {
            std::lock_guard lock(m_mutex);
            if (auto it = m_handlers.find(event->service.type); it != m_handlers.end())
                for (const HandlerEntry& entry : it->second)
                    if (entry.sequence < event->sequence)
                        targets.push_back(entry.handler);
        }
        for (BeaconServiceListener* handler : targets) {
            {
                // Still registered? Checked and marked in one step, so unregistering waits for us.
                std::lock_guard lock(m_mutex);
                auto it = m_handlers.find(event->service.type);
                if (it == m_handlers.end() ||
                    std::none_of(it->second.begin(), it->second.end(),
                                 [handler](const HandlerEntry& e) { return e.handler == handler; }))
                    continue;
                // m_delivery_mutex is taken inside m_mutex here. unregister_service_handler
                // releases m_mutex before taking it, so the two cannot block each other.
                std::lock_guard delivery(m_delivery_mutex);
                m_delivering = handler;
            }
            try {
                if (event->kind == EventKind::Added)
                    handler->add_service(event->service);
                else
                    handler->remove_service(event->service);
            } catch (...) {
                frame::e("While notifying about Beacon services", frame::describe_current_exception());
            }
            {
                // Cleared even after an exception, or an unregistering thread would wait for this
                // handler forever.
                std::lock_guard delivery(m_delivery_mutex);
                m_delivering = nullptr;
            }
            m_delivery_done.notify_all();
        }
    }
    std::lock_guard lock(m_notifier_end_mutex);
    // Set under the mutex so that the wait at the end of run() cannot miss it.
    m_notifier_ended = true;
    m_notifier_end.notify_all();
}

} // namespace net

/*
 * Takes the interfaces from one source and keeps two separate caches of them: a filtered list to
 * open sockets on, and an unfiltered set of address texts for membership tests. Each cache has its
 * own mutex and expiry time, so a slow list rebuild does not hold up a membership test.
 * invalidate() expires both, and the free functions at the end forward to one shared book.
 */
#include "net/address_book.h"

#include "frame/log.h"
#include "frame/settings.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <chrono>

namespace net {

namespace {

// Steady time, so a change of the system's date neither prolongs nor cuts short a cached entry.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Used for the log only: two items a and b give ['a', 'b'], no items give [].
std::string join(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? ", '" : "'") + items[i] + "'";
    return out + "]";
}

} // namespace

std::vector<InterfaceAddresses> system_interfaces() {
    std::vector<InterfaceAddresses> out;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        InterfaceAddresses entry;
        entry.name = iface.name().toStdString();
        entry.human_name = iface.humanReadableName().toStdString();
        for (const QNetworkAddressEntry& address : iface.addressEntries()) {
            const QHostAddress ip = address.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol)
                entry.ipv4.push_back(ip.toString().toStdString());
            else if (ip.protocol() == QAbstractSocket::IPv6Protocol)
                entry.ipv6.push_back(ip.toString().toStdString());
        }
        // An interface without addresses is still listed, with both vectors empty.
        out.push_back(std::move(entry));
    }
    return out;
}

AddressBook::AddressBook(InterfaceSource source, Clock clock)
    : m_source(std::move(source)), m_clock(clock ? std::move(clock) : steady_seconds) {}

// An empty result means no limit. A non-empty string counts as one name; empty strings and array
// items of other types are dropped, so an array holding nothing else does not limit the list
// either.
std::set<std::string> AddressBook::interface_filter() const {
    std::set<std::string> names;
    const auto value = settingskit::settings().get_or("NET_INTERFACES", nullptr);
    if (value.is_array()) {
        for (const auto& item : value)
            if (item.is_string() && !item.get<std::string>().empty())
                names.insert(item.get<std::string>());
    } else if (value.is_string() && !value.get<std::string>().empty()) {
        names.insert(value.get<std::string>());
    }
    return names;
}

std::vector<IpAddressInfo> AddressBook::get_all_address_info() {
    std::set<std::string> filter = interface_filter();
    std::lock_guard lock(m_list_mutex);
    const double now = m_clock();
    // A negative m_list_next marks a list never built or invalidated. With a build at 100.0 the
    // list is served until just before 110.0, unless the filter differs from the one it was built
    // with.
    if (m_list_next >= 0 && now < m_list_next && filter == m_list_filter)
        return m_list;
    m_list.clear();
    const bool log_ifaces = settingskit::truthy(settingskit::settings().get_or("LOG_IFACES", false));
    for (const InterfaceAddresses& iface : m_source()) {
        // A name in the filter may match either the system name or the friendly one.
        if (!filter.empty() && !filter.count(iface.name) && !filter.count(iface.human_name))
            continue;
        try {
            // Collected per interface first, so one unreadable address drops that whole interface
            // from the list and leaves the others in place.
            std::vector<IpAddressInfo> found;
            for (const auto* family : {&iface.ipv4, &iface.ipv6}) {
                for (const std::string& text : *family) {
                    // The scope suffix is cut off for parsing only: "fe80::1%eth0" is parsed as
                    // "fe80::1". Without a "%", find gives npos and substr keeps the whole text.
                    const auto bare = platform::parse_ip(text.substr(0, text.find('%')));
                    if (!bare)
                        throw AddressError("'" + text + "' does not appear to be an IPv4 or IPv6 address");
                    if (is_link_local_ip(*bare))
                        continue;
                    found.emplace_back(text, iface.name);
                }
            }
            if (log_ifaces) {
                std::vector<std::string> texts;
                for (const auto& info : found)
                    texts.push_back(info.ip());
                frame::e(iface.name, join(texts));
            }
            m_list.insert(m_list.end(), found.begin(), found.end());
        } catch (const std::exception& e) {
            frame::e("Cannot read the addresses of interface", iface.name, frame::describe_exception(e));
        }
    }
    m_list_filter = std::move(filter);
    m_list_next = now + kRefreshSeconds;
    return m_list;
}

bool AddressBook::is_local_address(const std::string& addr) {
    const std::string wanted = normalize_ip(addr);
    std::shared_ptr<const std::set<std::string>> local;
    bool stale = false;
    {
        std::lock_guard lock(m_local_mutex);
        // Copying the pointer keeps this set alive for the lookup below, even if another thread
        // swaps in a new one meanwhile.
        local = m_local;
        // An empty set counts as stale too, so the interfaces are read again on each call until an
        // address turns up.
        stale = !local || local->empty() || m_clock() >= m_local_next;
    }
    if (stale) {
        // Built without the lock, so other callers are not blocked while the interfaces are read.
        // Two threads may rebuild at once; the later store then replaces the earlier one.
        auto fresh = std::make_shared<std::set<std::string>>();
        for (const InterfaceAddresses& iface : m_source())
            for (const auto* family : {&iface.ipv4, &iface.ipv6})
                for (const std::string& text : *family)
                    if (auto parsed = platform::parse_ip(text.substr(0, text.find('%'))))
                        fresh->insert(platform::format_ip(*parsed));
        std::lock_guard lock(m_local_mutex);
        m_local = fresh;
        m_local_next = m_clock() + kRefreshSeconds;
        local = std::move(fresh);
    }
    return local->count(wanted) != 0;
}

void AddressBook::invalidate() {
    {
        std::lock_guard lock(m_list_mutex);
        m_list_next = -1;
    }
    std::lock_guard lock(m_local_mutex);
    m_local_next = -1;
}

AddressBook& address_book() {
    static auto* book = new AddressBook(); // used by threads that may outlive static destruction
    return *book;
}

std::vector<IpAddressInfo> get_all_address_info() {
    return address_book().get_all_address_info();
}

bool is_local_address(const std::string& addr) {
    return address_book().is_local_address(addr);
}

} // namespace net

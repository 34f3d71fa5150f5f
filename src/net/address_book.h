#pragma once
// This computer's interface addresses: the list the beacon and the servers open sockets on
// (cached, link-local left out, limited to the interfaces named by the setting
// NET_INTERFACES when it is a non-empty list), and the test whether an address is ours.
#include "net/ip_address_info.h"

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace net {

/// One interface as the system lists it.
struct InterfaceAddresses {
    std::string name;       ///< system name ("lo", "eth0"; on Windows Qt's name)
    std::string human_name; ///< friendly name where the system has one
    std::vector<std::string> ipv4;
    std::vector<std::string> ipv6; ///< link-local ones with their "%" scope suffix
};

using InterfaceSource = std::function<std::vector<InterfaceAddresses>()>;
/// Every interface of this computer, from Qt's interface list.
std::vector<InterfaceAddresses> system_interfaces();

class AddressBook {
public:
    using Clock = std::function<double()>; ///< seconds, monotonic
    static constexpr double kRefreshSeconds = 10.0;

    explicit AddressBook(InterfaceSource source = system_interfaces, Clock clock = {});

    /// The address list, rebuilt at most every 10 seconds (and at once when NET_INTERFACES
    /// changes). Loopback addresses are kept, link-local ones left out.
    std::vector<IpAddressInfo> get_all_address_info();
    /// Whether `addr` is an address of any interface of this computer (NET_INTERFACES does not
    /// narrow this). AddressError for a text that is no address.
    bool is_local_address(const std::string& addr);
    /// The next call of either rebuilds.
    void invalidate();

private:
    std::set<std::string> interface_filter() const;

    InterfaceSource m_source;
    Clock m_clock;

    std::mutex m_list_mutex;
    std::vector<IpAddressInfo> m_list;
    std::set<std::string> m_list_filter;
    double m_list_next = -1;

    std::mutex m_local_mutex; // guards the pointer only; a rebuild swaps in a whole new set
    std::shared_ptr<const std::set<std::string>> m_local;
    double m_local_next = -1;
};

/// The process-wide address book over the system's interfaces.
AddressBook& address_book();
std::vector<IpAddressInfo> get_all_address_info();
bool is_local_address(const std::string& addr);

} // namespace net

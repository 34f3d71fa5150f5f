#pragma once
// One address of one interface, with the interface index that IPv6 needs to bind and to join
// groups. Equal to another of the same address and to the text of that address; hashed by
// the address text, so it serves as a map key that can be found by text.
#include "frame/errors.h"
#include "net/socket.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace net {

/// A text that is no address, or an interface that cannot be resolved.
class AddressError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

/// The system's index of an interface name (Qt's interface list first, then the system), or
/// none; `error` receives the system's reason where there is one.
std::optional<std::uint32_t> interface_index(const std::string& name, std::string* error = nullptr);

/// The normal text form of an address text (scope suffix removed); AddressError when the text is
/// no IPv4 or IPv6 address.
std::string normalize_ip(std::string_view text);

class IpAddressInfo {
public:
    /// `ip` may carry a "%" scope suffix (an index, or an interface name); without one the
    /// interface name is required. AddressError for a text that is no address, a missing name,
    /// or an interface name the system cannot resolve.
    explicit IpAddressInfo(const std::string& ip, std::optional<std::string> ifacename = std::nullopt);

    /// The address in its normal text form, without scope.
    const std::string& ip() const { return m_ip; }
    AddressFamily family() const { return m_address.family; }
    bool is_v6() const { return m_address.family == AddressFamily::V6; }
    std::optional<std::uint32_t> ifindex() const { return m_ifindex; }
    const std::optional<std::string>& ifname() const { return m_ifname; }
    /// True when the text carried a "%" scope suffix.
    bool use_index() const { return m_use_index; }

    /// The socket address to bind or connect: the scope id only for a text with a suffix.
    SocketAddress get_addrinfo(int port) const;
    bool is_loopback() const;
    bool is_link_local() const;

    bool operator==(const IpAddressInfo& other) const { return m_ip == other.m_ip; }
    /// Equal to a text that parses to the same address; any other text is not equal.
    bool operator==(std::string_view text) const;

    std::string to_string() const { return m_ip; }

private:
    std::string m_ip;
    SocketAddress m_address;
    std::optional<std::uint32_t> m_ifindex;
    std::optional<std::string> m_ifname;
    bool m_use_index = false;
};

/// Whether an address (text without scope) is a loopback or link-local one.
bool is_loopback_ip(const SocketAddress& address);
bool is_link_local_ip(const SocketAddress& address);

/// Hash and equality that let maps keyed by IpAddressInfo be searched by address text.
struct IpAddressInfoHash {
    using is_transparent = void;
    std::size_t operator()(const IpAddressInfo& info) const { return std::hash<std::string>{}(info.ip()); }
    std::size_t operator()(std::string_view text) const;
};
struct IpAddressInfoEqual {
    using is_transparent = void;
    bool operator()(const IpAddressInfo& a, const IpAddressInfo& b) const { return a == b; }
    bool operator()(const IpAddressInfo& a, std::string_view b) const { return a == b; }
    bool operator()(std::string_view a, const IpAddressInfo& b) const { return b == a; }
};

} // namespace net

template <> struct std::hash<net::IpAddressInfo> {
    std::size_t operator()(const net::IpAddressInfo& info) const {
        return std::hash<std::string>{}(info.ip());
    }
};

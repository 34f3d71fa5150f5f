/*
 * Turns address text into one normal form and finds the interface index that goes with it. The
 * constructor splits off a "%" suffix, parses the rest and takes the index from the suffix or, for
 * IPv6, from the interface name. Equality and hashing both rest on the normal text, so two
 * spellings of an address meet in one map entry.
 */
#include "net/ip_address_info.h"

#include <QNetworkInterface>
#include <QString>

#include <algorithm>
#include <cctype>

namespace net {

std::optional<std::uint32_t> interface_index(const std::string& name, std::string* error) {
    const int qt_index = QNetworkInterface::interfaceIndexFromName(QString::fromStdString(name));
    // Qt returns 0 for a name it does not know; then the system lookup decides, and it alone can
    // fill the error text.
    if (qt_index > 0)
        return static_cast<std::uint32_t>(qt_index);
    return platform::interface_index_from_name(name, error);
}

std::string normalize_ip(std::string_view text) {
    const std::string bare(text.substr(0, text.find('%')));
    auto address = platform::parse_ip(bare);
    if (!address)
        throw AddressError("'" + std::string(text) + "' does not appear to be an IPv4 or IPv6 address");
    return platform::format_ip(*address);
}

bool is_loopback_ip(const SocketAddress& a) {
    if (a.family == AddressFamily::V4)
        return a.bytes[0] == 127;
    // IPv6 has the single loopback address ::1, while for IPv4 the whole 127 block counts.
    static const std::array<std::uint8_t, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.bytes == loopback;
}

bool is_link_local_ip(const SocketAddress& a) {
    if (a.family == AddressFamily::V4)
        return a.bytes[0] == 169 && a.bytes[1] == 254;
    // The mask keeps the top two bits of the second byte: fe80 to febf match, fec0 does not.
    return a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

IpAddressInfo::IpAddressInfo(const std::string& ip, std::optional<std::string> ifacename)
    : m_ifname(std::move(ifacename)) {
    std::string address_text = ip;
    std::optional<std::string> iface_id;
    if (const auto pct = ip.find('%'); pct != std::string::npos) {
        address_text = ip.substr(0, pct);
        iface_id = ip.substr(pct + 1);
        m_use_index = true;
    }
    auto parsed = platform::parse_ip(address_text);
    if (!parsed)
        throw AddressError("'" + ip + "' does not appear to be an IPv4 or IPv6 address");
    m_address = *parsed;
    m_ip = platform::format_ip(m_address);

    if (iface_id) {
        const bool digits = !iface_id->empty() && std::all_of(iface_id->begin(), iface_id->end(), [](char c) {
            return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
        if (digits) {
            // Over ten digits stoull might throw its own exception, so such text becomes a value
            // that the range check below turns into AddressError.
            const unsigned long long index = iface_id->size() > 10 ? ~0ULL : std::stoull(*iface_id);
            if (index > 0xffffffffULL)
                throw AddressError("Interface index out of range: " + *iface_id);
            m_ifindex = static_cast<std::uint32_t>(index);
        } else {
            std::string why;
            m_ifindex = interface_index(*iface_id, &why);
            if (!m_ifindex)
                throw AddressError("Cannot convert interface name to index" +
                                   (why.empty() ? "" : ": " + why));
        }
        // The suffix has settled the index, so an interface name is not required here.
        return;
    }
    if (!m_ifname)
        throw AddressError("Can't get interface index without its name");
    // Unlike an unresolved suffix, an unresolved name is no error and gives index 0. IPv4 leaves
    // the index empty.
    if (is_v6())
        m_ifindex = interface_index(*m_ifname).value_or(0);
}

SocketAddress IpAddressInfo::get_addrinfo(int port) const {
    SocketAddress a = m_address;
    a.port = static_cast<std::uint16_t>(port);
    a.flowinfo = 0;
    // "fe80::1%7" gives scope 7; "fe80::1" with the name of interface 7 gives 0, though ifindex()
    // is 7.
    a.scope_id = (is_v6() && m_use_index) ? m_ifindex.value_or(0) : 0;
    return a;
}

bool IpAddressInfo::is_loopback() const {
    return is_loopback_ip(m_address);
}

bool IpAddressInfo::is_link_local() const {
    return is_link_local_ip(m_address);
}

bool IpAddressInfo::operator==(std::string_view text) const {
    auto parsed = platform::parse_ip(std::string(text.substr(0, text.find('%'))));
    return parsed && platform::format_ip(*parsed) == m_ip;
}

std::size_t IpAddressInfoHash::operator()(std::string_view text) const {
    // Must hash the same normal text as the overload for IpAddressInfo, or a search by text would
    // miss. Text that does not parse equals no entry, so its raw hash does no harm.
    auto parsed = platform::parse_ip(std::string(text.substr(0, text.find('%'))));
    return std::hash<std::string>{}(parsed ? platform::format_ip(*parsed) : std::string(text));
}

} // namespace net

#pragma once
// One service announced on the beacon, and its datagram form.
#include "frame/errors.h"

#include <map>
#include <string>
#include <string_view>

namespace net {

inline constexpr const char* CONTROL_SERVICE_TYPE = "_kolvrane_control._tcp.local.";
inline constexpr const char* ADMIN_SERVICE_TYPE = "_kolvrane_admin._tcp.local.";
/// The beacon's UDP port and multicast groups.
inline constexpr int kBeaconPort = 5008;
inline constexpr const char* kBeaconGroupV4 = "239.192.5.8";
inline constexpr const char* kBeaconGroupV6 = "fff8::baba:ceca";
/// The beacon's port: `kBeaconPort`, or the setting "BEACON_PORT" where tests and the demo give
/// one, so that they never mix with a Launcher or a device server of the same computer.
int beacon_port();
/// Largest announcement datagram accepted.
inline constexpr std::size_t kMaxDatagramSize = 65535;

/// A datagram that is not an announcement.
class ServiceInfoError : public frame::KolvraneError {
public:
    using KolvraneError::KolvraneError;
};

struct ServiceInfo {
    std::string ip; ///< address the service was announced on, without scope
    int port = 0;
    std::string uuid;
    std::string name;
    std::string type;
    std::string protocol = "TCP";
    std::map<std::string, std::string> properties;
    double interval_seconds = 0.0;

    /// All fields but `properties`.
    bool operator==(const ServiceInfo& other) const {
        return ip == other.ip && port == other.port && uuid == other.uuid && name == other.name &&
               type == other.type && protocol == other.protocol && interval_seconds == other.interval_seconds;
    }
    /// `name`, one blank, `uuid`.
    std::string to_string() const { return name + " " + uuid; }
    /// The property, or `fallback` when absent.
    std::string property(const std::string& key, const std::string& fallback = {}) const;

    /// The announcement datagram: one JSON object, members in the announcer's order.
    std::string to_datagram() const;
    /// ServiceInfoError for text that is no JSON object, lacks a member, or has a member of the
    /// wrong kind.
    static ServiceInfo from_datagram(std::string_view datagram);
    /// From a multicast-DNS service record: no uuid, protocol "TCP", interval 0.5 seconds.
    static ServiceInfo from_service_record(const std::string& ip, int port, const std::string& name,
                                           const std::string& type,
                                           const std::map<std::string, std::string>& text_properties);
};

/// Combines the hashes of the fields that take part in equality.
struct ServiceInfoHash {
    std::size_t operator()(const ServiceInfo& s) const;
};

/// A fresh random uuid text for a service instance.
std::string new_uuid();

} // namespace net

template <> struct std::hash<net::ServiceInfo> : net::ServiceInfoHash {};

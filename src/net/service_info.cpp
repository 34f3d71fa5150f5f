#include "net/service_info.h"

#include "frame/json_text.h"
#include "frame/log.h"
#include "frame/settings.h"

#include <QUuid>

#include <cmath>
#include <functional>

namespace net {

namespace {

using Json = nlohmann::ordered_json;

// The reference points into `object`, which must outlive it.
const Json& member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        throw ServiceInfoError(std::string("announcement lacks \"") + key + "\"");
    return *it;
}

std::string text_member(const Json& object, const char* key) {
    const Json& v = member(object, key);
    if (!v.is_string())
        throw ServiceInfoError(std::string("announcement member \"") + key + "\" is not a string");
    return v.get<std::string>();
}

} // namespace

std::string ServiceInfo::property(const std::string& key, const std::string& fallback) const {
    auto it = properties.find(key);
    return it == properties.end() ? fallback : it->second;
}

std::string ServiceInfo::to_datagram() const {
    Json props = Json::object();
    // The map iterates in key order, so equal properties give the same text whatever order they
    // were added in.
    for (const auto& [k, v] : properties)
        props[k] = v;
    Json j = Json::object();
    j["ip"] = ip;
    j["port"] = port;
    j["uuid"] = uuid;
    j["name"] = name;
    j["type"] = type;
    j["protocol"] = protocol;
    j["properties"] = std::move(props);
    // 0.5 seconds is written as 500 milliseconds; from_datagram divides by the same factor.
    j["interval"] = interval_seconds * 1000.0;
    return frame::dump_json(j);
}

ServiceInfo ServiceInfo::from_datagram(std::string_view datagram) {
    // Checked before parsing, so an oversized datagram costs no parse: 65535 bytes pass, 65536 do
    // not.
    if (datagram.size() > kMaxDatagramSize)
        throw ServiceInfoError("announcement of " + std::to_string(datagram.size()) + " bytes is too large");
    Json j;
    try {
        j = Json::parse(datagram);
    } catch (const nlohmann::json::exception& e) {
        throw ServiceInfoError(std::string("announcement is not JSON: ") + e.what());
    }
    if (!j.is_object())
        throw ServiceInfoError("announcement is not a JSON object");
    ServiceInfo s;
    s.ip = text_member(j, "ip");
    const Json& port = member(j, "port");
    // The integer test comes first: 80.0 or "80" is refused before any conversion. Both 0 and
    // 65535 are accepted.
    if (!port.is_number_integer() || port.get<long long>() < 0 || port.get<long long>() > 65535)
        throw ServiceInfoError("announcement member \"port\" is not a port number");
    s.port = port.get<int>();
    s.uuid = text_member(j, "uuid");
    s.name = text_member(j, "name");
    s.type = text_member(j, "type");
    s.protocol = text_member(j, "protocol");
    const Json& props = member(j, "properties");
    if (!props.is_object())
        throw ServiceInfoError("announcement member \"properties\" is not an object");
    // Values that are not strings are kept as their JSON text, so 5 becomes "5" and true becomes
    // "true".
    for (auto it = props.begin(); it != props.end(); ++it)
        s.properties[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    const Json& interval = member(j, "interval");
    if (!interval.is_number() || !std::isfinite(interval.get<double>()))
        throw ServiceInfoError("announcement member \"interval\" is not a number");
    s.interval_seconds = interval.get<double>() / 1000.0;
    return s;
}

ServiceInfo ServiceInfo::from_service_record(const std::string& ip, int port, const std::string& name,
                                             const std::string& type,
                                             const std::map<std::string, std::string>& text_properties) {
    // The uuid keeps its empty default. Two records that differ only in their text properties
    // therefore compare equal.
    ServiceInfo s;
    s.ip = ip;
    s.port = port;
    s.name = name;
    s.type = type;
    s.protocol = "TCP";
    s.properties = text_properties;
    s.interval_seconds = 0.5;
    return s;
}

std::size_t ServiceInfoHash::operator()(const ServiceInfo& s) const {
    std::hash<std::string> h;
    // Properties are left out because equality ignores them; hashing them would give equal values
    // different hashes. A field added to operator== may be added here, but one removed there must
    // go here too.
    return h(s.ip) ^ std::hash<int>{}(s.port) ^ h(s.uuid) ^ h(s.name) ^ h(s.type) ^ h(s.protocol) ^
           std::hash<double>{}(s.interval_seconds);
}

std::string new_uuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

int beacon_port() {
    try {
        const auto value = settingskit::settings().get_or("BEACON_PORT", nullptr);
        if (value.is_number_integer() && value.get<long long>() > 0 && value.get<long long>() < 65536)
            return value.get<int>();
        if (!value.is_null())
            frame::e("BEACON_PORT is not a port number:", value.dump());
    } catch (const std::exception& ex) {
        frame::e("BEACON_PORT unreadable:", ex.what());
    }
    return kBeaconPort;
}

} // namespace net

// Announcement datagrams: the wire form, what equality and hashing look at, and rejection of
// datagrams that are not announcements.
#include "net/service_info.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unordered_set>

using namespace net;

namespace {

// Every call gives an equal, valid service, so a test can change one field and know that any
// difference comes from it.
ServiceInfo sample() {
    ServiceInfo s;
    s.ip = "127.0.0.1";
    s.port = 2020;
    s.uuid = "c0ffee00-0000-4000-8000-000000000001";
    s.name = "Box 7";
    s.type = CONTROL_SERVICE_TYPE;
    s.protocol = "TCP";
    s.properties = {{"serial_number", "1234567890123"}, {"mode", "app"}};
    s.interval_seconds = 0.5;
    return s;
}

} // namespace

TEST(ServiceInfo, DatagramHasMembersInOrderAndRoundTrips) {
    const ServiceInfo s = sample();
    const std::string datagram = s.to_datagram();
    // ordered_json keeps the members as they stand in the text; the plain json type would sort
    // them by name and hide a wrong order.
    const auto j = nlohmann::ordered_json::parse(datagram);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ip", "port", "uuid", "name", "type", "protocol", "properties",
                                              "interval"}));
    // The wire carries milliseconds, so 0.5 s becomes 500.0. The raw text is searched because
    // parsing would lose the space and the decimal form.
    EXPECT_NE(datagram.find("\"interval\": 500.0"), std::string::npos) << datagram;

    const ServiceInfo back = ServiceInfo::from_datagram(datagram);
    EXPECT_EQ(back, s);
    // Compared separately because operator== ignores the properties; a loss on the way would pass
    // the check above.
    EXPECT_EQ(back.properties, s.properties);
    EXPECT_DOUBLE_EQ(back.interval_seconds, 0.5);
    EXPECT_EQ(s.to_string(), "Box 7 c0ffee00-0000-4000-8000-000000000001");
}

TEST(ServiceInfo, PropertiesTakeNoPartInEqualityOrHash) {
    ServiceInfo a = sample();
    ServiceInfo b = sample();
    b.properties["mode"] = "boot";
    EXPECT_EQ(a, b);
    EXPECT_EQ(ServiceInfoHash{}(a), ServiceInfoHash{}(b));
    std::unordered_set<ServiceInfo, ServiceInfoHash> set{a};
    // The set holds only a, yet b is found despite its different mode: a lookup needs both the
    // same hash and equality.
    EXPECT_TRUE(set.count(b));

    // Every other field does.
    std::vector<std::function<void(ServiceInfo&)>> changes{
        [](ServiceInfo& s) { s.ip = "::1"; },
        [](ServiceInfo& s) { s.port = 2021; },
        [](ServiceInfo& s) { s.uuid = "x"; },
        [](ServiceInfo& s) { s.name = "Box 8"; },
        [](ServiceInfo& s) { s.type = ADMIN_SERVICE_TYPE; },
        [](ServiceInfo& s) { s.protocol = "UDP"; },
        [](ServiceInfo& s) { s.interval_seconds = 0.333; },
    };
    // Each change is applied to a fresh sample, so exactly one field differs, and the printed
    // index tells which.
    for (std::size_t i = 0; i < changes.size(); ++i) {
        ServiceInfo c = sample();
        changes[i](c);
        EXPECT_FALSE(c == a) << i;
    }
}

TEST(ServiceInfo, MalformedDatagramsAreRejected) {
    // The cases below start from a valid datagram and spoil a copy of it, so a rejection can be
    // put down to that one fault. 70000, for example, is a proper number but above the highest
    // port, 65535.
    nlohmann::ordered_json full = nlohmann::ordered_json::parse(sample().to_datagram());
    std::vector<std::pair<std::string, std::string>> cases{
        {"not json", "{nope"},
        {"array", "[1, 2]"},
        {"invalid UTF-8", "{\"ip\": \"\xff\xfe\"}"},
        {"port as text",
         [&] {
             auto j = full;
             j["port"] = "2020";
             return j.dump();
         }()},
        {"port out of range",
         [&] {
             auto j = full;
             j["port"] = 70000;
             return j.dump();
         }()},
        {"properties not an object",
         [&] {
             auto j = full;
             j["properties"] = "x";
             return j.dump();
         }()},
        {"too large", std::string(kMaxDatagramSize + 1, ' ')},
    };
    for (const char* member : {"ip", "port", "uuid", "name", "type", "protocol", "properties", "interval"}) {
        auto j = full;
        // Erasing from a copy leaves the other seven members in place, so each of the eight is
        // shown to be required by itself.
        j.erase(member);
        cases.emplace_back(std::string("lacks ") + member, j.dump());
    }
    // Errors of the JSON parser must surface as ServiceInfoError too, so a caller has one type to
    // catch for any bad datagram.
    for (const auto& [why, text] : cases)
        EXPECT_THROW(ServiceInfo::from_datagram(text), ServiceInfoError) << why;
}

TEST(ServiceInfo, FromServiceRecordHasNoUuidAndHalfSecondInterval) {
    // A service record supplies neither uuid, protocol nor interval, so these come from defaults.
    // With an empty uuid, such services are told apart by their remaining fields alone.
    auto s = ServiceInfo::from_service_record("192.0.2.1", 80, "n", "t", {{"k", "v"}});
    EXPECT_EQ(s.uuid, "");
    EXPECT_EQ(s.protocol, "TCP");
    EXPECT_DOUBLE_EQ(s.interval_seconds, 0.5);
}

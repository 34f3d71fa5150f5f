// Interface addresses: building IpAddressInfo from texts, its equality and hashing, the cached
// address list with its interface filter, and the local-address test.
#include "frame/settings.h"
#include "net/address_book.h"
#include "net_support.h"
#include "support/settings_fixture.h"

#include <gtest/gtest.h>

#include <unordered_map>
#include <unordered_set>

using namespace net;

// The "%12" part is split off and becomes the index directly, so no interface name is needed. ip()
// returns the text without it, and the number comes back as scope_id in the socket address, which
// tells the system which link a link-local address belongs to.
TEST(IpAddressInfo, ScopeSuffixGivesIndexAndScopedSocketAddress) {
    IpAddressInfo info("fe80::1%12");
    EXPECT_EQ(info.ip(), "fe80::1");
    EXPECT_EQ(info.ifindex(), 12u);
    EXPECT_TRUE(info.use_index());
    EXPECT_TRUE(info.is_link_local());
    const SocketAddress a = info.get_addrinfo(5008);
    EXPECT_EQ(platform::format_ip(a), "fe80::1");
    EXPECT_EQ(a.port, 5008);
    EXPECT_EQ(a.flowinfo, 0u);
    EXPECT_EQ(a.scope_id, 12u);
}

TEST(IpAddressInfo, InterfaceNamesAndErrors) {
    // EXPECT_THROW checks just the exception's type. The inner try looks at the message and
    // rethrows, so that the outer check still sees the exception.
    EXPECT_THROW(
        {
            try {
                IpAddressInfo("192.0.2.7");
            } catch (const AddressError& e) {
                EXPECT_STREQ(e.what(), "Can't get interface index without its name");
                throw;
            }
        },
        AddressError);

    IpAddressInfo v4("192.0.2.7", "eth9");
    // For IPv4 the unknown name "eth9" leaves the index empty. The IPv6 address with an unknown
    // name below gets 0 instead, so callers must tell "no index" from "index 0".
    EXPECT_FALSE(v4.ifindex().has_value());
    EXPECT_EQ(v4.get_addrinfo(2020).port, 2020);
    EXPECT_EQ(platform::format_ip(v4.get_addrinfo(2020)), "192.0.2.7");

    // An IPv6 address without suffix takes the index of its interface name (0 when unknown).
    IpAddressInfo lo6("::1", "lo");
    EXPECT_EQ(lo6.ifindex(), interface_index("lo"));
    // The index found through the name does not reach the socket address here: scope_id stays 0
    // although ifindex() has a value.
    EXPECT_EQ(lo6.get_addrinfo(1).scope_id, 0u);
    EXPECT_EQ(IpAddressInfo("fd00::5", "no-such-if0").ifindex(), 0u);

    // A name may also stand in the suffix. Unlike an unknown name in the second argument, which
    // yields 0, an unknown suffix makes the constructor throw.
    EXPECT_EQ(IpAddressInfo("fe80::1%lo").ifindex(), interface_index("lo"));
    try {
        IpAddressInfo("fe80::1%no-such-if0");
        FAIL();
    } catch (const AddressError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Cannot convert interface name to index"));
    }
    // A valid interface name goes with each text, so the error can come from the address alone.
    // Short IPv4 forms, an octet above 255 and a trailing space are refused, not repaired.
    for (const char* bad : {"", "localhost", "1.2.3", "256.1.1.1", "::g", "1.2.3.4 "})
        EXPECT_THROW(IpAddressInfo(bad, "lo"), AddressError) << bad;
}

TEST(IpAddressInfo, EqualToItsTextAndFoundByTextInMaps) {
    IpAddressInfo a("::0:1", "lo");
    // The text is normalised on construction. Comparing with a text normalises that one too, so
    // "0:0::1" matches, while a text that is no address compares unequal instead of throwing.
    EXPECT_EQ(a.ip(), "::1");
    EXPECT_TRUE(a == "::1");
    EXPECT_TRUE(a == "0:0::1");
    EXPECT_FALSE(a == "::2");
    EXPECT_FALSE(a == "not an address");
    // The interface name takes no part in equality.
    EXPECT_EQ(a, IpAddressInfo("::1", "other"));

    std::unordered_map<IpAddressInfo, int, IpAddressInfoHash, IpAddressInfoEqual> map;
    map.emplace(IpAddressInfo("127.0.0.1", "lo"), 1);
    map.emplace(a, 2);
    auto it = map.find(std::string_view("127.0.0.1"));
    ASSERT_NE(it, map.end());
    EXPECT_EQ(it->second, 1);
    // The key was stored as "::1". The lookup text "0::1" finds it because hash and equality both
    // work on the normalised form; hashing the raw text would search under another hash.
    EXPECT_EQ(map.find(std::string_view("0::1"))->second, 2);
    EXPECT_EQ(std::hash<IpAddressInfo>{}(a), std::hash<std::string>{}("::1"));
}

namespace {

// Stands in for the system's interface list and clock. Both lambdas hold `this`, so an instance
// must stay where it was built.
struct FakeSystem {
    std::vector<InterfaceAddresses> interfaces{
        {"lo", "lo", {"127.0.0.1"}, {"::1"}},
        {"eth7", "Ethernet 7", {"192.0.2.9", "169.254.3.3"}, {"fd00::9", "fe80::9%3"}},
    };
    double now = 1000;
    int reads = 0;
    AddressBook book{[this] {
                         ++reads;
                         // Returns a copy, so a later change to `interfaces` reaches the book at
                         // its next read and not before.
                         return interfaces;
                     },
                     [this] { return now; }};
};

std::vector<std::string> texts(const std::vector<IpAddressInfo>& list) {
    std::vector<std::string> out;
    for (const auto& i : list)
        out.push_back(i.ip());
    return out;
}

} // namespace

TEST(AddressBook, ListSkipsLinkLocalKeepsLoopbackAndHonoursInterfaceSetting) {
    testsupport::FreshSettings settings;
    FakeSystem sys;
    settings->set("NET_INTERFACES", nlohmann::ordered_json::array());
    EXPECT_EQ(texts(sys.book.get_all_address_info()),
              (std::vector<std::string>{"127.0.0.1", "::1", "192.0.2.9", "fd00::9"}));

    // A changed setting takes effect at once; the friendly name matches too.
    settings->set("NET_INTERFACES", nlohmann::ordered_json::array({"lo"}));
    EXPECT_EQ(texts(sys.book.get_all_address_info()), (std::vector<std::string>{"127.0.0.1", "::1"}));
    settings->set("NET_INTERFACES", nlohmann::ordered_json::array({"Ethernet 7"}));
    EXPECT_EQ(texts(sys.book.get_all_address_info()), (std::vector<std::string>{"192.0.2.9", "fd00::9"}));
}

TEST(AddressBook, RebuildsAtMostEveryTenSeconds) {
    testsupport::FreshSettings settings;
    FakeSystem sys;
    sys.book.get_all_address_info();
    sys.interfaces[1].ipv4.push_back("198.51.100.1");
    // The list was built at 1000 and the clock now shows 1009.9, so the added address is not read
    // yet and `reads` stays 1.
    sys.now += 9.9;
    sys.book.get_all_address_info();
    EXPECT_EQ(sys.reads, 1);

    sys.now += 10.1;
    // The fixture's filter lets just "lo" through; it is opened so that an address of eth7 can
    // appear.
    settings->set("NET_INTERFACES", nlohmann::ordered_json::array());
    const auto list = texts(sys.book.get_all_address_info());
    EXPECT_NE(std::find(list.begin(), list.end(), "198.51.100.1"), list.end());
}

TEST(AddressBook, LocalTestCoversEveryInterfaceAndNoticesNewAddresses) {
    testsupport::FreshSettings settings; // NET_INTERFACES ["lo"] does not narrow the local test
    FakeSystem sys;
    EXPECT_TRUE(sys.book.is_local_address("192.0.2.9"));
    // Link-local addresses count as local although the address list leaves them out, and the text
    // matches without its "%3".
    EXPECT_TRUE(sys.book.is_local_address("fe80::9"));
    EXPECT_TRUE(sys.book.is_local_address("0:0::1"));
    EXPECT_FALSE(sys.book.is_local_address("203.0.113.5"));
    EXPECT_THROW(sys.book.is_local_address("no address"), AddressError);

    sys.interfaces.push_back({"wlan0", "", {"203.0.113.5"}, {}});
    sys.now += 5;
    // At 1005 the answer still rests on the addresses read at 1000. At 1010.1 they are older than
    // ten seconds and are read again.
    EXPECT_FALSE(sys.book.is_local_address("203.0.113.5"));
    sys.now += 5.1;
    EXPECT_TRUE(sys.book.is_local_address("203.0.113.5"));
}

TEST(AddressBook, BrokenInterfaceIsLoggedAndSkipped) {
    testsupport::FreshSettings settings;
    settings->set("NET_INTERFACES", nlohmann::ordered_json::array());
    settings->set("LOG_IFACES", true);
    net_test::LogCapture log;
    FakeSystem sys;
    // The broken interface goes first, so an error that ended the whole read would lose the four
    // good addresses behind it.
    sys.interfaces.insert(sys.interfaces.begin(), InterfaceAddresses{"bad0", "", {"300.1.1.1"}, {}});
    EXPECT_EQ(texts(sys.book.get_all_address_info()).size(), 4u);
    EXPECT_TRUE(log.contains("Cannot read the addresses of interface bad0"));
    EXPECT_TRUE(log.contains("lo ['127.0.0.1', '::1']"));
}

TEST(AddressBook, SystemListOnThisMachineIsLoopbackOnly) {
    testsupport::FreshSettings settings; // NET_INTERFACES ["lo"], as every test sets it
    AddressBook book;
    const auto list = book.get_all_address_info();
    // Without this check an empty list would let the loop below pass without testing anything.
    ASSERT_FALSE(list.empty());
    for (const auto& info : list)
        EXPECT_TRUE(info.is_loopback()) << info.ip();
    EXPECT_TRUE(is_local_address("127.0.0.1"));
}

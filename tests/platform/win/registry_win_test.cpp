// The registry adapter against the real registry: keys written as installers leave them and
// walked and deleted as the driver and service code read them.
#include "platform/registry.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace wintest;
using platform::RegistryError;
using platform::RegistryHive;

namespace {

HKEY root_of(RegistryHive hive) {
    return hive == RegistryHive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

// Writes a value as an installer would, in the 64-bit view (or the 32-bit one).
void put(RegistryHive hive, const std::string& path, const std::string& name, DWORD type,
         const std::wstring& data, REGSAM view = KEY_WOW64_64KEY) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root_of(hive), widen(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS)
        << path;
    if (!name.empty() || !data.empty())
        RegSetValueExW(key, widen(name).c_str(), 0, type, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

void put_dword(RegistryHive hive, const std::string& path, const std::string& name, DWORD value) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(root_of(hive), widen(path).c_str(), 0, nullptr, 0,
                              KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, widen(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof value);
    RegCloseKey(key);
}

bool key_exists(RegistryHive hive, const std::string& path, REGSAM view = KEY_WOW64_64KEY) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root_of(hive), widen(path).c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

class RegistryAdapter : public testing::TestWithParam<RegistryHive> {
protected:
    void TearDown() override { RegDeleteTreeW(root_of(GetParam()), widen(m_base).c_str()); }
    platform::Registry& registry = platform::system_registry();
    std::string m_base = "SOFTWARE\\" + unique_name("KolvraneTest");
};

} // namespace

TEST_P(RegistryAdapter, WalksAnUninstallListAndReadsEveryTextForm) {
    const RegistryHive hive = GetParam();
    const std::string uninstall = m_base + "\\Uninstall";
    put(hive, uninstall + "\\{6A1F0C2E-0001}", "DisplayName", REG_SZ, L"Kolvrane Thunderbolt Driver");
    put(hive, uninstall + "\\{6A1F0C2E-0002}", "DisplayName", REG_SZ, L"K\u00f6lvrane \u20ac Tools");
    put(hive, uninstall + "\\NoName", "", REG_SZ, L"");
    put(hive, uninstall + "\\NoName", "InstallLocation", REG_EXPAND_SZ, L"%ProgramFiles%\\Kolvrane");
    put(hive, m_base + "\\DriverStore\\kolvraneaudio.inf_1", "DependentInstaller", REG_MULTI_SZ,
        std::wstring(L"{GUID-A}\0{GUID-B}\0", 19));
    put_dword(hive, uninstall + "\\NoName", "Version", 7);

    auto products = registry.subkeys(hive, uninstall);
    std::sort(products.begin(), products.end());
    EXPECT_EQ(products, (std::vector<std::string>{"NoName", "{6A1F0C2E-0001}", "{6A1F0C2E-0002}"}));

    struct Case {
        std::string key, value;
        std::optional<std::vector<std::string>> expected;
    };
    const Case cases[] = {
        {uninstall + "\\{6A1F0C2E-0001}", "DisplayName", {{"Kolvrane Thunderbolt Driver"}}},
        {uninstall + "\\{6A1F0C2E-0002}", "DisplayName", {{"K\xc3\xb6lvrane \xe2\x82\xac Tools"}}},
        {uninstall + "\\NoName", "InstallLocation", {{"%ProgramFiles%\\Kolvrane"}}}, // left unexpanded
        {m_base + "\\DriverStore\\kolvraneaudio.inf_1", "DependentInstaller", {{"{GUID-A}", "{GUID-B}"}}},
        {uninstall + "\\NoName", "DisplayName", std::nullopt},  // a missing value
        {uninstall + "\\Missing", "DisplayName", std::nullopt}, // a missing key
    };
    for (const auto& c : cases)
        EXPECT_EQ(registry.strings(hive, c.key, c.value), c.expected) << c.key << " " << c.value;
    EXPECT_THROW(registry.strings(hive, uninstall + "\\NoName", "Version"), RegistryError) << "no text";
    EXPECT_THROW(registry.subkeys(hive, m_base + "\\Missing"), RegistryError);
    EXPECT_EQ(registry.subkeys(hive, uninstall + "\\NoName"), std::vector<std::string>{});
}

TEST_P(RegistryAdapter, DeletesATreeOnceAndLeavesItsSiblings) {
    const RegistryHive hive = GetParam();
    put(hive, m_base + "\\ASIO\\Kolvrane Thunderbolt\\Deep\\Deeper", "CLSID", REG_SZ, L"{X}");
    put(hive, m_base + "\\ASIO\\Other Driver", "CLSID", REG_SZ, L"{Y}");
    EXPECT_TRUE(registry.delete_tree(hive, m_base + "\\ASIO\\Kolvrane Thunderbolt"));
    EXPECT_FALSE(key_exists(hive, m_base + "\\ASIO\\Kolvrane Thunderbolt"));
    EXPECT_TRUE(key_exists(hive, m_base + "\\ASIO\\Other Driver"));
    EXPECT_FALSE(registry.delete_tree(hive, m_base + "\\ASIO\\Kolvrane Thunderbolt")) << "gone already";
    EXPECT_FALSE(registry.delete_tree(hive, m_base + "\\NoParent\\Leaf"));
}

INSTANTIATE_TEST_SUITE_P(Hives, RegistryAdapter,
                         testing::Values(RegistryHive::CurrentUser, RegistryHive::LocalMachine),
                         [](const auto& info) {
                             return info.param == RegistryHive::LocalMachine ? "LocalMachine" : "CurrentUser";
                         });

TEST(RegistryViews, AWow6432NodePathIsThe32BitViewOfTheKey) {
    auto& registry = platform::system_registry();
    const std::string leaf = unique_name("KolvraneAsio");
    // What a 32-bit installer writes under SOFTWARE\ASIO lands in the 32-bit view.
    put(RegistryHive::LocalMachine, "SOFTWARE\\ASIO\\" + leaf, "CLSID", REG_SZ, L"{Z}", KEY_WOW64_32KEY);
    if (!key_exists(RegistryHive::LocalMachine, "SOFTWARE\\WOW6432Node\\ASIO\\" + leaf)) {
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, widen("SOFTWARE\\ASIO\\" + leaf).c_str(), KEY_WOW64_32KEY, 0);
        GTEST_SKIP() << "this Wine prefix keeps no separate 32-bit registry view";
    }
    EXPECT_FALSE(key_exists(RegistryHive::LocalMachine, "SOFTWARE\\ASIO\\" + leaf))
        << "not in the 64-bit view";
    EXPECT_EQ(registry.strings(RegistryHive::LocalMachine, "SOFTWARE\\WOW6432Node\\ASIO\\" + leaf, "CLSID"),
              std::vector<std::string>{"{Z}"});
    EXPECT_TRUE(registry.delete_tree(RegistryHive::LocalMachine, "SOFTWARE\\WOW6432Node\\ASIO\\" + leaf));
    EXPECT_FALSE(key_exists(RegistryHive::LocalMachine, "SOFTWARE\\ASIO\\" + leaf, KEY_WOW64_32KEY));
}

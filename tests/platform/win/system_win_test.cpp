// The small system adapters: the running program, stacks, thread names, rights, local time,
// the power source, the interface language and the desktop's top-level windows.
#include "platform/os.h"
#include "platform/power.h"
#include "platform/power_source.h"
#include "platform/top_windows.h"
#include "platform/ui_language.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

using namespace wintest;

TEST(SystemOs, TheExecutablePathNamesThisProgram) {
    const std::string path = platform::executable_path();
    EXPECT_EQ(path, self_path());
    EXPECT_TRUE(file_exists(path));
    EXPECT_EQ(path.substr(path.size() - 4), ".exe");
}

TEST(SystemOs, AStackIsCapturedAndDescribedLineByLine) {
    const auto frames = platform::capture_stack(0);
    ASSERT_FALSE(frames.empty());
    const std::string text = platform::describe_stack(frames);
    EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), frames.size());
}

TEST(SystemOs, ThreadsAreNamedAndNumberedEachOnItsOwn) {
    std::uint64_t other_id = 0;
    std::wstring other_name;
    std::thread([&] {
        platform::set_current_thread_name("PWR_MONITOR");
        other_id = platform::current_thread_id();
        // Looked up as the adapter does: older headers and systems lack the call.
        using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
        auto get = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
        PWSTR name = nullptr;
        if (get && SUCCEEDED(get(GetCurrentThread(), &name))) {
            other_name = name;
            LocalFree(name);
        }
    }).join();
    EXPECT_NE(other_id, platform::current_thread_id());
    EXPECT_EQ(platform::current_thread_id(), GetCurrentThreadId());
    EXPECT_EQ(other_name, L"PWR_MONITOR");
}

TEST(SystemOs, AdministratorRightsAreTheTokensMembership) {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                             &admins);
    BOOL member = FALSE;
    CheckTokenMembership(nullptr, admins, &member);
    FreeSid(admins);
    EXPECT_EQ(platform::current_process_has_admin(), member != FALSE);
}

TEST(SystemOs, LocalTimeAgreesWithTheSystemsTimeZone) {
    const std::time_t t = 1718000000; // a summer day, so daylight time shows where it applies
    const std::tm local = platform::local_time(t);
    // The same moment through Win32's own conversion.
    ULARGE_INTEGER ticks;
    ticks.QuadPart = (static_cast<ULONGLONG>(t) + 11644473600ULL) * 10000000ULL;
    FILETIME utc{ticks.LowPart, ticks.HighPart};
    SYSTEMTIME utc_time{}, local_time{};
    FileTimeToSystemTime(&utc, &utc_time);
    SystemTimeToTzSpecificLocalTime(nullptr, &utc_time, &local_time);
    EXPECT_EQ(local.tm_year + 1900, local_time.wYear);
    EXPECT_EQ(local.tm_mon + 1, local_time.wMonth);
    EXPECT_EQ(local.tm_mday, local_time.wDay);
    EXPECT_EQ(local.tm_hour, local_time.wHour);
    EXPECT_EQ(local.tm_min, local_time.wMinute);
}

TEST(SystemPower, TheSourceAgreesWithWhatLinuxReportsOfThisMachine) {
    const auto status = platform::make_power_source()->status();
    // Wine shows the machine it runs on: the Linux reading of the same supplies must agree.
    const auto linux_view =
        platform::linux_power_status(platform::read_linux_power_supplies("Z:\\sys\\class\\power_supply"));
    EXPECT_EQ(status.battery_present, linux_view.battery_present);
    if (linux_view.supply != platform::PowerSupply::Unknown) {
        EXPECT_EQ(status.supply, linux_view.supply);
    }
    EXPECT_NE(status.supply, platform::PowerSupply::Unknown) << "GetSystemPowerStatus gave no answer";
    EXPECT_EQ(platform::make_power_monitor(), nullptr) << "broadcasts reach the window instead";
    EXPECT_FALSE(platform::disable_app_nap());
}

TEST(SystemLanguage, TheInterfaceLanguageIsALanguageAndRegion) {
    // A language tag as the online-service requests send it, without the terminating zero.
    const std::string locale = platform::user_ui_locale();
    EXPECT_TRUE(std::regex_match(locale, std::regex("[a-z]{2,3}-[A-Z]{2}"))) << locale;
}

TEST(SystemWindows, AWindowOfThisProgramIsListedAndBroughtForward) {
    const std::wstring title = widen(unique_name("Kolvrane Launcher test"));
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"KolvraneTestWindow";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(0, L"KolvraneTestWindow", title.c_str(), WS_OVERLAPPEDWINDOW, 0, 0, 200,
                                  100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!window)
        GTEST_SKIP() << "Wine has no window driver here (error " << GetLastError() << ")";
    // The power notifications of a window: accepted (Wine never sends the broadcasts).
    platform::register_window_power_notifications(window);

    const auto windows = platform::list_top_level_windows();
    const auto found = std::find_if(windows.begin(), windows.end(), [&](const auto& w) {
        return w.handle == reinterpret_cast<std::uintptr_t>(window);
    });
    ASSERT_NE(found, windows.end());
    EXPECT_EQ(found->title, narrow(title));
    EXPECT_EQ(found->process_id, GetCurrentProcessId());
    EXPECT_EQ(found->executable_base_name, "test_windows_adapters");
    EXPECT_FALSE(IsWindowVisible(window));
    platform::show_and_focus_window(reinterpret_cast<std::uintptr_t>(window));
    EXPECT_TRUE(IsWindowVisible(window));
    DestroyWindow(window);
}

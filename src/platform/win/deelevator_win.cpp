// Starting a program at normal rights from an elevated process: the desktop shell (Explorer)
// runs unelevated, so a start asked of its dispatch object gets the user's ordinary token.
// Win32 and standard headers only.
#include "platform/win/deelevator_win.h"

#include <windows.h>

#include <exdisp.h>
#include <objbase.h>
#include <oleauto.h>
#include <servprov.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlobj.h>

#include <cstdio>

namespace platform::win {

namespace {

// The service id under which a shell window offers its top-level browser.
const GUID kTopLevelBrowser = {0x4C96BE40, 0x915C, 0x11CF, {0x99, 0xD3, 0x00, 0xAA, 0x00, 0x4A, 0xE8, 0x37}};

// Owns one COM reference and releases it at the end of its scope, so each early return in
// desktop_shell_dispatch drops the interfaces fetched so far. It cannot be copied, because the
// copy would release the same reference a second time.
template <class T> class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    // Gives a call the place to store a new interface. The old reference is released first, since
    // overwriting the pointer would leak it.
    T** out() {
        reset();
        return &m_ptr;
    }
    void** out_void() { return reinterpret_cast<void**>(out()); }
    T* operator->() const { return m_ptr; }
    T* get() const { return m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }
    void reset() {
        if (m_ptr)
            m_ptr->Release();
        m_ptr = nullptr;
    }

private:
    T* m_ptr = nullptr;
};

class BString {
public:
    explicit BString(const std::wstring& text) : m_text(SysAllocString(text.c_str())) {}
    ~BString() { SysFreeString(m_text); }
    BString(const BString&) = delete;
    BString& operator=(const BString&) = delete;
    BSTR get() const { return m_text; }

private:
    BSTR m_text;
};

// Walks from the shell's window list to the desktop window, its browser, the active view and that
// view's background object, whose Application is the dispatch object living in the shell's own
// process. A start asked of it therefore uses the shell's token. A missing link ends the walk with
// that step's error code.
HRESULT desktop_shell_dispatch(ComPtr<IShellDispatch2>& dispatch) {
    ComPtr<IShellWindows> windows;
    HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                  windows.out_void());
    if (FAILED(hr))
        return hr;
    VARIANT location{};
    VariantInit(&location);
    V_VT(&location) = VT_I4;
    V_I4(&location) = CSIDL_DESKTOP;
    VARIANT empty{};
    VariantInit(&empty);
    long hwnd = 0;
    ComPtr<IDispatch> desktop;
    hr = windows->FindWindowSW(&location, &empty, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, desktop.out());
    // FindWindowSW answers S_FALSE when it finds no desktop window, and FAILED does not catch
    // that. It becomes E_FAIL here, so the caller sees a failure.
    if (hr != S_OK || !desktop)
        return FAILED(hr) ? hr : E_FAIL;
    ComPtr<IServiceProvider> provider;
    if (FAILED(hr = desktop->QueryInterface(IID_IServiceProvider, provider.out_void())))
        return hr;
    ComPtr<IShellBrowser> browser;
    if (FAILED(hr = provider->QueryService(kTopLevelBrowser, IID_IShellBrowser, browser.out_void())))
        return hr;
    ComPtr<IShellView> view;
    if (FAILED(hr = browser->QueryActiveShellView(view.out())))
        return hr;
    ComPtr<IDispatch> background;
    if (FAILED(hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.out_void())))
        return hr;
    ComPtr<IShellFolderViewDual> folder_view;
    if (FAILED(hr = background->QueryInterface(IID_IShellFolderViewDual, folder_view.out_void())))
        return hr;
    ComPtr<IDispatch> application;
    if (FAILED(hr = folder_view->get_Application(application.out())))
        return hr;
    return application->QueryInterface(IID_IShellDispatch2, dispatch.out_void());
}

unsigned long start_directly(const std::wstring& program, const std::wstring& parameters) {
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // SEE_MASK_NOASYNC completes the start before the call returns; the process may end right
    // afterwards, which would cut off a start still running in the background.
    info.fMask = SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = program.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_SHOWNORMAL;
    return ShellExecuteExW(&info) ? 0 : GetLastError();
}

} // namespace

unsigned long start_unelevated(const std::wstring& program, const std::wstring& parameters) {
    // S_FALSE (COM already initialised on this thread) counts as success and needs its own
    // CoUninitialize; RPC_E_CHANGED_MODE is a failure and must not get one.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    unsigned long result = 0;
    {
        // The inner block releases the dispatch object before CoUninitialize runs; a later Release
        // would reach into COM after its shutdown.
        ComPtr<IShellDispatch2> dispatch;
        if (SUCCEEDED(desktop_shell_dispatch(dispatch))) {
            BString file(program);
            VARIANT args{}, dir{}, operation{}, show{};
            VariantInit(&args);
            V_VT(&args) = VT_BSTR;
            V_BSTR(&args) = SysAllocString(parameters.c_str());
            VariantInit(&dir);
            VariantInit(&operation);
            V_VT(&operation) = VT_BSTR;
            V_BSTR(&operation) = SysAllocString(L"open");
            VariantInit(&show);
            V_VT(&show) = VT_I4;
            V_I4(&show) = SW_SHOWNORMAL;
            const HRESULT hr = dispatch->ShellExecute(file.get(), args, dir, operation, show);
            // Passing the variants by value does not hand over their strings, so both are freed
            // here. `file` frees its own, and `dir` and `show` hold no memory.
            VariantClear(&args);
            VariantClear(&operation);
            result = SUCCEEDED(hr) ? 0 : static_cast<unsigned long>(hr);
        } else {
            result = start_directly(program, parameters);
        }
    }
    if (SUCCEEDED(init))
        CoUninitialize();
    return result;
}

int deelevator_main() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!argv || count < 2) {
        std::fprintf(stderr, "usage: deelevator PROGRAM [ARGUMENTS]\n");
        if (argv)
            LocalFree(argv);
        return 2;
    }
    const std::wstring program = argv[1];
    // The argument text is expected as one argument, already quoted for the target: with app.exe
    // and "-a -b" on the command line, the parameters are -a -b.
    const std::wstring parameters = count > 2 ? argv[2] : L"";
    LocalFree(argv);
    const unsigned long result = start_unelevated(program, parameters);
    if (result != 0)
        std::fprintf(stderr, "deelevator: start failed with 0x%08lx\n", result);
    return result == 0 ? 0 : 1;
}

} // namespace platform::win

#pragma once
// Helpers of the Windows adapter tests: fresh names and folders, and this program started again
// as a child in one of the modes of child_main (chosen by the environment, so that every
// argument of the command line is the test's own).
#include <windows.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wintest {

/// Environment variables of a child: its mode, and the files and events of that mode.
inline constexpr const char* kChildMode = "KOLVRANE_CHILD";
inline constexpr const char* kChildOut = "KOLVRANE_CHILD_OUT";     // what the child writes
inline constexpr const char* kChildArgs = "KOLVRANE_CHILD_ARGS";   // arguments handed over in a file
inline constexpr const char* kChildName = "KOLVRANE_CHILD_NAME";   // the named object it uses
inline constexpr const char* kChildReady = "KOLVRANE_CHILD_READY"; // event it sets when ready
inline constexpr const char* kChildGo = "KOLVRANE_CHILD_GO";       // event it waits for before it ends

/// A first argument "--kolvrane-child-echo=FILE" makes the program an echo child writing FILE,
/// for starts that do not pass the environment on.
inline constexpr const char* kEchoArgument = "--kolvrane-child-echo=";

/// The modes; returns the child's exit status.
int child_main(const std::string& mode, int argc, char** argv);

/// A name no other test or run uses.
std::string unique_name(const std::string& stem);

/// A new folder under the temporary folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "\\" + name; }

private:
    std::string m_path;
};

/// A manual-reset named event, created by the test and opened by children.
class Event {
public:
    explicit Event(const std::string& name);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    const std::string& name() const { return m_name; }
    void set();
    bool wait(DWORD milliseconds);

private:
    std::string m_name;
    HANDLE m_handle;
};

struct Child {
    HANDLE process = nullptr;
    DWORD pid = 0;
    ~Child();
    /// The exit status, or none when it is still running after `milliseconds`.
    std::optional<DWORD> wait(DWORD milliseconds);
};

/// This program's path.
std::string self_path();
/// The folder of this program, where the de-elevator lies too.
std::string self_folder();

/// Starts `program` (this program by default) with `arguments` (plain words only: the test's own
/// quoting is kept trivial) and these environment variables added.
std::unique_ptr<Child> start_child(const std::map<std::string, std::string>& environment,
                                   const std::vector<std::string>& arguments = {},
                                   const std::string& program = {}, DWORD flags = 0);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

/// Arguments as length-prefixed records ("5:hello"), so any byte survives the way.
std::string encode_arguments(const std::vector<std::string>& arguments);
std::vector<std::string> decode_arguments(const std::string& text);

/// Retries `condition` every few milliseconds until it holds or `milliseconds` passed.
bool wait_until(const std::function<bool()>& condition, DWORD milliseconds = 10000);

std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

} // namespace wintest

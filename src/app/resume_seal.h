#pragma once
// Binds a stored resume command to the elevated relaunch that carries it. The elevation store
// lies in a folder every local user can write, so an elevated instance acts only on commands
// that the instance which relaunched it wrote: that instance makes a random secret, stores a MAC
// (HMAC-SHA-256) of each of its commands beside it, and hands the secret over in a file that
// only its own user (and the administrator) can read, named on the elevated command line. An
// elevated instance without the secret acts on no command.
#include "frame/persistent_storage.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app {

/// The shared elevation store's name.
inline constexpr const char* kElevationStoreName = "elevator";
/// The command-line option that names the secret's file.
inline constexpr const char* kResumeKeyOption = "--resume-key";

class ResumeSeal {
public:
    using Json = nlohmann::ordered_json;

    /// Remembers the command this process wrote under `key` (none forgets it). Any thread.
    void wrote(const std::string& key, const Json& command);
    /// Before an elevated relaunch: a fresh secret, the MAC of every remembered command stored
    /// beside it in `store` (under the key and ".mac"), and the secret in a new private file. The
    /// arguments that name the file for the relaunch; none when it could not be written (logged:
    /// the elevated instance then resumes nothing).
    std::vector<std::string> seal(frame::Storage store);
    /// In an elevated instance at start: takes the secret from the file that `args` name and
    /// removes the file. A file that is missing, a link, or readable by others gives no secret.
    void open_from_arguments(const std::vector<std::string>& args);
    /// Whether `command` under `key` carries the MAC of this instance's secret.
    bool verify(const frame::Storage& store, const std::string& key, const Json& command) const;
    bool has_secret() const;
    /// Tests: forgets the secret and the remembered commands, as a new process would.
    void reset();

    /// Where the secret's files are made: a folder only this user can enter.
    static std::string private_folder();
    /// Tests: another folder for the secret's files (empty: the user's).
    static void set_private_folder(std::string folder);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_written; // key -> canonical text
    std::optional<std::string> m_secret;          // raw bytes
};

/// The process's seal.
ResumeSeal& resume_seal();
/// `args` without the resume-key option and its value (a relaunch makes its own).
std::vector<std::string> without_resume_key(const std::vector<std::string>& args);

} // namespace app

/*
 * Signs stored commands in the process that relaunches and checks them in the one it starts. In
 * the first, `wrote` collects command texts and `seal` later signs them all with one fresh secret;
 * in the second, `open_from_arguments` has to load that secret before `verify` can accept
 * anything. Both sides must arrive at the same bytes, so they share `canonical`, `mac_of` and
 * `mac_key`. One mutex guards the remembered texts and the secret, and it is not held while the
 * store or the secret's file is accessed.
 */
#include "app/resume_seal.h"

#include "frame/log.h"
#include "platform/os.h"
#include "platform/raw_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace app {

namespace {

constexpr std::size_t kSecretBytes = 32;

std::string& folder_override() {
    static std::string folder;
    return folder;
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// Two lowercase digits per byte, high half first: 0x3f becomes "3f". `unhex` reads back exactly
// this form.
std::string hex(const unsigned char* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t k = 0; k < size; ++k) {
        out += digits[data[k] >> 4];
        out += digits[data[k] & 15];
    }
    return out;
}

// Uppercase digits and odd lengths are refused. Empty text yields an empty string rather than
// `nullopt`, so the caller still has to check the length.
std::optional<std::string> unhex(const std::string& text) {
    if (text.size() % 2)
        return std::nullopt;
    std::string out;
    for (std::size_t k = 0; k < text.size(); k += 2) {
        const auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(text[k]), lo = nibble(text[k + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    return out;
}

// Compact text with non-ASCII characters escaped; invalid UTF-8 is replaced, where the default
// handler would throw. Member order is kept, so the same members in another order give another
// text and therefore another MAC.
std::string canonical(const nlohmann::ordered_json& command) {
    return command.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

std::string mac_of(const std::string& secret, const std::string& key, const std::string& text) {
    // The key is part of what is signed: a command is not valid under another owner's key.
    const std::string message = key + '\n' + text;
    // Large enough for any OpenSSL digest; SHA-256 fills 32 bytes, so the result is 64 hex digits.
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &size);
    return hex(out, size);
}

std::string mac_key(const std::string& key) {
    return key + ".mac";
}

} // namespace

ResumeSeal& resume_seal() {
    static auto* seal = new ResumeSeal;
    return *seal;
}

void ResumeSeal::set_private_folder(std::string folder) {
    folder_override() = std::move(folder);
}

std::string ResumeSeal::private_folder() {
    if (!folder_override().empty())
        return folder_override();
    switch (platform::current_os()) {
    case platform::Os::Windows:
        // The user's local application data: its access list admits only the user and the system.
        return (fs::path(env("LOCALAPPDATA")) / "Kolvrane" / "relaunch").string();
    case platform::Os::MacOS:
        return (fs::path(env("HOME")) / "Library" / "Application Support" / "Kolvrane" / "relaunch").string();
    default:
        if (!env("XDG_RUNTIME_DIR").empty())
            return (fs::path(env("XDG_RUNTIME_DIR")) / "kolvrane").string();
        return (fs::path(env("HOME")) / ".cache" / "kolvrane").string();
    }
}

// Keeps the text and not a MAC, because the secret to sign with is made only in `seal`. A second
// command under the same key replaces the first.
void ResumeSeal::wrote(const std::string& key, const Json& command) {
    std::lock_guard lock(m_mutex);
    if (command.is_null())
        m_written.erase(key);
    else
        m_written[key] = canonical(command);
}

std::vector<std::string> ResumeSeal::seal(frame::Storage store) {
    unsigned char raw[kSecretBytes];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        frame::e("No random secret for the relaunch: the elevated instance resumes nothing");
        return {};
    }
    const std::string secret(reinterpret_cast<const char*>(raw), sizeof raw);
    OPENSSL_cleanse(raw, sizeof raw);
    // Signing works on a copy, so other threads can go on calling `wrote` while the store is busy;
    // what they add after this point is not covered by this seal.
    std::map<std::string, std::string> written;
    {
        std::lock_guard lock(m_mutex);
        m_secret = secret;
        written = m_written;
    }
    for (const auto& [key, text] : written)
        store->set(mac_key(key), mac_of(secret, key, text));
    store->sync();

    std::error_code ec;
    const fs::path folder = private_folder();
    fs::create_directories(folder, ec);
    // `create_directories` leaves an existing folder's permissions as they are, so they are set
    // here in either case.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    const fs::path file =
        folder / ("resume-" + hex(reinterpret_cast<const unsigned char*>(secret.data()), 6) + ".key");
    platform::RawFile out;
    // The file gets its owner-only mode as it is created, before the secret is written into it.
    if (!out.create_new(file.string(), 0600) ||
        !out.write(hex(reinterpret_cast<const unsigned char*>(secret.data()), secret.size()))) {
        frame::e("The relaunch's secret cannot be written to", file.string(),
                 ": the elevated instance resumes nothing");
        return {};
    }
    out.close();
    return {kResumeKeyOption, file.string()};
}

void ResumeSeal::open_from_arguments(const std::vector<std::string>& args) {
    std::string path;
    // The last occurrence wins, and an option at the very end without a value is passed over.
    for (std::size_t k = 0; k + 1 < args.size(); ++k)
        if (args[k] == kResumeKeyOption)
            path = args[k + 1];
    if (path.empty())
        return;
    std::error_code ec;
    // `symlink_status` looks at the link itself, so a link is not taken for the regular file it
    // points to. The permission bits are compared only outside Windows.
    const auto status = fs::symlink_status(path, ec);
    const bool plain =
        !ec && fs::is_regular_file(status) &&
        (platform::current_os() == platform::Os::Windows ||
         (status.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none);
    std::string text;
    if (plain) {
        std::ifstream in(path, std::ios::binary);
        std::getline(in, text);
    }
    // Removed whether or not it was accepted, so the secret serves one start; the text has already
    // been read.
    fs::remove(path, ec);
    const auto secret = plain ? unhex(text) : std::nullopt;
    if (!secret || secret->size() != kSecretBytes) {
        frame::w("The relaunch's secret in", path, "is unusable: no stored command is resumed");
        return;
    }
    std::lock_guard lock(m_mutex);
    m_secret = *secret;
}

// Every doubtful case is a false: no secret, no stored MAC, a MAC that is not a string, or one
// that differs.
bool ResumeSeal::verify(const frame::Storage& store, const std::string& key, const Json& command) const {
    std::optional<std::string> secret;
    {
        std::lock_guard lock(m_mutex);
        secret = m_secret;
    }
    if (!secret)
        return false;
    const Json stored = store->get(mac_key(key), nullptr);
    if (!stored.is_string())
        return false;
    const std::string expected = mac_of(*secret, key, canonical(command));
    const std::string& given = stored.get_ref<const std::string&>();
    // The sizes are compared first because `CRYPTO_memcmp` reads the same number of bytes from
    // both sides; its running time does not depend on where they differ.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

bool ResumeSeal::has_secret() const {
    std::lock_guard lock(m_mutex);
    return m_secret.has_value();
}

void ResumeSeal::reset() {
    std::lock_guard lock(m_mutex);
    m_secret.reset();
    m_written.clear();
}

// {"app", "--resume-key", "f", "--x"} becomes {"app", "--x"}. An option at the end without a value
// is dropped alone.
std::vector<std::string> without_resume_key(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (std::size_t k = 0; k < args.size(); ++k) {
        if (args[k] == kResumeKeyOption) {
            ++k;
            continue;
        }
        out.push_back(args[k]);
    }
    return out;
}

} // namespace app

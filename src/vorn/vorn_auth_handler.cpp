#include "vorn/vorn_auth_handler.h"

#include "frame/locations.h"
#include "frame/settings.h"
#include "vorn/vorn_errors.h"

#include <QByteArray>

#include <chrono>
#include <filesystem>

namespace vorn {

namespace {

double system_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string required_text(const char* setting) {
    auto value = settingskit::settings().get(setting);
    if (!value.is_string() || value.get<std::string>().empty())
        throw VornException(std::string("The setting ") + setting + " must be a non-empty text");
    return value.get<std::string>();
}

VornAuthHandler::Bytes parse_key(const std::string& hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    VornAuthHandler::Bytes key;
    bool valid = hex.size() == 2 * VornAuthHandler::key_size;
    for (std::size_t k = 0; valid && k < hex.size(); k += 2) {
        int hi = digit(hex[k]), lo = digit(hex[k + 1]);
        valid = hi >= 0 && lo >= 0;
        key.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    if (!valid)
        throw VornException("The setting VORN_TOKEN_KEY must hold 166 bytes as hexadecimal text");
    return key;
}

} // namespace

std::string VornAuthHandler::store_path() {
    return (std::filesystem::path(frame::locations().kolvrane_folder) / store_name).string();
}

VornAuthHandler::VornAuthHandler(Clock clock)
    : m_clock(clock ? std::move(clock) : Clock(system_seconds)), m_client_id(required_text("VORN_CLIENT_ID")),
      m_client_secret(required_text("VORN_CLIENT_SECRET")),
      m_key(parse_key(required_text("VORN_TOKEN_KEY"))) {
    const QByteArray pair = QByteArray::fromStdString(m_client_id + ":" + m_client_secret);
    m_client_credentials = "Basic " + pair.toBase64().toStdString();
    std::filesystem::create_directories(frame::locations().kolvrane_folder);
    // The tokens are the user's alone; another user's Launcher finds the file unreadable and
    // starts logged out.
    m_storage = frame::get_storage(store_path(), frame::StorageMode::CREATE, frame::StorageFormat::BINARY,
                                   frame::FileAccess::OwnerOnly);
}

void VornAuthHandler::set_clock(Clock clock) {
    m_clock = clock ? std::move(clock) : Clock(system_seconds);
}

VornAuthHandler::Json VornAuthHandler::oauth2() {
    auto record = m_storage->get(record_key);
    if (!record.is_object()) {
        clear();
        return Json::object();
    }
    return record;
}

void VornAuthHandler::clear() {
    m_storage->set(record_key, Json::object());
    m_storage->sync();
}

VornAuthHandler::Json VornAuthHandler::field(const char* key) const {
    auto record = m_storage->get(record_key);
    if (!record.is_object())
        return nullptr;
    auto it = record.find(key);
    return it == record.end() ? Json(nullptr) : *it;
}

void VornAuthHandler::put(const char* key, Json value, bool save) {
    m_storage->update([&](Json& map) {
        auto& record = map[record_key];
        if (!record.is_object())
            record = Json::object();
        record[key] = std::move(value);
    });
    if (save)
        m_storage->sync();
}

std::string VornAuthHandler::username() const {
    auto v = field("user");
    return v.is_string() ? v.get<std::string>() : "";
}

void VornAuthHandler::set_username(const std::string& value) {
    put("user", value, true);
}

std::string VornAuthHandler::email() const {
    auto v = field("email");
    return v.is_string() ? v.get<std::string>() : "";
}

void VornAuthHandler::set_email(const std::string& value) {
    put("email", value, true);
}

std::string VornAuthHandler::token(const char* key) const {
    auto v = field(key);
    if (v.is_null())
        throw VornMissingKey(std::string("No ") + key + " stored");
    return unscramble(v);
}

std::string VornAuthHandler::access_token() const {
    return token("access_token");
}

void VornAuthHandler::set_access_token(const Json& value) {
    put("access_token", Json::binary(scramble(value)), true);
}

std::string VornAuthHandler::refresh_token() const {
    return token("refresh_token");
}

void VornAuthHandler::set_refresh_token(const Json& value) {
    put("refresh_token", Json::binary(scramble(value)), true);
}

VornAuthHandler::Json VornAuthHandler::token_type() const {
    return field("token_type");
}

void VornAuthHandler::set_token_type(const Json& value) {
    put("token_type", value, false);
}

double VornAuthHandler::expires_in() const {
    auto v = field("expires_in");
    return v.is_number() ? v.get<double>() : 0.0;
}

void VornAuthHandler::set_expires_in(double seconds) {
    put("expires_in", now() + seconds - 120.0, false);
}

bool VornAuthHandler::will_expire_soon() const {
    return now() >= expires_in() + 60.0;
}

bool VornAuthHandler::has_valid_credentials() const {
    try {
        return !username().empty() && !email().empty() && !access_token().empty() && !refresh_token().empty();
    } catch (...) {
        return false;
    }
}

std::string VornAuthHandler::authorization(const std::string& url, const std::string& body,
                                           const std::string& login_url) const {
    const bool refresh = url == login_url && body.find("grant_type") != std::string::npos &&
                         body.find("refresh_token") != std::string::npos;
    if (refresh)
        return m_client_credentials;
    auto stored = field("access_token");
    if (!stored.is_binary() && !stored.is_string())
        return m_client_credentials; // none, or an unreadable one: act as logged out
    return "Bearer " + unscramble(stored);
}

VornAuthHandler::Bytes VornAuthHandler::scramble(const Json& value) const {
    Bytes data;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        data.assign(text.begin(), text.end());
    } else if (value.is_binary()) {
        const auto& bytes = value.get_binary();
        data.assign(bytes.begin(), bytes.end());
    } else {
        throw VornException("Unsupported type");
    }
    for (std::size_t k = 0; k < data.size(); ++k)
        data[k] ^= m_key[k % m_key.size()];
    return data;
}

std::string VornAuthHandler::unscramble(const Json& stored) const {
    Bytes data = scramble(stored);
    return std::string(data.begin(), data.end());
}

} // namespace vorn

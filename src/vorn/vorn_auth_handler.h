#pragma once
// The account's OAuth2 tokens in the small store "vorn" (binary form), scrambled with the
// build's key, and the choice of the Authorization header of every outgoing request.
#include "frame/persistent_storage.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorn {

class VornAuthHandler {
public:
    using Json = nlohmann::ordered_json;
    using Bytes = std::vector<std::uint8_t>;
    /// Seconds since the epoch.
    using Clock = std::function<double()>;

    static constexpr const char* store_name = "vorn";
    static constexpr const char* record_key = "vorn_oauth2";
    static constexpr std::size_t key_size = 166;

    /// Opens the store in the shared data folder and reads the client credentials and the
    /// scrambling key from the settings VORN_CLIENT_ID, VORN_CLIENT_SECRET, VORN_TOKEN_KEY.
    explicit VornAuthHandler(Clock clock = {});

    const frame::Storage& storage() const { return m_storage; }
    /// Path of the token store.
    static std::string store_path();

    std::string username() const;
    void set_username(const std::string& value);
    std::string email() const;
    void set_email(const std::string& value);
    /// The unscrambled token; VornMissingKey when none is stored.
    std::string access_token() const;
    /// Text or byte string; anything else: VornException "Unsupported type".
    void set_access_token(const Json& value);
    std::string refresh_token() const;
    void set_refresh_token(const Json& value);
    /// Stored as the server sent it, never used; not saved by itself.
    Json token_type() const;
    void set_token_type(const Json& value);
    /// The local deadline of the access token (seconds since the epoch), 0.0 when none.
    double expires_in() const;
    /// Deadline = now + `seconds` - 120; not saved by itself.
    void set_expires_in(double seconds);

    /// From 60 seconds before the server's own expiry on.
    bool will_expire_soon() const;
    /// User name, e-mail and both tokens present and not empty.
    bool has_valid_credentials() const;
    /// Empties the record and saves the store.
    void clear();
    /// The record; an unreadable or missing one is cleared first.
    Json oauth2();

    /// The Authorization value for a request to `url` with `body` (empty for none): the
    /// bearer token while one is stored, the client credentials otherwise and always for a
    /// token refresh at `login_url`.
    std::string authorization(const std::string& url, const std::string& body,
                              const std::string& login_url) const;
    /// "Basic " and the Base64 form of "client_id:client_secret".
    const std::string& client_credentials() const { return m_client_credentials; }
    const std::string& client_id() const { return m_client_id; }
    const std::string& client_secret() const { return m_client_secret; }

    Bytes scramble(const Json& value) const;
    std::string unscramble(const Json& stored) const;

    double now() const { return m_clock(); }
    void set_clock(Clock clock);

private:
    Json field(const char* key) const;
    void put(const char* key, Json value, bool save);
    std::string token(const char* key) const;

    Clock m_clock;
    frame::Storage m_storage;
    std::string m_client_id;
    std::string m_client_secret;
    std::string m_client_credentials;
    Bytes m_key;
};

} // namespace vorn

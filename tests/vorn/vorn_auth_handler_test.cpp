// The token store: scrambling, deadlines, the validity rule, unreadable records and files.
#include "frame/persistent_storage.h"
#include "support/file_modes.h"
#include "support/temp_dir.h"
#include "vorn/vorn_auth_handler.h"
#include "vorn/vorn_errors.h"
#include "vorn_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

using vorn::VornAuthHandler;
using Json = nlohmann::ordered_json;

namespace {

// Time in these tests is the member `now`: a test moves the clock by assigning to it. The handlers
// keep a lambda that points back at the fixture, so they have to stay local to the test.
class AuthHandlerTest : public vorntest::VornTest {
protected:
    double now = 1'700'000'000.0;
    VornAuthHandler::Clock clock() {
        return [this] { return now; };
    }
};

TEST_F(AuthHandlerTest, TokensAreStoredScrambledWithTheKey) {
    VornAuthHandler auth(clock());
    // 200 bytes against the 166-byte key of the fixture, so the last 34 bytes are scrambled with
    // the start of the key again.
    const std::string token(200, 'T'); // longer than the key: the key repeats
    auth.set_access_token(token);
    auth.set_refresh_token(Json::binary({'r', 'e', 'f'}));
    EXPECT_EQ(auth.access_token(), token);
    EXPECT_EQ(auth.refresh_token(), "ref");

    Json record = auth.oauth2();
    ASSERT_TRUE(record["access_token"].is_binary());
    const auto& stored = record["access_token"].get_binary();
    ASSERT_EQ(stored.size(), token.size());
    // The positions cover the start of the key, its last byte (165), the first repeated one (166)
    // and the end of the token. At 166 the key index wraps to 0, giving 'T' ^ 0x10 = 0x44, the
    // same as at 0; at 165 it is 0x54 ^ 0xb5 = 0xe1.
    for (std::size_t k : {0u, 1u, 165u, 166u, 199u})
        EXPECT_EQ(stored[k], static_cast<std::uint8_t>('T' ^ ((0x10 + k % 166) & 0xff))) << k;

    // Saved at once, in the binary form, readable by this user alone (also under the Launcher's
    // open file-creation mask), and read back by a store opened anew.
    const std::string path = VornAuthHandler::store_path();
    {
        testsupport::ScopedFileMask mask;
        auth.set_username("alice");
    }
    EXPECT_EQ(testsupport::mode_of(path), 0600u);
    EXPECT_EQ(auth.storage()->access(), frame::FileAccess::OwnerOnly);
    // Without this close the next handler could be handed the storage that is already open, and
    // the check would not show that the token can be read from the file.
    frame::PersistentStorageManager::instance().close_storage(path);
    VornAuthHandler reopened(clock());
    EXPECT_EQ(reopened.access_token(), token);
    EXPECT_EQ(testsupport::read_file(path).find(std::string(token)), std::string::npos);

    EXPECT_THROW(auth.set_access_token(42), vorn::VornException);
    try {
        auth.scramble(Json::array());
    } catch (const vorn::VornException& e) {
        EXPECT_STREQ(e.what(), "Unsupported type");
    }
}

TEST_F(AuthHandlerTest, DeadlineAndExpiry) {
    VornAuthHandler auth(clock());
    // With no deadline stored the value reads as 0.0, which counts as expiring soon, so a store
    // without a login asks for a refresh rather than trusting the token.
    EXPECT_EQ(auth.expires_in(), 0.0);
    EXPECT_TRUE(auth.will_expire_soon());
    auth.set_expires_in(3600);
    // The stored deadline lies 120 seconds before the real end: 3600 - 120 = 3480.
    EXPECT_DOUBLE_EQ(auth.expires_in(), now + 3480);
    const double received = now;
    now = received + 3539.9;
    EXPECT_FALSE(auth.will_expire_soon());
    // The limit is inclusive and lies 60 seconds after the stored deadline, still 60 before the
    // token really ends: 3480 + 60 = 3540.
    now = received + 3540;
    EXPECT_TRUE(auth.will_expire_soon());
}

TEST_F(AuthHandlerTest, ValidCredentialsNeedAllFour) {
    VornAuthHandler auth(clock());
    // Restores all four values, so that each case below spoils just one of them.
    auto fill = [&] {
        auth.set_username("alice");
        auth.set_email("alice@example.com");
        auth.set_access_token("a");
        auth.set_refresh_token("r");
    };
    fill();
    EXPECT_TRUE(auth.has_valid_credentials());
    auth.set_email("");
    EXPECT_FALSE(auth.has_valid_credentials());
    fill();
    // Edits the stored map directly, past the handler's setters, to make a record that lacks one
    // key.
    auth.storage()->update([](Json& map) { map["vorn_oauth2"].erase("refresh_token"); });
    EXPECT_FALSE(auth.has_valid_credentials());
    EXPECT_THROW(auth.refresh_token(), vorn::VornMissingKey);
    fill();
    // A number is not the binary form that the setters write. The validity check has to answer
    // false here instead of throwing.
    auth.storage()->update([](Json& map) { map["vorn_oauth2"]["access_token"] = 7; }); // unreadable
    EXPECT_FALSE(auth.has_valid_credentials());
    // An unreadable token counts as none for the Authorization choice.
    EXPECT_EQ(auth.authorization("https://x/", "", "https://x/o/token/"), auth.client_credentials());

    auth.clear();
    EXPECT_EQ(auth.oauth2(), Json::object());
    EXPECT_EQ(auth.username(), "");
    // After a clear the user name reads as empty text, but a missing token is an exception:
    // callers must check or catch before they use one.
    EXPECT_THROW(auth.access_token(), vorn::VornMissingKey);
}

TEST_F(AuthHandlerTest, AuthorizationChoice) {
    VornAuthHandler auth(clock());
    const std::string login = "https://um/o/token/";
    const std::string refresh_body = "grant_type=refresh_token&refresh_token=x";
    EXPECT_EQ(auth.authorization("https://dfm/news/", "", login), auth.client_credentials());
    auth.set_access_token("tok");
    EXPECT_EQ(auth.authorization("https://dfm/news/", "", login), "Bearer tok");
    // Being sent to the login address is not enough to switch to the client credentials; the body
    // must be a refresh grant as well.
    EXPECT_EQ(auth.authorization(login, "grant_type=password&username=a", login), "Bearer tok");
    EXPECT_EQ(auth.authorization(login, refresh_body, login), auth.client_credentials());
    // The address is compared as a whole: this one begins with the login address and carries a
    // refresh body, yet gets the bearer token.
    EXPECT_EQ(auth.authorization("https://um/o/token/email/", refresh_body, login), "Bearer tok");
}

TEST_F(AuthHandlerTest, UnreadableRecordsAndFilesReadAsLoggedOut) {
    {
        VornAuthHandler auth(clock());
        auth.storage()->set("vorn_oauth2", "not a map");
        EXPECT_EQ(auth.oauth2(), Json::object());
        // Reading the bad record has also replaced it in the storage, so later updates find a map
        // to write into.
        EXPECT_EQ(auth.storage()->get("vorn_oauth2"), Json::object());
        auth.set_username("alice");
    }
    const std::string path = VornAuthHandler::store_path();
    frame::PersistentStorageManager::instance().close_storage(path);
    // The explicit length is needed because of the zero byte inside: 2 bytes plus the 7 of
    // "garbage". Built from the bare literal, the string would end after its first byte.
    testsupport::write_file(path, std::string("\xff\x00garbage", 9));
    VornAuthHandler auth(clock());
    EXPECT_FALSE(auth.has_valid_credentials());
    EXPECT_EQ(auth.oauth2(), Json::object());
    // The store must stay usable after an unreadable file, so a new login can be saved over it.
    auth.set_username("bob");
    EXPECT_EQ(auth.username(), "bob");
}

TEST_F(AuthHandlerTest, SettingsAreRequired) {
    settingskit::settings().set("VORN_TOKEN_KEY", "abcd");
    EXPECT_THROW(VornAuthHandler{}, vorn::VornException);
    // The good key goes back first, so that the second exception cannot come from the key.
    settingskit::settings().set("VORN_TOKEN_KEY", vorntest::test_key_hex());
    settingskit::settings().set("VORN_CLIENT_SECRET", "");
    EXPECT_THROW(VornAuthHandler{}, vorn::VornException);
}

} // namespace

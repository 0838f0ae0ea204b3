// Saving the proxy settings: validation, the secret, and putting back.
#include <gtest/gtest.h>

#include "settings_commands/settings_commands.hpp"
#include "settings_fixture.hpp"

namespace {

using namespace settings_commands;
using contract::ProxyMode;
using contract::ProxySettingsRequest;
using settings_test::SettingsFixture;

// Builds a manual request. Passing {} for the endpoint leaves it out, and without further
// arguments there is no user name, no password and no clearing.
ProxySettingsRequest manual(std::optional<std::string> http, std::optional<std::string> user = {},
                            std::optional<std::string> password = {}, bool clear = false) {
    ProxySettingsRequest r;
    r.mode = ProxyMode::Manual;
    r.http_endpoint = std::move(http);
    r.username = std::move(user);
    r.password = std::move(password);
    r.clear_password = clear;
    return r;
}

// Each case fails for a different reason, but all share one error code, so the message is what
// tells them apart. The last case relies on the fresh fixture holding no secret: a user name
// without a password is refused.
TEST(ProxySettings, ValidationMessages) {
    struct Case {
        ProxySettingsRequest request;
        const char* message;
    };
    // The HTTP endpoint is left out so that the bad port of the HTTPS one is the only thing to
    // complain about.
    ProxySettingsRequest https_only = manual({});
    https_only.https_endpoint = "proxy.example:notaport";
    ProxySettingsRequest bad_bypass = manual("proxy.example:3128");
    bad_bypass.bypass = "10.0.0.0/8";
    const Case cases[] = {
        {manual("https://proxy.example:3128"), "only an http:// proxy is supported"},
        {manual("http://u:p@proxy.example:3128"),
         "a proxy that needs a username and password is not supported yet"},
        {manual("proxy.example:3128/path"), "enter only a host and a port, with no path"},
        {manual("fe80::1"), "that is not a usable proxy host"},
        {https_only, "that is not a usable proxy port"},
        {bad_bypass, "a bypass entry must be a host or a domain, not an address range"},
        {manual({}), "set at least one proxy endpoint, or choose Direct"},
        {manual("proxy.example:3128", "alice"),
         "the saved proxy password is missing; enter it again"},
    };
    for (const auto& c : cases) {
        SettingsFixture f;
        auto answer = set_proxy_settings(f.state(), c.request);
        ASSERT_FALSE(answer) << c.message;
        EXPECT_EQ(answer.error().code, "invalid_proxy");
        EXPECT_EQ(answer.error().message, c.message);
        // The mode is written on every successful save, so its absence shows that the refusal came
        // before the write.
        EXPECT_EQ(f.setting("proxy_mode"), std::nullopt);
    }
}

TEST(ProxySettings, ManualWithOnlyAnHttpEndpoint) {
    SettingsFixture f;
    auto answer = set_proxy_settings(f.state(), manual("Proxy.Example"));
    ASSERT_TRUE(answer) << answer.error().message;
    // The host is stored in lower case and gets port 80, since none was given.
    EXPECT_EQ(f.setting("proxy_http"), "proxy.example:80");
    // Fields left out are stored as empty strings, not left missing.
    EXPECT_EQ(f.setting("proxy_https"), "");
    EXPECT_EQ(f.setting("proxy_bypass"), "");
    EXPECT_EQ(f.setting("proxy_username"), "");
    EXPECT_EQ(f.setting("proxy_mode"), "manual");
    EXPECT_EQ(answer->proxy.saved_mode, ProxyMode::Manual);
    // Saving does not change the policy in force, which is still direct in this fixture, hence the
    // restart.
    EXPECT_EQ(answer->proxy.active_mode, ProxyMode::Direct);
    EXPECT_TRUE(answer->proxy.restart_required);
}

// A direct save writes the mode key alone. Endpoint, user name and secret from the manual save
// before it stay for a later switch back.
TEST(ProxySettings, DirectKeepsTheManualKeysAndThePassword) {
    SettingsFixture f;
    f.put_secret("s3cret");
    ASSERT_TRUE(set_proxy_settings(f.state(), manual("proxy.example:3128", "alice")));
    ProxySettingsRequest direct;
    direct.mode = ProxyMode::Direct;
    auto answer = set_proxy_settings(f.state(), direct);
    ASSERT_TRUE(answer);
    EXPECT_EQ(f.setting("proxy_mode"), "direct");
    EXPECT_EQ(f.setting("proxy_http"), "proxy.example:3128");
    EXPECT_EQ(f.setting("proxy_username"), "alice");
    EXPECT_EQ(f.secret(), "s3cret");
    // The saved setup is direct again and equals the one in force, so the earlier manual save no
    // longer calls for a restart.
    EXPECT_FALSE(answer->proxy.restart_required);
    EXPECT_TRUE(answer->proxy.password_saved);
}

TEST(ProxySettings, SavedPasswordServesValidationAndClearingItIsRefused) {
    SettingsFixture f;
    f.put_secret("s3cret");
    ASSERT_TRUE(set_proxy_settings(f.state(), manual("proxy.example:3128", "alice")));
    // With clear set and no new password, validation sees "alice" without a password and refuses.
    // That happens before the secret is removed, so "s3cret" is still there.
    auto cleared = set_proxy_settings(f.state(), manual("proxy.example:3128", "alice", {}, true));
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message, "the saved proxy password is missing; enter it again");
    EXPECT_EQ(f.secret(), "s3cret");
}

// A new password is stored whatever the mode, while the manual endpoint already in the store is
// left alone.
TEST(ProxySettings, SystemWithANewPasswordSavesIt) {
    SettingsFixture f;
    f.set("proxy_http", "old.example:8080");
    ProxySettingsRequest r;
    r.mode = ProxyMode::System;
    r.password = "fresh";
    auto answer = set_proxy_settings(f.state(), r);
    ASSERT_TRUE(answer);
    EXPECT_EQ(f.secret(), "fresh");
    EXPECT_EQ(f.setting("proxy_mode"), "system");
    EXPECT_EQ(f.setting("proxy_http"), "old.example:8080");
    // No user name is stored, yet the password is there to be used later.
    EXPECT_TRUE(answer->proxy.password_saved);
}

// None of these four requests depends on the old password: two leave manual mode, one clears it
// and one replaces it. Each gets its own fixture, because a successful save could repair the
// secret for the next.
TEST(ProxySettings, UnreadablePasswordStillAllowsDirectSystemClearAndNewPassword) {
    ProxySettingsRequest direct;
    direct.mode = ProxyMode::Direct;
    ProxySettingsRequest system;
    system.mode = ProxyMode::System;
    ProxySettingsRequest clear;
    clear.mode = ProxyMode::Direct;
    clear.clear_password = true;
    for (const auto& request :
         {direct, system, clear, manual("proxy.example:3128", "alice", "new-password")}) {
        SettingsFixture f;
        f.corrupt_secret();
        auto answer = set_proxy_settings(f.state(), request);
        EXPECT_TRUE(answer) << answer.error().message;
    }
    // Clearing really removes the unreadable secret.
    SettingsFixture f;
    f.corrupt_secret();
    ASSERT_TRUE(set_proxy_settings(f.state(), clear));
    EXPECT_EQ(f.secret(), std::nullopt);
}

// The counterpart of the test above: manual, with no new password and no clearing, would have to
// go on using the secret that cannot be read.
TEST(ProxySettings, UnreadablePasswordRefusesAManualSaveThatWouldKeepIt) {
    SettingsFixture f;
    f.corrupt_secret();
    auto answer = set_proxy_settings(f.state(), manual("proxy.example:3128", "alice"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "proxy_secret_store");
    EXPECT_EQ(answer.error().message,
              "the saved proxy password could not be read, so nothing was changed");
    EXPECT_EQ(f.setting("proxy_mode"), std::nullopt);
}

TEST(ProxySettings, AFailedWritePutsEverythingBack) {
    SettingsFixture f;
    f.put_secret("old-password");
    ASSERT_TRUE(set_proxy_settings(f.state(), manual("first.example:3128", "alice")));
    // Set only after the first save, which has to succeed. The mode is the last key written, so
    // the new endpoint and user name have already gone into the transaction when it fails, and the
    // checks below show that they were rolled back.
    f.fail_writes_of("proxy_mode");

    auto answer =
        set_proxy_settings(f.state(), manual("second.example:8080", "bob", "new-password"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "storage_error");
    EXPECT_EQ(answer.error().message, "a storage error occurred");
    EXPECT_EQ(f.setting("proxy_http"), "first.example:3128");
    EXPECT_EQ(f.setting("proxy_username"), "alice");
    EXPECT_EQ(f.setting("proxy_mode"), "manual");
    // The secret was replaced before the settings write, so this holds only because the old one
    // was put back.
    EXPECT_EQ(f.secret(), "old-password");
}

// With no earlier password there is nothing to put back, so undoing the change means removing
// "pw".
TEST(ProxySettings, AFailedWriteRemovesASecretThatDidNotExistBefore) {
    SettingsFixture f;
    f.fail_writes_of("proxy_mode");
    auto answer = set_proxy_settings(f.state(), manual("proxy.example:3128", "bob", "pw"));
    EXPECT_EQ(answer.error().code, "storage_error");
    EXPECT_EQ(f.secret(), std::nullopt);
    EXPECT_EQ(f.setting("proxy_http"), std::nullopt);
}

// A password too long to keep is refused before anything is written: saved,
// it could never be read back, and every later save that keeps it would
// fail until it is cleared.
TEST(ProxySettings, AnOversizedPasswordIsRefusedAndTheSavedOneKept) {
    SettingsFixture f;
    f.put_secret("old-password");
    const std::string longest(kMaxProxyPasswordBytes, 'p');
    // The sizes are one byte over the limit, 1048576 and 1048676.
    for (const std::size_t size :
         {kMaxProxyPasswordBytes + 1, std::size_t{1} << 20, (std::size_t{1} << 20) + 100}) {
        SCOPED_TRACE(size);
        auto answer = set_proxy_settings(
            f.state(), manual("proxy.example:3128", "alice", std::string(size, 'p')));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, "invalid_proxy");
        EXPECT_EQ(answer.error().message, "the proxy password is too long");
        EXPECT_EQ(f.secret(), "old-password");
        // Neither the secret nor the settings were touched, as the length is checked before both.
        EXPECT_EQ(f.setting("proxy_mode"), std::nullopt);
    }
    // The longest one allowed is kept and read back; the next save keeps it.
    auto saved = set_proxy_settings(f.state(), manual("proxy.example:3128", "alice", longest));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_TRUE(saved->proxy.password_saved);
    EXPECT_EQ(f.secret(), longest);
    // Only the port changes and no password is given, so this save passes only if the longest
    // password can be read back for "alice".
    auto again = set_proxy_settings(f.state(), manual("proxy.example:3129", "alice"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE(again->proxy.password_saved);
}

// Covers the precedence in turn: a new password beats clearing, an empty one falls back to the
// saved one, clearing drops the saved one, and with nothing at all there is none.
TEST(ProxyPassword, EffectivePassword) {
    const std::optional<std::string> none;
    EXPECT_EQ(effective_proxy_password("new", true, "old"), "new");
    EXPECT_EQ(effective_proxy_password("", false, "old"), "old");
    EXPECT_EQ(effective_proxy_password(none, true, "old"), none);
    EXPECT_EQ(effective_proxy_password(none, false, none), none);
}

}  // namespace

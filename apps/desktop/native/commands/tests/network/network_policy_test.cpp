// Loading the network policy from a real store and secret store.
#include "commands/network_policy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "persistence/settings.hpp"
#include "runtime/runtime.hpp"

namespace fs = std::filesystem;
using commands::NetworkPolicyLoad;
using proxy::ProxyEndpoint;
using proxy::ProxyProblem;
using proxy::ProxySetup;
using proxy::SystemProxy;
using Kind = ProxySetup::Kind;

namespace {

// Gives each test its own temporary directory with a real database and a file secret store, plus a
// runtime to drive the coroutines. Tests save rows and secrets first, then call load or
// load_settings, which block until the coroutine is done. Each load reads the stores afresh, so a
// test can change a row and load again.
class NetworkPolicyTest : public ::testing::Test {
  protected:
    NetworkPolicyTest() : rt_(runtime::Runtime::Options{2, 2}) {
        std::string pattern = (fs::temp_directory_path() / "tavrine-policy-XXXXXX").string();
        // mkdtemp creates the directory and fills in the X's in place, so it needs a writable
        // string. root_ copies the path before `pattern` goes away.
        root_ = ::mkdtemp(pattern.data());
        auto store = persistence::open_database(root_ / "downloads.db");
        // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed open is reported
        // by throwing.
        if (!store) throw std::runtime_error("store did not open");
        store_.emplace(std::move(*store));
        // The secrets and their key file lie below the same root as the database, so removing
        // root_ clears them all.
        secrets_ = std::make_shared<secret_store::FileSecretStore>(
            root_, platform::SecretProtector(root_ / "config" / "secret.key"));
    }
    ~NetworkPolicyTest() override {
        // Lets go of the store before its files are deleted.
        store_.reset();
        fs::remove_all(root_);
    }

    // A failed ASSERT only leaves this helper; the test that called it is marked as failed but
    // runs on.
    void set(std::string_view key, std::string_view value) {
        ASSERT_TRUE(store_->run(persistence::set_setting, key, value).has_value());
    }
    // The common start: manual mode with an HTTP proxy and a user name, but no secret yet. Tests
    // add or damage the secret themselves.
    void store_manual_with_user() {
        set("proxy_mode", "manual");
        set("proxy_http", "proxy.example:3128");
        set("proxy_username", "alice");
    }
    // The name must be the one the load asks for, otherwise the secret would count as missing.
    void put_secret(std::string_view value) {
        ASSERT_TRUE(secrets_->put("proxy-credential",
                                  secret_store::SecretBytes(value.begin(), value.end())));
    }

    // The snapshot defaults to direct, so tests of stored settings need not mention it.
    NetworkPolicyLoad load(SystemProxy snapshot = SystemProxy::direct()) {
        return rt_.block_on(commands::load_network_policy(rt_.blocking_executor(), *store_,
                                                          secrets_, std::move(snapshot)));
    }
    commands::ProxySettingsLoad load_settings(SystemProxy snapshot = SystemProxy::direct()) {
        return rt_.block_on(commands::load_proxy_settings(rt_.blocking_executor(), *store_,
                                                          secrets_, std::move(snapshot)));
    }

    // Declared first and so destroyed last, after the stores that its blocking jobs work on.
    runtime::Runtime rt_;
    fs::path root_;
    // Optional, so the constructor can fill it once the database is open and the destructor can
    // drop it early.
    std::optional<persistence::Store> store_;
    std::shared_ptr<secret_store::FileSecretStore> secrets_;
};

// Builds the system configuration through the same validation as stored settings. There is no user
// name, so no password is passed.
SystemProxy manual_snapshot() {
    proxy::StoredProxyTexts texts{{}, "sys:8080", "sys:8443", "corp", {}};
    auto config = proxy::validate_manual_proxy(texts, std::nullopt);
    return SystemProxy::manual(*config);
}

}  // namespace

// With no rows at all the load settles on a direct connection and reports no problem.
TEST_F(NetworkPolicyTest, NothingStoredIsDirect) {
    auto loaded = load();
    EXPECT_EQ(loaded.setup.kind(), Kind::Direct);
    EXPECT_EQ(loaded.problem, std::nullopt);
}

// The manual setup stored first has no secret, which would be a credential problem in manual mode.
// The mode is then saved with blanks around it, which must still count as "system".
TEST_F(NetworkPolicyTest, SystemModeFollowsTheSnapshotOnly) {
    store_manual_with_user();  // ignored in system mode, and no secret is needed
    set("proxy_mode", " system ");
    // Both unsupported issues lead to the same problem, since the load reports the kind of the
    // snapshot and not the issue behind it.
    const std::pair<SystemProxy, NetworkPolicyLoad> cases[] = {
        {SystemProxy::direct(), {ProxySetup::direct(), std::nullopt}},
        {manual_snapshot(), {ProxySetup::manual(manual_snapshot().config()), std::nullopt}},
        {SystemProxy::unsupported(proxy::SystemProxyIssue::Exception),
         {ProxySetup::unusable(), ProxyProblem::SystemUnsupported}},
        {SystemProxy::unsupported(proxy::SystemProxyIssue::Script),
         {ProxySetup::unusable(), ProxyProblem::SystemUnsupported}},
        {SystemProxy::unreadable(), {ProxySetup::unusable(), ProxyProblem::SystemUnreadable}},
    };
    for (const auto& [snapshot, expected] : cases) {
        auto loaded = load(snapshot);
        EXPECT_EQ(loaded.setup, expected.setup);
        EXPECT_EQ(loaded.problem, expected.problem);
    }
}

TEST_F(NetworkPolicyTest, ManualWithStoredPassword) {
    store_manual_with_user();
    set("proxy_bypass", "Intranet.Example");
    // The non-ASCII letter and the colon check that the password comes through unchanged.
    put_secret("pä55:word");
    auto loaded = load();
    ASSERT_EQ(loaded.setup.kind(), Kind::Manual);
    EXPECT_EQ(loaded.problem, std::nullopt);
    const auto& config = loaded.setup.config();
    EXPECT_EQ(config.http, (ProxyEndpoint{"proxy.example", 3128}));
    // No HTTPS endpoint was stored, and the HTTP one does not fill the gap.
    EXPECT_FALSE(config.https.has_value());
    EXPECT_EQ(config.bypass_text, "intranet.example");
    ASSERT_TRUE(config.credential.has_value());
    EXPECT_EQ(config.credential->username, "alice");
    EXPECT_EQ(config.credential->password, "pä55:word");

    // Both loads must reach the same setup; this one adds the stored texts and the password flag.
    auto settings = load_settings();
    EXPECT_TRUE(settings.password_saved);
    EXPECT_EQ(settings.texts.username, "alice");
    EXPECT_EQ(settings.policy.setup, loaded.setup);
}

// Goes through three ways to lack a usable password while a user name is stored. In manual mode
// each makes the setup unusable with the problem Credential.
TEST_F(NetworkPolicyTest, CredentialProblems) {
    store_manual_with_user();
    // No secret stored.
    auto missing = load();
    EXPECT_EQ(missing.setup.kind(), Kind::Unusable);
    EXPECT_EQ(missing.problem, ProxyProblem::Credential);
    // The flag stands for a password that was read, not for a user name that calls for one.
    EXPECT_FALSE(load_settings().password_saved);

    // A secret that cannot be decoded.
    put_secret("pw");
    // The put just before creates the file; truncating it then leaves only these bytes.
    std::ofstream(root_ / "secrets" / "proxy-credential.bin", std::ios::binary | std::ios::trunc)
        << "TSS1\x01garbage";
    auto damaged = load();
    EXPECT_EQ(damaged.setup.kind(), Kind::Unusable);
    EXPECT_EQ(damaged.problem, ProxyProblem::Credential);

    // A secret that is not UTF-8.
    put_secret("\xff\xfe");
    // The bytes 0xff and 0xfe never occur in UTF-8, so the check in the load refuses them although
    // they could be stored.
    auto not_text = load();
    EXPECT_EQ(not_text.setup.kind(), Kind::Unusable);
    EXPECT_EQ(not_text.problem, ProxyProblem::Credential);

    // With the mode "direct" a stale user name and a damaged secret do not
    // block the network.
    set("proxy_mode", "direct");
    // The secret is still read here, since a user name is stored, but failing to read it ends the
    // load only in manual mode.
    auto direct = load();
    EXPECT_EQ(direct.setup.kind(), Kind::Direct);
    EXPECT_EQ(direct.problem, std::nullopt);
}

TEST_F(NetworkPolicyTest, ConfigurationProblems) {
    set("proxy_http", "proxy.example:3128");
    // None of these is a known mode: case counts, and a word that merely begins with "system" is
    // not taken for it. Each makes the setup unusable instead of falling back to direct.
    for (const char* mode : {"Manual", "auto", "system-ish"}) {
        set("proxy_mode", mode);
        auto loaded = load();
        EXPECT_EQ(loaded.setup.kind(), Kind::Unusable) << mode;
        EXPECT_EQ(loaded.problem, ProxyProblem::Configuration) << mode;
    }

    // A bad endpoint with a good credential is a configuration problem.
    store_manual_with_user();
    put_secret("pw");
    set("proxy_http", "https://proxy.example:3128");
    // The password was read this time, so the credential is ruled out and the https scheme of the
    // endpoint remains as the cause.
    auto bad_endpoint = load();
    EXPECT_EQ(bad_endpoint.setup.kind(), Kind::Unusable);
    EXPECT_EQ(bad_endpoint.problem, ProxyProblem::Configuration);

    // A blank user name means no credential: no secret is read.
    set("proxy_http", "proxy.example:3128");
    set("proxy_username", "  ");
    // In manual mode, reading this file would end in a credential problem, so the success below
    // shows that it was left alone.
    std::ofstream(root_ / "secrets" / "proxy-credential.bin", std::ios::binary | std::ios::trunc)
        << "junk";
    auto anonymous = load();
    ASSERT_EQ(anonymous.setup.kind(), Kind::Manual);
    EXPECT_FALSE(anonymous.setup.config().credential.has_value());
}

// Closes the store under a complete manual setup. The reads then fail and count as missing rows,
// so the result is the same as for an empty store.
TEST_F(NetworkPolicyTest, StoreFailuresCountAsAbsent) {
    store_manual_with_user();
    put_secret("pw");
    store_->close();
    auto loaded = load();
    EXPECT_EQ(loaded.setup.kind(), Kind::Direct);
    EXPECT_EQ(loaded.problem, std::nullopt);
}

// Sends untidy input through validation, saves the result and loads it again. The saved texts are
// the tidy ones: outer blanks, scheme and trailing slash are gone, letters are lower case, and ";
// " in the bypass list has become ", ".
TEST_F(NetworkPolicyTest, SavedFormsLoadBackUnchanged) {
    proxy::StoredProxyTexts entered{
        {}, " http://Proxy.Example:3128/ ", "[2001:DB8::1]:8443", "*.Corp; 10.1.2.3", " alice "};
    auto config = proxy::validate_manual_proxy(entered, std::string_view("pw"));
    ASSERT_TRUE(config.has_value());
    // The rows do not include the password, so it goes into the secret store separately.
    for (const auto& [key, value] : commands::manual_proxy_settings(*config)) set(key, value);
    put_secret("pw");
    EXPECT_EQ(load_settings().texts.http, "proxy.example:3128");
    EXPECT_EQ(load_settings().texts.https, "[2001:db8::1]:8443");
    EXPECT_EQ(load_settings().texts.bypass, "*.corp, 10.1.2.3");
    EXPECT_EQ(load_settings().texts.username, "alice");
    auto loaded = load();
    ASSERT_EQ(loaded.setup.kind(), Kind::Manual);
    // Equality with the first config shows that validating the tidy texts again changes nothing,
    // password included.
    EXPECT_EQ(loaded.setup.config(), *config);

    // Clearing writes empty texts and does not delete rows, which is why the checks below expect
    // "" and not an absent value.
    for (const auto& [key, value] : commands::plain_proxy_settings("system")) set(key, value);
    auto cleared = load_settings();
    EXPECT_EQ(cleared.texts.mode, "system");
    EXPECT_EQ(cleared.texts.http, "");
    EXPECT_EQ(cleared.texts.username, "");
    EXPECT_EQ(cleared.policy.setup.kind(), Kind::Direct) << "the snapshot given is direct";
}

TEST_F(NetworkPolicyTest, StartUpTakesTheSnapshotFromTheEnvironment) {
    set("proxy_mode", "system");
    ::setenv("http_proxy", "http://envproxy:3128/", 1);
    ::setenv("no_proxy", ".corp", 1);
    // The snapshot is taken inside this call, so the variables must be set before it. They are
    // removed right after, before a failed assertion could end the test and leave them set.
    auto started =
        rt_.block_on(commands::start_network_policy(rt_.blocking_executor(), *store_, secrets_));
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    ASSERT_EQ(started.snapshot.kind(), SystemProxy::Kind::Manual);
    ASSERT_TRUE(started.policy);
    ASSERT_TRUE(started.policy->usable());
    EXPECT_EQ(started.policy->setup().config().http, (ProxyEndpoint{"envproxy", 3128}));
    EXPECT_EQ(started.policy->setup().config().bypass_text, ".corp");

    ::setenv("https_proxy", "socks5://envproxy:1080", 1);
    // The variables of the first start are gone, so of those set here only the SOCKS address is
    // left. Its scheme is not supported, and start-up still returns a policy, but an unusable one.
    auto refused =
        rt_.block_on(commands::start_network_policy(rt_.blocking_executor(), *store_, secrets_));
    ::unsetenv("https_proxy");
    EXPECT_EQ(refused.snapshot.kind(), SystemProxy::Kind::Unsupported);
    EXPECT_FALSE(refused.policy->usable());
}

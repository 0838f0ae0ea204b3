// The build's update settings: the release channel on the update host, the
// public key releases are signed with, the product identifier and the
// running version. A shipped program has exactly these; only tests build
// other values, through updates/testing.hpp, which the program never links.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updates {

struct TestChannel;
class UpdateSettings;

namespace testing {
UpdateSettings settings_for(const TestChannel& channel);
}

class UpdateSettings {
  public:
    // The values this program was built with.
    static UpdateSettings of_build();

    static constexpr std::string_view channel() { return "release"; }
    // "https://<update host>/release".
    const std::string& base_address() const { return base_address_; }
    // The base address followed by "/{{target}}/{{arch}}/latest.json".
    std::string endpoint_template() const;
    // Base64 of a minisign public-key file.
    const std::string& public_key() const { return public_key_; }
    const std::string& product_id() const { return product_id_; }
    const std::string& running_version() const { return running_version_; }
    static constexpr std::string_view target() { return "linux"; }
    static constexpr std::string_view arch() { return "x86_64"; }
    // The release document's entry for this build: "linux-x86_64".
    std::string platform_key() const;
    // Trust anchors in place of the system's (tests only; empty otherwise).
    const std::string& ca_file() const { return ca_file_; }
    // The program file installation replaces; none: the running program.
    const std::optional<std::filesystem::path>& install_target() const { return install_target_; }

  private:
    friend UpdateSettings testing::settings_for(const TestChannel& channel);
    UpdateSettings() = default;

    std::string base_address_;
    std::string public_key_;
    std::string product_id_;
    std::string running_version_;
    std::string ca_file_;
    std::optional<std::filesystem::path> install_target_;
};

// The values a test sets up in place of the build's.
struct TestChannel {
    std::string base_address;
    std::string public_key;
    std::string ca_file;
    std::string product_id;
    std::string running_version;
    std::optional<std::filesystem::path> install_target;
};

}  // namespace updates

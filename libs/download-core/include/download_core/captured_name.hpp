// The file name a browser suggested for a capture, with the origin it
// came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace download_core::request_credentials {

class CapturedName {
  public:
    // Nothing when the trimmed name is empty, or when `origin` has no
    // origin or is more than one (only trailing "/" and letter case may
    // differ from its normalised form).
    static std::optional<CapturedName> create(std::string_view name, std::string_view origin);

    const std::string& name() const { return name_; }      // trimmed, never empty
    const std::string& origin() const { return origin_; }  // normalised

    friend bool operator==(const CapturedName&, const CapturedName&) = default;

  private:
    CapturedName(std::string name, std::string origin)
        : name_(std::move(name)), origin_(std::move(origin)) {}

    std::string name_;
    std::string origin_;
};

}  // namespace download_core::request_credentials

namespace download_core {
using request_credentials::CapturedName;
}  // namespace download_core

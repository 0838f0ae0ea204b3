// Naming a download from what the server and the browser said.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "download_core/captured_name.hpp"
#include "download_core/probe_report.hpp"
#include "download_core/response_headers.hpp"

namespace download_core::response_name {

// Where a chosen name came from.
enum class NameSource : std::uint8_t {
    Server,    // the Content-Disposition name
    Captured,  // the name the browser suggested
    Url,       // the address's last segment
};

// "server", "captured", "url".
std::string_view as_str(NameSource source);

struct ChosenName {
    std::string name;
    NameSource source = NameSource::Url;

    friend bool operator==(const ChosenName&, const ChosenName&) = default;
};

// The server's name, else the browser's, else the address name
// (percent-decoded when that gives UTF-8). With a captured name, the
// server's and the browser's names are used only for an attachment or
// when the final address has the captured name's origin. Nothing when
// every candidate is blank.
std::optional<ChosenName> choose_file_name(
    std::optional<std::string_view> server_name, probe::DispositionKind disposition,
    const std::optional<request_credentials::CapturedName>& captured_name,
    std::string_view final_url, std::string_view url_name);

// The name with the extension the essence calls for (application/pdf
// "pdf", text/html "html", image/png "png"), or nothing when the name
// already has an accepted one or the essence is none of these.
std::optional<std::string> fix_extension(std::string_view file_name, std::string_view essence);

// The browser name is "safari" in any ASCII case.
bool is_safari(std::string_view browser);

// Which browser, if any, handed the download over.
enum class CaptureBrowser : std::uint8_t { None, Safari, Other };

// The name a download of this answer is saved under, before any rename
// mask: choose_file_name over the Content-Disposition name, the captured
// name and the final address's last segment (the original address's when
// the final one gives none), never the report's suggestion, which keeps
// the address's escapes. A page's extension is fixed only on an address
// name of a download a browser other than Safari handed over. When every
// candidate is blank, the address name as it stands. Whichever is taken
// loses its reordering controls (text.hpp), so the name shown before the
// download is the one it saves.
ChosenName name_response(const probe::ProbeReport& report, const whatwg::Url& original_url,
                         const std::optional<request_credentials::CapturedName>& captured_name,
                         CaptureBrowser browser);

}  // namespace download_core::response_name

namespace download_core {
using response_name::CaptureBrowser;
using response_name::choose_file_name;
using response_name::ChosenName;
using response_name::is_safari;
using response_name::name_response;
using response_name::NameSource;
}  // namespace download_core

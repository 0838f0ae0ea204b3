// The one error of every store operation.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "download_core/errors.hpp"
#include "download_core/status.hpp"

namespace persistence {

struct StoreError {
    enum class Kind : std::uint8_t {
        NotFound,      // no row had the addressed identifier
        Backend,       // the database or the SQL layer failed; `text` says what
        Domain,        // a stored row broke a download rule
        NotRemovable,  // `count` selected downloads may not be removed
    };

    Kind kind = Kind::Backend;
    std::string text;                         // Backend
    download_core::DomainError domain;        // Domain
    std::uint64_t count = 0;                  // NotRemovable
    download_core::DownloadStatus example{};  // NotRemovable

    static StoreError not_found() {
        StoreError e;
        e.kind = Kind::NotFound;
        return e;
    }
    static StoreError backend(std::string text);
    static StoreError from_domain(download_core::DomainError error);
    static StoreError not_removable(std::uint64_t count, download_core::DownloadStatus example);

    // The display form, e.g. "storage backend error: disk I/O error".
    std::string message() const;
    // Variant name with its contents, e.g. NotRemovable { count: 3, example: Paused }.
    std::string debug() const;

    friend bool operator==(const StoreError&, const StoreError&) = default;
};

// "not_found", "backend", "domain" or "not_removable".
std::string_view as_str(StoreError::Kind kind);
// "NotFound", "Backend", "Domain" or "NotRemovable".
std::string_view debug_name(StoreError::Kind kind);

}  // namespace persistence

template <>
struct fmt::formatter<persistence::StoreError> : fmt::formatter<std::string_view> {
    auto format(const persistence::StoreError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};

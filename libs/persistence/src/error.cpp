#include "persistence/error.hpp"

#include <fmt/format.h>

namespace persistence {

StoreError StoreError::backend(std::string text) {
    StoreError e;
    e.kind = Kind::Backend;
    e.text = std::move(text);
    return e;
}

StoreError StoreError::from_domain(download_core::DomainError error) {
    StoreError e;
    e.kind = Kind::Domain;
    e.domain = std::move(error);
    return e;
}

StoreError StoreError::not_removable(std::uint64_t count, download_core::DownloadStatus example) {
    StoreError e;
    e.kind = Kind::NotRemovable;
    e.count = count;
    e.example = example;
    return e;
}

std::string StoreError::message() const {
    switch (kind) {
        case Kind::NotFound:
            return "download record not found";
        case Kind::Backend:
            return "storage backend error: " + text;
        case Kind::Domain:
            return domain.message();
        case Kind::NotRemovable:
            return fmt::format("{} of the selected downloads cannot be removed (for example: {})",
                               count, download_core::as_str(example));
    }
    return {};
}

std::string StoreError::debug() const {
    switch (kind) {
        case Kind::NotFound:
            return "NotFound";
        case Kind::Backend:
            return fmt::format("Backend({:?})", text);
        case Kind::Domain:
            return fmt::format("Domain({})", domain.debug());
        case Kind::NotRemovable:
            return fmt::format("NotRemovable {{ count: {}, example: {} }}", count,
                               download_core::debug_name(example));
    }
    return {};
}

std::string_view StoreError::kind_name() const {
    switch (kind) {
        case Kind::NotFound:
            return "not_found";
        case Kind::Backend:
            return "backend";
        case Kind::Domain:
            return "domain";
        case Kind::NotRemovable:
            return "not_removable";
    }
    return {};
}

}  // namespace persistence

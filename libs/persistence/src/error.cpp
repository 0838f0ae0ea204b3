/*
 * Gives the store's errors their text and builds them by kind. The named constructors set the kind
 * and just the fields that kind needs, and message() and debug() switch on the kind and read the
 * same fields back. A field that belongs to another kind keeps its default and says nothing about
 * the error.
 */
#include "persistence/error.hpp"

#include <fmt/format.h>

#include <enum_text/enum_text.hpp>

namespace persistence {
namespace {

using K = StoreError::Kind;
// Only NotFound has a fixed text; the others are built from their fields.
constexpr enum_text::Table<StoreError::Kind, 4> kKinds = {{
    {K::NotFound, "not_found", "download record not found", "NotFound"},
    {K::Backend, "backend", {}, "Backend"},
    {K::Domain, "domain", {}, "Domain"},
    {K::NotRemovable, "not_removable", {}, "NotRemovable"},
}};
// Checked while compiling, so an edit to the rows that breaks their order or repeats one stops the
// build instead of giving a wrong name at run time.
static_assert(enum_text::is_ordered_and_distinct(kKinds));

}  // namespace

std::string_view as_str(StoreError::Kind kind) { return enum_text::name(kKinds, kind); }

std::string_view debug_name(StoreError::Kind kind) { return enum_text::debug_name(kKinds, kind); }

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

// The count covers the whole refused selection, while example carries the status of just one of
// them, enough for message() to show a reason.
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
            return std::string(enum_text::text(kKinds, kind));
        case Kind::Backend:
            return "storage backend error: " + text;
        case Kind::Domain:
            return domain.message();
        case Kind::NotRemovable:
            return fmt::format("{} of the selected downloads cannot be removed (for example: {})",
                               count, download_core::as_str(example));
    }
    // Reached only if kind holds a value outside the cases above; the result is then an empty
    // string.
    return {};
}

std::string StoreError::debug() const {
    const std::string_view name = debug_name(kind);
    switch (kind) {
        case Kind::NotFound:
            return std::string(name);
        case Kind::Backend:
            // The :? format quotes and escapes the text, so a line break inside it prints as \n
            // and the output stays on one line.
            return fmt::format("{}({:?})", name, text);
        case Kind::Domain:
            return fmt::format("{}({})", name, domain.debug());
        case Kind::NotRemovable:
            // Doubled braces print as single ones, giving NotRemovable { count: 3, example: ... }
            // for a count of 3.
            return fmt::format("{} {{ count: {}, example: {} }}", name, count,
                               download_core::debug_name(example));
    }
    return {};
}

}  // namespace persistence

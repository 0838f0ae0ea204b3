// Names and texts of enumerations, each kept in one table per enumeration.
//
// An enumeration's row holds its machine name (the form that is stored, sent
// or shown in debug output), its English text when it has one, and, where
// debug output shows another identifier than the machine name, that one.
// Libraries declare their own `as_str`, `message` and `debug_name` for each
// enumeration and answer them from the table with the lookups below.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace enum_text {

template <class E>
struct Entry {
    E value;
    std::string_view name;
    std::string_view text = {};
    std::string_view debug = {};  // empty: debug output shows `name`
};

template <class E, std::size_t N>
using Table = std::array<Entry<E>, N>;

namespace detail {

template <class E, std::size_t N>
constexpr const Entry<E>* find(const Table<E, N>& table, E value) {
    static_assert(std::is_enum_v<E>);
    // Most tables list the values in order: try the value's own row first.
    // A negative value turns into a huge index and skips this step.
    const auto index = static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(value));
    if (index < N && table[index].value == value) return &table[index];
    for (const auto& row : table) {
        if (row.value == value) return &row;
    }
    return nullptr;
}

}  // namespace detail

// The machine name; `fallback` for a value the table lacks.
template <class E, std::size_t N>
constexpr std::string_view name(const Table<E, N>& table, E value, std::string_view fallback = {}) {
    const auto* row = detail::find(table, value);
    return row ? row->name : fallback;
}

// The English text; `fallback` for a value the table lacks or gives none.
template <class E, std::size_t N>
constexpr std::string_view text(const Table<E, N>& table, E value, std::string_view fallback = {}) {
    const auto* row = detail::find(table, value);
    return row && !row->text.empty() ? row->text : fallback;
}

// The identifier debug output shows: the debug column, else the name.
template <class E, std::size_t N>
constexpr std::string_view debug_name(const Table<E, N>& table, E value,
                                      std::string_view fallback = {}) {
    const auto* row = detail::find(table, value);
    if (!row) return fallback;
    return row->debug.empty() ? row->name : row->debug;
}

// The value whose machine name is exactly `name` (case-sensitive).
template <class E, std::size_t N>
constexpr std::optional<E> parse(const Table<E, N>& table, std::string_view name) {
    for (const auto& row : table) {
        if (row.name == name) return row.value;
    }
    return std::nullopt;
}

// For static_assert beside a table: the rows list the values 0, 1, 2, ... in
// order, and no machine name is empty or repeated, so every value of the
// enumeration below N has exactly one row and parse is unambiguous.
template <class E, std::size_t N>
constexpr bool is_ordered_and_distinct(const Table<E, N>& table) {
    for (std::size_t i = 0; i < N; ++i) {
        if (static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(table[i].value)) != i)
            return false;
        if (table[i].name.empty()) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (table[j].name == table[i].name) return false;
        }
    }
    return true;
}

}  // namespace enum_text

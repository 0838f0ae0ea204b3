/*
 * Reduces a file name to a plain extension by narrowing a view of it and then filtering
 * characters, and checks icon sizes against the four served.
 */
#include "file_icons/extension.hpp"

namespace file_icons {

std::string extension_of(std::string_view file_name) {
    // The separators split before the query is cut, as a path reads.
    if (const auto slash = file_name.find_last_of("/\\"); slash != std::string_view::npos)
        file_name.remove_prefix(slash + 1);
    if (const auto query = file_name.find_first_of("?#"); query != std::string_view::npos)
        file_name = file_name.substr(0, query);
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string out;
    for (const char c : file_name.substr(dot + 1)) {
        // Counts the characters kept, not those read: in "a-b-c" the hyphens use up none of the
        // 16.
        if (out.size() == 16) break;
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(c);
        }
    }
    return out;
}

PixelSize pixel_size(std::uint32_t size) {
    return {size == 16 || size == 20 || size == 24 || size == 32, size};
}

}  // namespace file_icons

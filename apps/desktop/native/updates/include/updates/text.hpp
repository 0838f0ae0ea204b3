// Texts that come from the release channel and reach the interface: release
// notes and version texts are shown as plain text, bounded in length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace updates {

bool is_valid_utf8(std::string_view text);

// The longest release notes passed on, in characters.
inline constexpr std::size_t kMaxNotesChars = 4000;
// The longest version text passed on, in characters.
inline constexpr std::size_t kMaxVersionChars = 64;

// `text` as plain text of at most `max_chars` characters: invalid UTF-8
// becomes U+FFFD, line ends become "\n", and control and bidirectional
// formatting characters other than "\n" and "\t" are dropped. A text cut
// short ends with "…". With `single_line` line breaks and tabs become spaces.
std::string plain_text(std::string_view text, std::size_t max_chars, bool single_line = false);

}  // namespace updates

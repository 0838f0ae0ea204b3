// The interface's files as the program carries them: each compressed with
// brotli when the program is built, decompressed when it is served. The
// table is generated from the interface's build (tools/embed_interface.cpp).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace app_context {

struct EmbeddedFile {
    std::string_view path;  // "/index.html", "/assets/index-{hash}.js", ...
    std::span<const unsigned char> compressed;
    std::size_t size;  // decompressed
};

struct EmbeddedAssets {
    std::span<const EmbeddedFile> files;
    // For every page: "'sha256-<base64>'" of each script file as served,
    // the module script first, then the first-paint script.
    std::span<const std::string_view> script_sources;
};

// The table built into this program.
const EmbeddedAssets& embedded_assets();

const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path);

// The decompressed bytes of one file; nothing when it cannot be
// decompressed to its recorded size.
std::optional<std::string> decompress(const EmbeddedFile& file);

}  // namespace app_context

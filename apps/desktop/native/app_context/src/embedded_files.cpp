/*
 * Finds an embedded file by its exact table path, leading slash included, and unpacks it in one
 * brotli call into a buffer of the recorded size.
 */
#include "app_context/embedded_files.hpp"

#include <brotli/decode.h>

namespace app_context {

const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view path) {
    for (const auto& file : assets.files)
        if (file.path == path) return &file;
    return nullptr;
}

std::optional<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.size, '\0');
    // Goes in as the buffer's capacity and comes back as the bytes written; the comparison below
    // catches a stream that ends short.
    std::size_t size = out.size();
    // A file that decompresses to nothing needs a non-null buffer all the same.
    uint8_t empty = 0;
    auto* target = out.empty() ? &empty : reinterpret_cast<uint8_t*>(out.data());
    if (BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &size, target) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != file.size)
        return std::nullopt;
    return out;
}

}  // namespace app_context

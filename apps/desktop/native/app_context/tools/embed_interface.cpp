// tavrine_embed_interface <interface build folder> <output folder>
//
// Turns the interface's build output into the program's table of embedded
// files: each file compressed with brotli into <output>/files/<n>.br, an
// assembler file that places them in the program (embedded_files.S), and
// the table itself (embedded_files.cpp): path, decompressed size, and the
// policy's script hash sources, taken over the served bytes.
//
// It refuses a page the policy would break: an inline script (the policy
// allows none) or a style element without the nonce placeholder that the
// server replaces.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoncePlaceholder = "__TAVRINE_STYLE_NONCE__";

[[noreturn]] void fail(const std::string& message) {
    std::cerr << "tavrine_embed_interface: " << message << '\n';
    std::exit(1);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

std::string compress(const std::string& bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
    std::size_t size = out.size();
    if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                              bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_TRUE)
        fail("brotli could not compress a file");
    out.resize(size);
    return out;
}

std::string hash_source(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(text) + "'";
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Each element's opening tag, from "<name" to the next ">".
std::vector<std::string> opening_tags(const std::string& html, std::string_view name) {
    std::vector<std::string> tags;
    const std::string low = lower(html);
    const std::string open = "<" + std::string(name);
    for (std::size_t at = low.find(open); at != std::string::npos; at = low.find(open, at + 1)) {
        const char next = at + open.size() < low.size() ? low[at + open.size()] : '>';
        if (next != '>' && next != ' ' && next != '\t' && next != '\n' && next != '\r' &&
            next != '/')
            continue;
        const auto end = low.find('>', at);
        tags.push_back(html.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return tags;
}

void check_page(const std::string& path, const std::string& html) {
    for (const auto& tag : opening_tags(html, "script")) {
        if (lower(tag).find("src=") == std::string::npos)
            fail(path + ": an inline script, which the policy would block: " + tag);
    }
    for (const auto& tag : opening_tags(html, "style")) {
        if (tag.find(kNoncePlaceholder) == std::string::npos)
            fail(path + ": a style element without nonce=\"" + std::string(kNoncePlaceholder) +
                 "\", which the policy would block: " + tag);
    }
}

std::string c_literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) fail("usage: tavrine_embed_interface <interface build folder> <output folder>");
    if (sodium_init() < 0) fail("libsodium could not start");
    const fs::path dist = argv[1];
    const fs::path out = argv[2];
    if (!fs::is_regular_file(dist / "index.html"))
        fail((dist / "index.html").string() + " is missing: the interface was not built");

    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        paths.push_back("/" + fs::relative(entry.path(), dist).generic_string());
    }
    std::sort(paths.begin(), paths.end());

    fs::create_directories(out / "files");
    std::ostringstream assembly;
    std::ostringstream table;
    assembly << "    .section .rodata\n";
    table << "// Generated by tavrine_embed_interface from the interface's build; do not edit.\n"
          << "#include <array>\n\n#include \"app_context/embedded_files.hpp\"\n\n"
          << "extern \"C\" {\n";
    for (std::size_t i = 0; i < paths.size(); ++i)
        table << "extern const unsigned char tavrine_ui_" << i << "_begin[];\n"
              << "extern const unsigned char tavrine_ui_" << i << "_end[];\n";
    table << "}\n\nnamespace app_context {\nnamespace {\n\nconst EmbeddedFile kFiles[] = {\n";

    // The module scripts first, then the others (the first-paint script).
    std::vector<std::string> modules;
    std::vector<std::string> classic;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        const std::string bytes = read_file(dist / path.substr(1));
        if (path.ends_with(".html")) check_page(path, bytes);
        if (path.ends_with(".js"))
            (path.starts_with("/assets/") ? modules : classic).push_back(hash_source(bytes));
        const fs::path compressed = out / "files" / (std::to_string(i) + ".br");
        write_file(compressed, compress(bytes));
        assembly << "    .global tavrine_ui_" << i << "_begin\n"
                 << "    .global tavrine_ui_" << i << "_end\n"
                 << "    .balign 16\n"
                 << "tavrine_ui_" << i << "_begin:\n"
                 << "    .incbin " << c_literal(compressed.string()) << "\n"
                 << "tavrine_ui_" << i << "_end:\n";
        table << "    {" << c_literal(path) << ", {tavrine_ui_" << i << "_begin, tavrine_ui_" << i
              << "_end}, " << bytes.size() << "},\n";
    }
    assembly << "    .section .note.GNU-stack,\"\",@progbits\n";

    table << "};\n\nconst std::array<std::string_view, " << modules.size() + classic.size()
          << "> kScriptSources{{\n";
    for (const auto& list : {modules, classic})
        for (const auto& source : list) table << "    " << c_literal(source) << ",\n";
    table << "}};\n\n}  // namespace\n\n"
          << "const EmbeddedAssets& embedded_assets() {\n"
          << "    static const EmbeddedAssets assets{kFiles, kScriptSources};\n"
          << "    return assets;\n"
          << "}\n\n}  // namespace app_context\n";

    write_file(out / "embedded_files.S", assembly.str());
    write_file(out / "embedded_files.cpp", table.str());
    return 0;
}

/*
 * Each command checks what a picker, a caller or the store gave it, acts once through the opener
 * or the settings store, and answers with a value or a CommandError. A cancelled picker is a
 * success holding nullopt, so callers can tell it from a dialog that broke. Both download commands
 * load their record through read_download and then judge its destination, while the import passes
 * the picked path to read_url_list_file. All handlers that need state share one DesktopState,
 * which register_commands binds to the bus by name.
 */
#include "desktop_commands/desktop_commands.hpp"

#include <system_error>
#include <utility>

#include "commands/command_error.hpp"
#include "commands/refusals.hpp"
#include "commands/settings_readers.hpp"
#include "download_core/text.hpp"
#include "persistence/listing.hpp"
#include "persistence/settings.hpp"
#include "platform/files.hpp"

// Two addresses that bound the embedded text. Nothing here relies on a terminating NUL: the length
// comes only from subtracting one address from the other.
extern "C" const char tavrine_notices_begin[];
extern "C" const char tavrine_notices_end[];

namespace desktop_commands {
namespace {

using commands::CommandError;

CommandError error(std::string_view code, std::string_view message) {
    return CommandError::make(code, message);
}

// Text of a path; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path) {
    // native() hands over the path's bytes unconverted, so a valid name leaves here unchanged and
    // the loop below runs only for names with a bad byte somewhere.
    const std::string& raw = path.native();
    if (download_core::text::is_valid_utf8(raw)) return raw;
    std::string out;
    for (std::size_t i = 0; i < raw.size();) {
        // The longest valid prefix starting here, one code point at a time.
        std::size_t len = 1;
        // The lead byte alone suggests the length; the validity test below decides. A stray
        // continuation byte such as 0x80 keeps length 1 and then fails that test.
        const auto c = static_cast<unsigned char>(raw[i]);
        if (c >= 0xF0) {
            len = 4;
        } else if (c >= 0xE0) {
            len = 3;
        } else if (c >= 0xC0) {
            len = 2;
        }
        // The bounds test comes first because substr would quietly shorten a sequence cut off by
        // the end of the name. For "caf\xE9", i is 3 and 0xE9 asks for 3 bytes, but 3 + 3 exceeds
        // the size of 4, so that one byte becomes U+FFFD. Advancing by a single byte on failure
        // lets the next character be tried on its own.
        if (i + len <= raw.size() &&
            download_core::text::is_valid_utf8(std::string_view(raw).substr(i, len))) {
            out.append(raw, i, len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += 1;
        }
    }
    return out;
}

// Parses the id before touching the store, so malformed text is refused without a query. Parse and
// store failures are both turned into a CommandError that the open commands pass on unchanged.
Result<download_core::DownloadRecord> read_download(const DesktopState& state,
                                                    std::string_view id_text) {
    auto id = commands::parse_download_id(id_text);
    if (!id) return std::unexpected(id.error());
    auto record = state.settings->store.run(persistence::get_download, *id);
    if (!record) return std::unexpected(commands::from_store_error(record.error()));
    return std::move(*record);
}

}  // namespace

Result<UrlListFile> read_url_list_file(const std::filesystem::path& path) {
    const auto unreadable = [] {
        return std::unexpected(error("unreadable_file", "that file could not be read"));
    };
    auto meta = platform::metadata(path);
    if (!meta) return unreadable();
    if (meta->kind != platform::EntryKind::File) {
        return std::unexpected(error("unreadable_file", "that is not a file this import can read"));
    }
    const auto size = static_cast<std::uint64_t>(meta->size);
    // The limit is inclusive: 2,097,152 bytes pass and 2,097,153 are refused before the file is
    // opened.
    if (size > kUrlListLimit) {
        return std::unexpected(
            error("file_too_large", "that file is larger than the 2 MB this import reads"));
    }
    // The link was followed for the check; open what it leads to.
    std::error_code ec;
    const auto target = std::filesystem::canonical(path, ec);
    if (ec) return unreadable();
    auto file = platform::open_for_reading(target);
    if (!file) return unreadable();
    // The limit is given again because the file can grow between the size check and this read.
    // That case gets the same code and message as the early refusal.
    auto bytes = file->read_to_end(kUrlListLimit);
    if (!bytes) {
        if (bytes.error().kind == platform::FileErrorKind::TooLarge) {
            return std::unexpected(
                error("file_too_large", "that file is larger than the 2 MB this import reads"));
        }
        return unreadable();
    }
    std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!download_core::text::is_valid_utf8(text)) {
        return std::unexpected(error(
            "not_utf8", "that file is not valid UTF-8 text, so its lines cannot be read as links"));
    }
    return UrlListFile{std::move(text), size};
}

// The order matters: every refusal of the path comes before the store is written, and the folder
// in force changes only after that write succeeds. A refused choice therefore leaves both the
// stored setting and the current folder as they were.
Result<std::optional<contract::SettingsDto>> choose_and_set_download_directory(
    const DesktopState& state) {
    auto picked = state.pickers->pick_folder();
    if (!picked) {
        return std::unexpected(error("dialog_error", "the folder picker closed unexpectedly"));
    }
    // The outer value says whether the dialog worked, the inner one whether something was chosen.
    // An empty path counts as a cancel too.
    if (!*picked || (*picked)->empty()) return std::nullopt;
    const auto& path = **picked;
    if (!path.is_absolute()) {
        return std::unexpected(
            error("invalid_path", "the selected folder is not an absolute path"));
    }
    // The setting is text: a name with bytes replaced would be another
    // folder, created and filled in place of the chosen one.
    if (!download_core::text::is_valid_utf8(path.native())) {
        return std::unexpected(error("invalid_path", "could not use that folder"));
    }
    // A path that has no readable metadata is treated as a folder still to be made, so a failure
    // of any other kind surfaces as a failed creation. The UTF-8 check has to stay above this, or
    // a refused name could leave new directories behind.
    if (auto meta = platform::metadata(path)) {
        if (meta->kind != platform::EntryKind::Directory) {
            return std::unexpected(error("invalid_path", "the selection is a file, not a folder"));
        }
    } else if (!platform::make_private_dirs(path)) {
        return std::unexpected(error("invalid_path", "could not use that folder"));
    }
    const auto text = path_text(path);
    // The store goes first. If the write fails, the function returns before set() and the running
    // program keeps its earlier folder.
    auto written = state.settings->store.run(persistence::set_setting,
                                             commands::setting_keys::kDownloadDir, text);
    if (!written) return std::unexpected(commands::from_store_error(written.error()));
    state.settings->download_folder->set(std::filesystem::path(text));
    // Taken after both updates, so the answer shows the new folder.
    auto snapshot = settings_commands::settings_snapshot(*state.settings);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return std::optional<contract::SettingsDto>(std::move(*snapshot));
}

Result<std::optional<contract::TextImport>> import_url_list(const DesktopState& state) {
    const platform::FileFilter text_file{"Text file", {"txt"}};
    // The span covers one local filter and is valid only during this call; a picker that wants the
    // filter later must copy it.
    auto picked = state.pickers->pick_file({&text_file, 1});
    if (!picked) {
        return std::unexpected(error("dialog_error", "the file picker closed unexpectedly"));
    }
    if (!*picked || (*picked)->empty()) return std::nullopt;
    const auto& path = **picked;
    auto read = read_url_list_file(path);
    if (!read) return std::unexpected(std::move(read.error()));
    // The name comes from the picked path, not from the link's target, so choosing link.txt that
    // leads to real.txt reports link.txt. A path without a last component falls back to a fixed
    // phrase.
    const auto name = path.filename();
    contract::TextImport out;
    out.file_name = name.empty() ? std::string("the selected file") : path_text(name);
    out.text = std::move(read->text);
    out.bytes = read->bytes;
    return std::optional<contract::TextImport>(std::move(out));
}

Result<std::nullptr_t> open_download_file(const DesktopState& state, std::string_view id) {
    auto record = read_download(state, id);
    if (!record) return std::unexpected(std::move(record.error()));
    // Status is tested before the destination, so an unfinished download answers not_completed
    // whether or not it already has a path.
    if (record->status != download_core::DownloadStatus::Completed) {
        return std::unexpected(error("not_completed", "this download is not completed yet"));
    }
    if (!record->destination) {
        return std::unexpected(error("no_file", "this download has no file"));
    }
    const std::filesystem::path path(*record->destination);
    auto meta = platform::metadata(path);
    if (!meta) return std::unexpected(error("file_missing", "the file no longer exists"));
    if (meta->kind != platform::EntryKind::File) {
        return std::unexpected(error("not_a_file", "the destination is not a regular file"));
    }
    if (!state.opener->open_path(path)) {
        return std::unexpected(error("open_failed", "could not open the file"));
    }
    return nullptr;
}

Result<std::nullptr_t> open_download_folder(const DesktopState& state, std::string_view id) {
    auto record = read_download(state, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!record->destination) {
        return std::unexpected(error("no_file", "this download has no file yet"));
    }
    const std::filesystem::path path(*record->destination);
    // Looks at the entry itself instead of following it, and asks for no particular kind or
    // status. A paused download or a destination that is a directory can be revealed, though
    // open_download_file would refuse both.
    if (!platform::symlink_metadata(path)) {
        return std::unexpected(error("file_missing", "the file no longer exists"));
    }
    if (!state.opener->reveal_path(path)) {
        return std::unexpected(error("open_failed", "could not open the folder"));
    }
    return nullptr;
}

std::string external_page_url(std::string_view host, contract::ExternalPage page) {
    std::string url = "https://" + std::string(host);
    switch (page) {
        case contract::ExternalPage::Website:
            return url + "/";
        case contract::ExternalPage::Privacy:
            return url + "/privacy";
        case contract::ExternalPage::Terms:
            return url + "/terms";
    }
    // Reached only by a value outside the three enumerators; it leads to the home page. Without a
    // default label, compilers can still warn when a new enumerator is left out of the switch.
    return url + "/";
}

Result<std::nullptr_t> open_external_page(const DesktopState& state, contract::ExternalPage page) {
    if (!state.opener->open_url(external_page_url(state.web_host, page))) {
        return std::unexpected(
            error("external_page_unavailable", "That page could not be opened in your browser."));
    }
    return nullptr;
}

std::string_view third_party_notices() {
    return std::string_view(tavrine_notices_begin,
                            static_cast<std::size_t>(tavrine_notices_end - tavrine_notices_begin));
}

// Each lambda that captures the shared pointer holds its own copy, so the state lives as long as
// any of those handlers does. Requests arrive by value, which keeps r.id in place while the
// command works on a view of it.
void register_commands(command_bus::CommandBus& bus, std::shared_ptr<const DesktopState> state) {
    bus.add_plain("choose_and_set_download_directory",
                  [state] { return choose_and_set_download_directory(*state); });
    bus.add_plain("import_url_list", [state] { return import_url_list(*state); });
    bus.add_request<contract::DownloadIdRequest>(
        "open_download_file",
        [state](contract::DownloadIdRequest r) { return open_download_file(*state, r.id); });
    bus.add_request<contract::DownloadIdRequest>(
        "open_download_folder",
        [state](contract::DownloadIdRequest r) { return open_download_folder(*state, r.id); });
    bus.add_request<contract::ExternalPage>(
        "open_external_page",
        [state](contract::ExternalPage page) { return open_external_page(*state, page); });
    bus.add_plain("third_party_notices",
                  [] { return Result<std::string>(std::string(third_party_notices())); });
}

}  // namespace desktop_commands

/*
 * Wraps the platform handle of a partly downloaded file and reduces platform errors to the few
 * outcomes the download code distinguishes. Creating and opening both end in the same check, so a
 * PartFile handed out here was a regular file when it was opened. Writes, syncs and length changes
 * then go through that handle, with offsets and lengths checked before the platform is called.
 */
#include "segmented/part_file.hpp"

#include <limits>

namespace download_http {

std::string_view as_str(FileOutcome outcome) {
    switch (outcome) {
        case FileOutcome::VolumeFull:
            return "VolumeFull";
        case FileOutcome::Failed:
            return "Failed";
        case FileOutcome::InvalidPosition:
            return "InvalidPosition";
        case FileOutcome::NothingWritten:
            return "NothingWritten";
        case FileOutcome::NotUsable:
            return "NotUsable";
        case FileOutcome::Missing:
            return "Missing";
        case FileOutcome::Success:
            return "Success";
    }
    return "Failed";
}

// Several platform errors fold into one outcome, so the exact cause is lost here: an existing name
// and a non-regular file both become NotUsable, and TooLarge becomes Failed.
FileOutcome file_outcome(const platform::FileError& error) {
    using K = platform::FileErrorKind;
    switch (error.kind) {
        case K::NotFound:
            return FileOutcome::Missing;
        case K::AlreadyExists:
        case K::NotRegularFile:
            return FileOutcome::NotUsable;
        case K::DiskFull:
            return FileOutcome::VolumeFull;
        case K::InvalidPosition:
            return FileOutcome::InvalidPosition;
        case K::NothingWritten:
            return FileOutcome::NothingWritten;
        case K::TooLarge:
        case K::Other:
            return FileOutcome::Failed;
    }
    return FileOutcome::Failed;
}

// Asks the opened file, not its path, so the answer concerns the file that will be written even if
// the name has since changed hands.
FileOutcome classify_path_state(const platform::File& file) {
    auto meta = file.metadata();
    if (!meta) return file_outcome(meta.error());
    return meta->kind == platform::EntryKind::File ? FileOutcome::Success : FileOutcome::NotUsable;
}

namespace {

FileOutcome outcome_of(const platform::FileResult<void>& result) {
    return result ? FileOutcome::Success : file_outcome(result.error());
}

std::expected<PartFile, FileOutcome> checked(platform::FileResult<platform::File> opened) {
    if (!opened) return std::unexpected(file_outcome(opened.error()));
    if (auto state = classify_path_state(*opened); state != FileOutcome::Success) {
        return std::unexpected(state);
    }
    return PartFile(std::move(*opened));
}

}  // namespace

FileOutcome PartFile::write_all_at(std::int64_t offset, std::span<const std::byte> data) const {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    // The order matters: a negative offset is refused first so that max - offset cannot overflow,
    // and the size is compared unsigned before it is cast. Subtracting avoids computing offset +
    // size, which could overflow. With offset max - 10, 10 bytes pass and 11 are refused.
    if (offset < 0 || data.size() > static_cast<std::uint64_t>(max) ||
        static_cast<std::int64_t>(data.size()) > max - offset) {
        return FileOutcome::InvalidPosition;
    }
    // Comes after the range check, so an empty write at a negative offset is still
    // InvalidPosition. Otherwise it succeeds without calling the platform.
    if (data.empty()) return FileOutcome::Success;
    return outcome_of(file_->write_all_at(offset, data));
}

FileOutcome PartFile::write_all_at(std::int64_t offset, std::string_view data) const {
    return write_all_at(offset, std::as_bytes(std::span(data.data(), data.size())));
}

FileOutcome PartFile::sync() const { return outcome_of(file_->sync()); }

std::expected<std::int64_t, FileOutcome> PartFile::len() const {
    auto size = file_->size();
    if (!size) return std::unexpected(file_outcome(size.error()));
    if (*size < 0) return std::unexpected(FileOutcome::InvalidPosition);
    return *size;
}

FileOutcome PartFile::set_len(std::int64_t length) const {
    if (length < 0) return FileOutcome::InvalidPosition;
    return outcome_of(file_->set_size(length));
}

// CreateNew must not reuse an existing file, so a name already in use ends as a failure and not as
// an opened file.
std::expected<PartFile, FileOutcome> create_partial_file(const std::filesystem::path& path) {
    auto opened = platform::open_partial_file(path, platform::OpenMode::CreateNew);
    if (!opened) {
        // Something holds the name (a link, a directory, a file that
        // appeared): the place is taken, whatever the open said.
        if (platform::symlink_metadata(path)) return std::unexpected(FileOutcome::NotUsable);
        return std::unexpected(file_outcome(opened.error()));
    }
    return checked(std::move(opened));
}

// Only a NotFound answer counts as a free place. If the lookup fails for another reason, the place
// is treated as taken, because its absence was not established.
bool partial_place_taken(const std::filesystem::path& path) {
    auto meta = platform::symlink_metadata(path);
    return meta || meta.error().kind != platform::FileErrorKind::NotFound;
}

std::expected<PartFile, FileOutcome> open_partial_file(const std::filesystem::path& path) {
    return checked(platform::open_partial_file(path, platform::OpenMode::OpenExisting));
}

}  // namespace download_http

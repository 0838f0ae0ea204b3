// The partial file the lanes of one segmented attempt share: positioned
// writes, flush and length, each answered with one FileOutcome byte.
//
// Every call blocks on the disk: run it on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "platform/files.hpp"

namespace download_http {

// The one status vocabulary of every partial-file operation of the engine.
enum class FileOutcome : std::uint8_t {
    VolumeFull = 0,
    Failed = 1,           // any other input/output failure
    InvalidPosition = 2,  // negative offset or length, or offset + length overflows
    NothingWritten = 3,   // a write call accepted zero bytes
    NotUsable = 4,        // the name is taken, or not a regular file
    Missing = 5,
    Success = 255,
};

// "VolumeFull", "Failed", ...
std::string_view as_str(FileOutcome outcome);

// The outcome of a platform file error.
FileOutcome file_outcome(const platform::FileError& error);

// Success for an open regular file, NotUsable for anything else, or the
// outcome of the failed metadata read.
FileOutcome classify_path_state(const platform::File& file);

// A shared handle to the open partial file. Copies share the file; the
// operations use positioned calls only, so lanes may write disjoint ranges
// at once without a lock.
class PartFile {
  public:
    explicit PartFile(platform::File file)
        : file_(std::make_shared<const platform::File>(std::move(file))) {}

    // Writes all of `data` at `offset`.
    FileOutcome write_all_at(std::int64_t offset, std::span<const std::byte> data) const;
    FileOutcome write_all_at(std::int64_t offset, std::string_view data) const;
    // Data and metadata reach the disk.
    FileOutcome sync() const;
    std::expected<std::int64_t, FileOutcome> len() const;
    // Truncates or extends to `length`.
    FileOutcome set_len(std::int64_t length) const;

    const platform::File& file() const { return *file_; }

  private:
    std::shared_ptr<const platform::File> file_;
};

// Creates the partial file; the name must be free. A failed open while an
// entry of that name can be read is NotUsable.
std::expected<PartFile, FileOutcome> create_partial_file(const std::filesystem::path& path);

// Whether something holds the partial file's name (a file, a link, a
// folder), without following a link; an entry that cannot be looked at
// counts as taken.
bool partial_place_taken(const std::filesystem::path& path);

// Opens the existing partial file without following a final link.
std::expected<PartFile, FileOutcome> open_partial_file(const std::filesystem::path& path);

}  // namespace download_http

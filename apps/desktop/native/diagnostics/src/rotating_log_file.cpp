#include "diagnostics/rotating_log_file.hpp"

#include <cstddef>
#include <span>
#include <string>

namespace diagnostics {

namespace fs = std::filesystem;

namespace {

// Whether the file ends inside a line: ours end each line, so another last
// byte is what is left of one a full disk cut short, in this run or before.
bool ends_inside_line(const fs::path& path, std::uint64_t size) {
    if (size == 0) return false;
    auto file = platform::open_for_reading(path);
    if (!file) return false;
    std::byte last{};
    const auto read = file->read_at(static_cast<std::int64_t>(size - 1), std::span(&last, 1));
    return read && *read == 1 && last != std::byte{'\n'};
}

}  // namespace

fs::path log_file_path(const fs::path& folder, std::uint64_t number) {
    if (number == 0) return folder / "tavrine.log";
    return folder / ("tavrine." + std::to_string(number) + ".log");
}

platform::FileResult<std::shared_ptr<RotatingLogFile>> RotatingLogFile::open(fs::path folder,
                                                                             std::uint64_t limit,
                                                                             std::uint64_t files) {
    auto file = platform::open_for_append(log_file_path(folder, 0));
    if (!file) return std::unexpected(file.error());
    const auto length = file->size();
    const std::uint64_t size = length ? static_cast<std::uint64_t>(*length) : 0;
    auto writer =
        std::make_shared<RotatingLogFile>(std::move(folder), std::move(*file), size, limit, files);
    writer->cut_line_ = ends_inside_line(log_file_path(writer->folder_, 0), size);
    return writer;
}

RotatingLogFile::RotatingLogFile(fs::path folder, platform::File file, std::uint64_t size,
                                 std::uint64_t limit, std::uint64_t files)
    : folder_(std::move(folder)),
      file_(std::move(file)),
      size_(size),
      limit_(limit),
      files_(files) {}

bool RotatingLogFile::held_here() { return owner_.load() == std::this_thread::get_id(); }

std::size_t RotatingLogFile::write(std::string_view bytes) noexcept {
    if (held_here()) {
        // Only a fatal error inside a write gets here: the lock is poisoned.
        poisoned_ = true;
        return bytes.size();
    }
    std::lock_guard lock(mutex_);
    owner_.store(std::this_thread::get_id());
    struct Release {
        std::atomic<std::thread::id>& owner;
        ~Release() { owner.store(std::thread::id()); }
    } release{owner_};
    if (poisoned_ || disabled_) return bytes.size();
    const std::uint64_t length = bytes.size();
    if (length > limit_) return bytes.size();
    // The last line was cut short (a full disk): this one starts a line of
    // its own rather than run on from the piece. A fresh file has no piece.
    if (size_ + length + (cut_line_ ? 1 : 0) > limit_) {
        rotate_locked();
        if (disabled_ || size_ + length + (cut_line_ ? 1 : 0) > limit_) return bytes.size();
    }
    if (cut_line_) {
        if (!file_.append_all("\n")) return bytes.size();
        ++size_;
        cut_line_ = false;
    }
    if (file_.append_all(bytes))
        size_ += length;
    else
        note_cut_line_locked();
    return bytes.size();
}

void RotatingLogFile::note_cut_line_locked() {
    // A write that fails part-way leaves the bytes it wrote: the file is
    // then longer than the lines written in whole, and the piece counts
    // towards the limit like any other bytes.
    const auto length = file_.size();
    if (!length || static_cast<std::uint64_t>(*length) <= size_) return;
    size_ = static_cast<std::uint64_t>(*length);
    cut_line_ = true;
}

void RotatingLogFile::rotate_locked() {
    (void)file_.close();
    if (files_ <= 1) {
        (void)platform::remove_file(log_file_path(folder_, 0));
    } else {
        // Each step may fail (a copy that is not there yet); the next runs.
        (void)platform::remove_file(log_file_path(folder_, files_ - 1));
        for (std::uint64_t n = files_ - 1; n > 1; --n)
            (void)platform::rename_replacing(log_file_path(folder_, n - 1),
                                             log_file_path(folder_, n));
        (void)platform::rename_replacing(log_file_path(folder_, 0), log_file_path(folder_, 1));
    }
    auto reopened = platform::open_for_append(log_file_path(folder_, 0));
    if (!reopened) {
        disabled_ = true;
        return;
    }
    file_ = std::move(*reopened);
    const auto length = file_.size();
    size_ = length ? static_cast<std::uint64_t>(*length) : 0;
    // A renaming that failed leaves the old file, and any piece it ends in.
    cut_line_ = ends_inside_line(log_file_path(folder_, 0), size_);
    // The renaming failed and the full file is still in place.
    if (size_ >= limit_) {
        (void)file_.close();
        disabled_ = true;
    }
}

void RotatingLogFile::flush() noexcept {
    if (held_here()) return;
    std::lock_guard lock(mutex_);
}

bool RotatingLogFile::disabled() const {
    std::lock_guard lock(mutex_);
    return disabled_;
}

std::uint64_t RotatingLogFile::size() const {
    std::lock_guard lock(mutex_);
    return size_;
}

}  // namespace diagnostics

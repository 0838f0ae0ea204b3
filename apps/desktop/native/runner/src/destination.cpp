/*
 * Picks where a download's file goes and records it. prepare_destination holds the process-wide
 * lock while a pool thread tries the sanitized name and then its numbered variants, checking each
 * on disk and then in the store. The first free one is written to the download's row before the
 * lock is let go, so the next task sees it as taken even though no file exists yet.
 */
#include "runner/destination.hpp"

#include "destination_store.hpp"
#include "runner/file_name.hpp"

namespace runner {

std::string join_destination(std::string_view folder, std::string_view file_name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(file_name);
    return path;
}

// For "/d/x.part" this gives "/d/x.part", "/d/x.part.part" and "/d/x"; a name without the suffix
// gives two entries.
std::vector<std::string> clashing_destinations(std::string_view destination) {
    std::vector<std::string> clashing{std::string(destination), part_path(destination)};
    if (destination.ends_with(kPartialSuffix))
        clashing.emplace_back(destination.substr(0, destination.size() - kPartialSuffix.size()));
    return clashing;
}

bool is_usable_folder(std::string_view folder) {
    return !folder.empty() && folder.front() == '/' && folder.find('\0') == std::string_view::npos;
}

std::expected<bool, platform::FileError> entry_exists(const std::filesystem::path& path) {
    auto metadata = platform::symlink_metadata(path);
    if (metadata) return true;
    if (metadata.error().kind == platform::FileErrorKind::NotFound) return false;
    return std::unexpected(metadata.error());
}

std::expected<bool, platform::FileError> destination_on_disk(std::string_view destination) {
    auto final_file = entry_exists(std::filesystem::path(destination));
    // Returns an error and a found file alike; only a certain "absent" goes on to the partial
    // file.
    if (!final_file || *final_file) return final_file;
    return entry_exists(std::filesystem::path(part_path(destination)));
}

std::expected<bool, platform::FileError> destination_on_disk(const platform::OpenFolder& folder,
                                                             std::string_view file_name) {
    auto final_file = folder.has_entry(file_name);
    if (!final_file || *final_file) return final_file;
    return folder.has_entry(std::string(file_name) + std::string(kPartialSuffix));
}

runtime::AsyncMutex& destination_lock() {
    static runtime::AsyncMutex lock;
    return lock;
}

namespace {

// The blocking part of preparation, run under `destination_lock`.
std::optional<std::string> prepare_blocking(const persistence::Store& store,
                                            const download_core::DownloadId& id,
                                            const std::string& folder,
                                            const std::string& display_name,
                                            std::optional<std::int64_t> expected_size) {
    // The folder text is checked first, so nothing is created for a relative path.
    if (!is_usable_folder(folder) || !platform::make_private_dirs(folder)) return std::nullopt;
    const std::string name = sanitize_file_name(display_name);
    for (std::uint64_t n = 0; n <= kPrepareMaxNumber; ++n) {
        const std::string file_name = n == 0 ? name : candidate_name(name, n);
        const std::string destination = join_destination(folder, file_name);
        auto on_disk = destination_on_disk(destination);
        // An entry that cannot be looked at must not be taken as free, so the search ends instead
        // of trying the next number.
        if (!on_disk) return std::nullopt;
        if (*on_disk) continue;
        // The row's own record is left out, so a download may get its old name back once nothing
        // of it is on disk.
        auto taken = detail::taken_by_other(store, destination, id);
        if (!taken) return std::nullopt;
        if (*taken) continue;
        if (!detail::record_destination(store, id, destination, expected_size, file_name))
            return std::nullopt;
        return destination;
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<std::optional<std::string>> prepare_destination(
    persistence::Store store, runtime::BlockingExecutor pool, download_core::DownloadId id,
    std::string folder, std::string display_name, std::optional<std::int64_t> expected_size) {
    // The guard lives in the coroutine's frame and is released only after the blocking job has
    // recorded its choice.
    auto guard = co_await destination_lock().lock();
    // The references point at this coroutine's own by-value parameters, which stay alive while it
    // waits for the job.
    auto job = [&] { return prepare_blocking(store, id, folder, display_name, expected_size); };
    co_return co_await runtime::spawn_blocking(pool, std::move(job));
}

}  // namespace runner

#include "runner/partial_owner.hpp"

#include "platform/files.hpp"

namespace runner {

bool someone_elses_partial(const std::filesystem::path& partial, std::int64_t updated_at_ms) {
    auto entry = platform::symlink_metadata(partial);
    if (!entry) return entry.error().kind != platform::FileErrorKind::NotFound;
    // Both in milliseconds since 1970 from the same clock: st_mtim and the
    // store's clock_gettime(CLOCK_REALTIME). Before 1970 is never later.
    if (!entry->modified_ms) return false;
    return *entry->modified_ms > updated_at_ms + kOwnPartialSlackMs;
}

}  // namespace runner

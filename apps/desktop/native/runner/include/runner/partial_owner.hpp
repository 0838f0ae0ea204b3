// Whose file stands at a stopped download's partial name. Other programs
// write "<name>.part" files too (a browser's own downloads in progress), and
// anyone may put one there after the download stopped: only a file that
// has not changed since the download's row last did is taken as its own.
#pragma once

#include <cstdint>
#include <filesystem>

namespace runner {

// How much later than the row's last stored change a partial file may have
// been modified and still count as the download's own. A download stores
// its stop (cancel, failure, interruption) after its file's last write,
// both times read from the real-time clock, so on a local disk the file is
// never later; the slack is for file systems that keep coarser times (two
// seconds on FAT) or take them from another machine's clock.
inline constexpr std::int64_t kOwnPartialSlackMs = 2'000;

// Whether the entry at `partial` (a link itself, not its target) was
// modified more than the slack after `updated_at_ms` (milliseconds since
// 1970, UTC), or cannot be looked at: then it is not the download's to
// delete or write into. False when nothing stands there.
bool someone_elses_partial(const std::filesystem::path& partial, std::int64_t updated_at_ms);

}  // namespace runner

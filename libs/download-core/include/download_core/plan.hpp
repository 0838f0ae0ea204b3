// A segment plan as the store reads it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace download_core {

// One work unit: the half-open byte range [start_offset, end_offset); bytes
// from start_offset up to next_offset are durably on disk.
struct DownloadUnit {
    std::uint32_t unit_index = 0;
    std::int64_t start_offset = 0;
    std::int64_t end_offset = 0;
    std::int64_t next_offset = 0;

    friend bool operator==(const DownloadUnit&, const DownloadUnit&) = default;
};

struct DownloadPlan {
    std::int64_t generation = 0;
    std::string etag;  // strong ETag, verbatim with its quotes
    std::int64_t expected_total = 0;
    std::vector<DownloadUnit> units;  // ascending unit_index

    // Sum over the units of next_offset - start_offset; 0 without units.
    // Saturates instead of overflowing on a damaged plan.
    std::int64_t durable_bytes() const;

    friend bool operator==(const DownloadPlan&, const DownloadPlan&) = default;
};

}  // namespace download_core

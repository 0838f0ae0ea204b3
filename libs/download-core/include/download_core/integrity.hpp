// The verdict on a file's expected digest. Never stored: derived from the
// two digests on every read, so a new expected digest cannot inherit an
// old answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "download_core/sha256.hpp"

namespace download_core {

enum class IntegrityVerdict : std::uint8_t { Verified, Mismatch, NotVerified };

// "verified", "mismatch", "not_verified".
std::string_view as_str(IntegrityVerdict verdict);

// Both present and equal: verified; both present and different: mismatch;
// either missing: not verified.
IntegrityVerdict classify_integrity(const std::optional<Sha256Hex>& expected,
                                    const std::optional<Sha256Hex>& actual);

}  // namespace download_core

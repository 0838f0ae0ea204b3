/*
 * Turns an expected and a computed SHA-256 into a three-way verdict, and each verdict into a fixed
 * text.
 */
#include "download_core/integrity.hpp"

#include <enum_text/enum_text.hpp>

namespace download_core {
namespace {

constexpr enum_text::Table<IntegrityVerdict, 3> kVerdicts = {{
    {IntegrityVerdict::Verified, "verified"},
    {IntegrityVerdict::Mismatch, "mismatch"},
    {IntegrityVerdict::NotVerified, "not_verified"},
}};
static_assert(enum_text::is_ordered_and_distinct(kVerdicts));

}  // namespace

std::string_view as_str(IntegrityVerdict verdict) {
    return enum_text::name(kVerdicts, verdict, "not_verified");
}

IntegrityVerdict classify_integrity(const std::optional<Sha256Hex>& expected,
                                    const std::optional<Sha256Hex>& actual) {
    // A digest missing on either side is no evidence of damage, so it gives NotVerified rather
    // than Mismatch.
    if (!expected || !actual) return IntegrityVerdict::NotVerified;
    return *expected == *actual ? IntegrityVerdict::Verified : IntegrityVerdict::Mismatch;
}

}  // namespace download_core

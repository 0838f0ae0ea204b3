#include "download_core/integrity.hpp"

namespace download_core {

std::string_view as_str(IntegrityVerdict verdict) {
    switch (verdict) {
        case IntegrityVerdict::Verified:
            return "verified";
        case IntegrityVerdict::Mismatch:
            return "mismatch";
        case IntegrityVerdict::NotVerified:
            return "not_verified";
    }
    return "not_verified";
}

IntegrityVerdict classify_integrity(const std::optional<Sha256Hex>& expected,
                                    const std::optional<Sha256Hex>& actual) {
    if (!expected || !actual) return IntegrityVerdict::NotVerified;
    return *expected == *actual ? IntegrityVerdict::Verified : IntegrityVerdict::Mismatch;
}

}  // namespace download_core

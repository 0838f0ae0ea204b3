// The one release the user can install: set by an update check whose
// candidate passed the trust step, taken by installation. Kept in memory
// only: after a restart nothing is pending until a check offers it again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "updates/updater.hpp"

namespace updates {

struct EligibleUpdate {
    UpdateHandle update;
    std::string version;          // the verified metadata's, equal to the handle's
    std::string artifact_sha256;  // 64 lower-case hexadecimal characters
    std::int64_t released_at_ms = 0;
};

// The lock is held only for a copy or a replacement, never across a wait.
class PendingUpdate {
  public:
    // The version text of the held update's handle.
    std::optional<std::string> read_version() const;
    void set(EligibleUpdate update);
    void clear();
    std::optional<EligibleUpdate> take();
    // Puts `update` back unless a check has set another meanwhile; whether
    // it did.
    bool restore(EligibleUpdate update);

  private:
    mutable std::mutex mutex_;
    std::optional<EligibleUpdate> held_;
};

using SharedPendingUpdate = std::shared_ptr<PendingUpdate>;

}  // namespace updates

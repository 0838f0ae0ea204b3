// Tells when local wall-clock times may have moved: the system clock was
// set (by hand, or a large correction), or the local time zone was
// replaced (a traveller's laptop). Waits computed from times of day are
// then wrong by the change and must be computed again.
#pragma once

#include <filesystem>

namespace platform {

class ClockWatch {
  public:
    // Watches the system clock and the zone file at `zone_file` (the
    // machine's own when empty). fd() is -1 when the system offers
    // neither.
    explicit ClockWatch(const std::filesystem::path& zone_file = {});
    ~ClockWatch();
    ClockWatch(const ClockWatch&) = delete;
    ClockWatch& operator=(const ClockWatch&) = delete;

    // Reads ready (non-blocking) once something was reported.
    int fd() const noexcept { return epoll_; }
    // Takes what was reported and watches on; true when the clock was set
    // or the zone file changed, false for nothing or a neighbour of the
    // zone file.
    bool take();

  private:
    void arm_clock();

    int epoll_ = -1;
    int clock_ = -1;
    int zone_ = -1;
    std::filesystem::path zone_name_;
};

}  // namespace platform

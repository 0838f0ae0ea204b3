/*
 * Tells whether the system clock was set or the time zone file changed since the last call of
 * take(). A timer descriptor reports the first and an inotify descriptor the second, and both sit
 * in one epoll descriptor that a caller can wait on. take() empties both sources without blocking.
 * Either source may be missing, and the other then works alone.
 */
#include "platform/clock_watch.hpp"

#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace platform {
namespace {

constexpr char kMachineZone[] = "/etc/localtime";

// The registration is level-triggered: the epoll descriptor stays readable until take() has
// drained the source.
void add(int epoll, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    (void)::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

}  // namespace

ClockWatch::ClockWatch(const std::filesystem::path& zone_file) {
    const std::filesystem::path zone = zone_file.empty() ? kMachineZone : zone_file;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return;
    clock_ = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (clock_ >= 0) {
        arm_clock();
        add(epoll_, clock_);
    }
    // The zone file is replaced, not written (a link renamed over it), so
    // its folder is watched for that name.
    zone_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (zone_ >= 0) {
        // A bare file name has an empty parent path, which inotify could not watch.
        const auto folder =
            zone.parent_path().empty() ? std::filesystem::path(".") : zone.parent_path();
        if (::inotify_add_watch(zone_, folder.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_CLOSE_WRITE | IN_ATTRIB) <
            0) {
            ::close(zone_);
            zone_ = -1;
        } else {
            // Events of a watched folder carry the entry's name without its folder, so only the
            // last part is kept for comparing.
            zone_name_ = zone.filename();
            add(epoll_, zone_);
        }
    }
    // With no source left nothing could ever wake a waiter, so the descriptor is given up as if
    // epoll itself had failed.
    if (clock_ < 0 && zone_ < 0) {
        ::close(epoll_);
        epoll_ = -1;
    }
}

ClockWatch::~ClockWatch() {
    for (int fd : {zone_, clock_, epoll_}) {
        if (fd >= 0) ::close(fd);
    }
}

// A timer set for the end of time that the kernel cancels whenever the
// clock is set.
void ClockWatch::arm_clock() {
    itimerspec spec{};
    spec.it_value.tv_sec = std::numeric_limits<time_t>::max() / 2;
    (void)::timerfd_settime(clock_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
}

bool ClockWatch::take() {
    bool changed = false;
    if (clock_ >= 0) {
        std::uint64_t ticks = 0;
        // With the clock untouched the read fails with EAGAIN instead. A cancelled timer is armed
        // again to catch the next change.
        if (::read(clock_, &ticks, sizeof ticks) < 0 && errno == ECANCELED) {
            changed = true;
            arm_clock();
        }
    }
    if (zone_ >= 0) {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const auto got = ::read(zone_, buffer, sizeof buffer);
            // The descriptor does not block, so an empty queue ends the loop with EAGAIN.
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A full queue may have dropped the zone's own event.
                if ((event->mask & IN_Q_OVERFLOW) != 0 ||
                    (event->len > 0 && zone_name_ == event->name)) {
                    changed = true;
                }
                // The length counts the name's padding: a 16-byte header with a name field of 16
                // puts the next event 32 bytes on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    return changed;
}

}  // namespace platform

// A stand-in for the desktop's notification service: it owns
// org.freedesktop.Notifications on the session bus (a private test bus from
// dbus-run-session) and records every Notify call. Tests that use it run
// only where a session bus is there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform_test {

struct ReceivedNotification {
    std::string app_name;
    std::string icon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> string_hints;  // hints whose value is a string
    std::vector<std::string> hint_names;
};

// Whether a session bus answers (DBUS_SESSION_BUS_ADDRESS is set and works).
bool session_bus_available();

class FakeNotificationServer {
  public:
    // Owns the name with the given capabilities ("body", "body-markup",
    // ...); nothing when no session bus answers or the name is taken.
    static std::unique_ptr<FakeNotificationServer> start(std::vector<std::string> capabilities);
    ~FakeNotificationServer();
    FakeNotificationServer(const FakeNotificationServer&) = delete;
    FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

    std::vector<ReceivedNotification> received() const;
    // Waits up to `limit` until at least `count` notifications came.
    std::vector<ReceivedNotification> wait_for(std::size_t count,
                                               std::chrono::milliseconds limit) const;

    struct Impl;

  private:
    explicit FakeNotificationServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform_test

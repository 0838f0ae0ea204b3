// The system notification at the end of a download: "Download complete"
// or "Download failed" with the download's file name, when the user's
// preference allows it. Each completed or failed update reads the
// preference and the row's name on the blocking pool (right there when it
// comes on the pool, as a download's end does; else in one job of its
// own) and hands the notification to the desktop.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "download_core/ids.hpp"
#include "persistence/store.hpp"
#include "platform/notifications.hpp"
#include "runtime/blocking.hpp"

namespace notifications {

// What the jobs reach: the store, where they run, and the desktop's
// notification service.
struct NotificationServices {
    persistence::Store store;
    asio::any_io_executor executor;
    runtime::BlockingExecutor pool;
    std::shared_ptr<platform::Notifier> notifier;
};
// None while the application's state is not built: no notification.
using SharedServices = std::shared_ptr<const NotificationServices>;

struct NotificationText {
    std::string title;
    std::string body;
    friend bool operator==(const NotificationText&, const NotificationText&) = default;
};

// The name a notification shows: the part after the last '/' or '\',
// trimmed (Unicode White_Space), its first 80 characters that are not
// control characters (C0, DEL, C1; dropped ones do not count), trimmed
// again; none when nothing is left. Bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> clean_name(std::string_view candidate);

// Title and body for the outcome, with or without a name.
NotificationText notification_text(bool failed, const std::optional<std::string>& name);

// For an update's status text exactly "completed" or "failed" and an id
// that parses, the notification's reads and hand-over on the blocking pool
// (nobody waits for them); else nothing.
void notify_download_outcome(const SharedServices& services, std::string_view id,
                             std::string_view status);

// The job's reads, blocking: nothing when the preference is off or cannot
// be used (logged as "a notification preference could not be read"); the
// texts otherwise (without a name when the row is unreadable or has none).
std::optional<NotificationText> prepare_notification(const persistence::Store& store,
                                                     const download_core::DownloadId& id,
                                                     bool failed);
// The same reads inside a read the caller has open (one that reads more
// for the same end), on its connection.
std::optional<NotificationText> prepare_notification(persistence::Connection& connection,
                                                     const download_core::DownloadId& id,
                                                     bool failed);

// Builds the texts and hands them to the notification service on the
// blocking pool, without waiting.
void build_notification(const NotificationServices& services, bool failed,
                        const std::optional<std::string>& name);

}  // namespace notifications

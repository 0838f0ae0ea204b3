// System notifications: a title and a plain-text body handed to the
// desktop's notification service. Handing one over never blocks and never
// fails; whether the desktop showed it is not reported.
#pragma once

#include <memory>
#include <string>

namespace platform {

class Notifier {
  public:
    virtual ~Notifier() = default;
    // Both texts are plain text (UTF-8; invalid bytes are replaced): a
    // service that reads markup in the body gets it escaped, so every
    // character shows as written.
    virtual void show(std::string title, std::string body) = 0;
};

// The freedesktop notification service on the session bus, through
// libnotify, from one thread of its own: a slow or absent service holds up
// nothing but later notifications, and past a small backlog new ones are
// dropped. `app_name` is the program's name shown by the service;
// `desktop_entry` (the desktop file's id without ".desktop", may be empty)
// lets it find the program's icon and settings.
std::shared_ptr<Notifier> desktop_notifier(std::string app_name, std::string desktop_entry);

// Drops every notification (a build or a run without a desktop).
std::shared_ptr<Notifier> no_notifier();

}  // namespace platform

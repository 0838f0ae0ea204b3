// One running copy per user session: the first start claims the
// application's name on the session bus; a later start finds it there,
// asks the first to come forward and ends. Without a session bus nothing
// is claimed, and the instance lock alone keeps a second copy out.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform::single_instance {

enum class Role {
    Primary,    // this process holds the name; `on_activate` runs on each later start
    Forwarded,  // another process holds it and was asked to come forward: end now
    Alone,      // no session bus (or the name could not be claimed): nothing held
};

class Claim {
  public:
    virtual ~Claim() = default;
    virtual Role role() const = 0;
};

// On the toolkit's thread. `application_id` is a reverse-domain name;
// `on_activate` runs there for every later start.
std::unique_ptr<Claim> claim(const std::string& application_id, std::function<void()> on_activate);

}  // namespace platform::single_instance

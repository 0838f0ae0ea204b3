// The browser integration's endpoint. Until it exists nothing listens for
// a browser: the endpoint has no tasks and stops at once.
#include "lib/desktop_seams.hpp"

namespace lib {

namespace {

class NoEndpoint final : public BrowserIntegration {
  public:
    void notify_stop() override {}
    std::vector<std::future<void>> take_tasks() override { return {}; }
};

}  // namespace

std::shared_ptr<BrowserIntegration> start_browser_integration(
    frame::App&, const std::shared_ptr<const state::AppState>&) {
    return std::make_shared<NoEndpoint>();
}

}  // namespace lib

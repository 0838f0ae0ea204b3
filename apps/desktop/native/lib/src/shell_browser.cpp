// The browser integration's endpoint, as the exit sequence sees it.
#include "browser_integration/service.hpp"
#include "lib/browser.hpp"
#include "lib/desktop_seams.hpp"

namespace lib {

namespace {

// Adapts the integration's service, held by value, to the interface the exit sequence calls. Both
// overrides only forward to free functions on that one service, so stopping and collecting the
// tasks act on the same state.
class Endpoint final : public BrowserIntegration {
  public:
    explicit Endpoint(browser_integration::BrowserIntegration service)
        : service_(std::move(service)) {}
    void notify_stop() override { browser_integration::raise_stop(service_); }
    std::vector<std::future<void>> take_tasks() override {
        return browser_integration::take_tasks(service_);
    }

  private:
    browser_integration::BrowserIntegration service_;
};

}  // namespace

std::shared_ptr<BrowserIntegration> start_browser_integration(
    frame::App& app, const std::shared_ptr<const state::AppState>& state) {
    auto& runtime = app.runtime();
    // The service is already started when the Endpoint takes it over; the returned pointer then
    // owns it.
    return std::make_shared<Endpoint>(browser_integration::start(
        browser_context(state, app.events(), runtime.executor(), runtime.blocking_executor())));
}

}  // namespace lib

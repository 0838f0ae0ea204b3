#include "browser_integration/service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "browser_integration/connection.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace browser_integration {

using runtime::log::Event;
using runtime::log::Level;

struct BrowserIntegration::Shared {
    explicit Shared(asio::any_io_executor executor) : strand(asio::make_strand(executor)) {}

    std::atomic<bool> stop{false};
    // The listener runs here; so does the cancel that stop posts.
    asio::strand<asio::any_io_executor> strand;
    ipc::PipeListener* listener = nullptr;  // on the strand only

    std::mutex mutex;
    std::vector<std::future<void>> tasks;  // under mutex
};

namespace {

using Shared = BrowserIntegration::Shared;

void log_event(Level level, std::string_view message) {
    Event(kLogTarget, level, message).field("label", kLabel).emit();
}

void log_failure(Level level, std::string_view message, std::string_view error) {
    Event(kLogTarget, level, message).field("error", error).field("label", kLabel).emit();
}

asio::awaitable<void> run_listener(std::shared_ptr<const IntegrationContext> context,
                                   std::expected<std::filesystem::path, ipc::EndpointError> name,
                                   std::shared_ptr<Shared> shared,
                                   std::shared_ptr<RecentKeys> keys) {
    if (!name) {
        log_failure(Level::Warn, "listener disabled: no endpoint", name.error().text);
        co_return;
    }
    auto bound = ipc::PipeListener::bind(shared->strand, *name);
    if (!bound) {
        log_failure(Level::Warn, "listener disabled: the endpoint is unavailable",
                    bound.error().text);
        co_return;
    }
    shared->listener = &*bound;
    // However the loop ends, stop's cancel must not reach a listener gone.
    struct Forget {
        Shared& shared;
        ~Forget() { shared.listener = nullptr; }
    } forget{*shared};
    log_event(Level::Info, "listening");
    for (;;) {
        // The stop signal is looked at before every accept and after every
        // wake-up: a client that connects as stop is raised is dropped.
        if (shared->stop.load()) break;
        auto accepted = co_await bound->accept();
        if (shared->stop.load()) break;
        if (!accepted) {
            log_failure(Level::Warn, "stopped accepting", accepted.error().message());
            break;
        }
        runtime::spawn(context->executor, serve_connection(context, std::move(*accepted), keys));
    }
    log_event(Level::Info, "stopped");
}

}  // namespace

BrowserIntegration start(IntegrationContext context) {
    auto shared = std::make_shared<Shared>(context.executor);
    auto keys = std::make_shared<RecentKeys>();
    auto name = ipc::endpoint_name();
    auto owned = std::make_shared<const IntegrationContext>(std::move(context));
    auto ended = asio::co_spawn(shared->strand, run_listener(owned, std::move(name), shared, keys),
                                asio::use_future);
    {
        std::lock_guard lock(shared->mutex);
        shared->tasks.push_back(std::move(ended));
    }
    return BrowserIntegration(std::move(shared));
}

void raise_stop(BrowserIntegration& integration) {
    auto& shared = integration.shared_;
    shared->stop.store(true);
    asio::post(shared->strand, [shared] {
        if (shared->listener) shared->listener->cancel();
    });
}

std::vector<std::future<void>> take_tasks(BrowserIntegration& integration) {
    std::vector<std::future<void>> tasks;
    std::lock_guard lock(integration.shared_->mutex);
    tasks.swap(integration.shared_->tasks);
    return tasks;
}

bool stop(BrowserIntegration& integration, std::chrono::milliseconds limit) {
    raise_stop(integration);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = true;
    for (auto& task : take_tasks(integration)) {
        // How a task ended (an exception included) is not reported.
        if (task.wait_until(deadline) != std::future_status::ready) ended = false;
    }
    return ended;
}

}  // namespace browser_integration

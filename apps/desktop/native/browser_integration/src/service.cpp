#include "browser_integration/service.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "browser_integration/connection.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace browser_integration {

using runtime::log::Event;
using runtime::log::Level;

struct BrowserIntegration::Shared {
    std::atomic<bool> stop{false};
    ipc::PipeListener* listener = nullptr;  // on the listener's strand only

    std::mutex mutex;
    // The listener's strand, where stop's cancel goes, while the listener
    // runs: nothing here outlives the runtime once the listener has ended.
    std::optional<asio::strand<asio::any_io_executor>> strand;  // under mutex
    std::vector<std::future<void>> tasks;                       // under mutex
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
    struct Ended {
        Shared& shared;
        ~Ended() {
            std::lock_guard lock(shared.mutex);
            shared.strand.reset();
        }
    } ended{*shared};
    if (!name) {
        log_failure(Level::Warn, "listener disabled: no endpoint", name.error().text);
        co_return;
    }
    auto bound = ipc::PipeListener::bind(co_await asio::this_coro::executor, *name);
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
    auto shared = std::make_shared<Shared>();
    auto keys = std::make_shared<RecentKeys>();
    auto name = ipc::endpoint_name();
    auto strand = asio::make_strand(context.executor);
    auto owned = std::make_shared<const IntegrationContext>(std::move(context));
    // Under the lock until the task is listed: the listener clears the
    // strand when it ends, which must come after it is set.
    std::lock_guard lock(shared->mutex);
    shared->strand = strand;
    shared->tasks.push_back(asio::co_spawn(
        strand, run_listener(owned, std::move(name), shared, keys), runtime::future_on(strand)));
    return BrowserIntegration(std::move(shared));
}

void raise_stop(BrowserIntegration& integration) {
    auto& shared = integration.shared_;
    shared->stop.store(true);
    std::optional<asio::strand<asio::any_io_executor>> strand;
    {
        std::lock_guard lock(shared->mutex);
        strand = shared->strand;
    }
    // A listener already ended needs no cancel.
    if (strand)
        asio::post(*strand, [shared] {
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

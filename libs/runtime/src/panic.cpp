/*
 * Hands exceptions that nobody caught to one process-wide hook, which by default prints a line to
 * stderr. The hook is held through a shared pointer: reporters copy it under the mutex and call it
 * after unlocking. So a slow hook blocks nobody, may itself set another hook, and stays alive if
 * it is replaced during the call.
 */
#include "runtime/panic.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace runtime {

namespace {

struct HookCell {
    std::mutex mutex;
    std::shared_ptr<const PanicHook> hook = std::make_shared<const PanicHook>(default_panic_hook);
};

HookCell& cell() {
    // Never destroyed: a panic can be reported while static objects go.
    static auto* c = new HookCell;
    return *c;
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
    auto next = std::make_shared<const PanicHook>(std::move(hook));
    std::lock_guard lock(cell().mutex);
    auto previous = std::exchange(cell().hook, std::move(next));
    // A copy, since a report on another thread may still be running the old hook.
    return *previous;
}

void report_panic(std::exception_ptr payload, std::source_location where) noexcept {
    std::shared_ptr<const PanicHook> hook;
    {
        std::lock_guard lock(cell().mutex);
        hook = cell().hook;
    }
    const PanicInfo info{where.file_name(), where.line(), std::move(payload)};
    try {
        if (hook && *hook) (*hook)(info);
    } catch (...) {
        // A hook that fails must not turn one panic into two.
    }
}

// Gives an empty string for a null payload and for thrown types it does not know; the default hook
// then leaves out the colon as well.
std::string panic_text(const std::exception_ptr& payload) {
    if (!payload) return {};
    try {
        std::rethrow_exception(payload);
    } catch (const char* text) {
        return text != nullptr ? std::string(text) : std::string();
    } catch (const std::string& text) {
        return text;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return {};
}

void default_panic_hook(const PanicInfo& info) {
    const std::string text = panic_text(info.payload);
    std::fprintf(stderr, "Tavrine Download: the application panicked at %.*s:%u%s%s\n",
                 static_cast<int>(info.file.size()), info.file.data(), info.line,
                 text.empty() ? "" : ": ", text.c_str());
}

}  // namespace runtime

/*
 * Copies environment variables into owned strings, and runs a job to its end on a thread whose
 * stack size the caller picks.
 */
#include "platform/process.hpp"

#include <pthread.h>

#include <cstdlib>
#include <memory>

namespace platform {

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

namespace {

void* run_job(void* data) {
    (*static_cast<std::function<void()>*>(data))();
    return nullptr;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, std::function<void()> job) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    std::unique_ptr<pthread_attr_t, decltype(&::pthread_attr_destroy)> owned(
        &attr, ::pthread_attr_destroy);
    if (::pthread_attr_setstacksize(&attr, stack_bytes) != 0) return false;
    pthread_t thread;
    // The new thread borrows this function's own copy of the job, which stays alive because the
    // join below waits for the thread to end.
    if (::pthread_create(&thread, &attr, run_job, &job) != 0) return false;
    ::pthread_join(thread, nullptr);
    return true;
}

}  // namespace platform

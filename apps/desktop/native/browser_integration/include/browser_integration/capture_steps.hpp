// The capture protocol's steps: prepare, commit, abort, status, revoke
// credentials and preflight, each answered with a code and the capture's
// state as the step leaves it.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "browser_integration/service.hpp"
#include "browser_native_host/messages.hpp"

namespace browser_integration {

namespace ipc = browser_native_host::ipc;

// A prepared reservation lives 24 hours unless committed or aborted.
inline constexpr std::int64_t kReservationLifetimeMs = 86'400'000;
// A revalidating prepare waits this long for its probe.
inline constexpr std::chrono::milliseconds kRevalidationDeadline{1500};
// The preflight's whole request, redirects included, and how many
// redirects it follows.
inline constexpr std::chrono::milliseconds kPreflightDeadline{2000};
inline constexpr std::size_t kPreflightRedirects = 5;

struct CaptureStepResult {
    std::optional<ipc::CapturePreflight> preflight;
    ipc::ResponseCode code;
    ipc::CaptureStatus status;
};

// One step for one decoded protocol-4 request; a result in every case.
asio::awaitable<CaptureStepResult> run_capture_step(const IntegrationContext& context,
                                                    const ipc::IpcCaptureRequest& request);

}  // namespace browser_integration

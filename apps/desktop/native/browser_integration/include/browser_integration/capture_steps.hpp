// The capture protocol's steps: prepare, commit, abort, status, revoke
// credentials and preflight, each answered with a code and the capture's
// state as the step leaves it.
#pragma once

#include <asio/awaitable.hpp>
#include <optional>

#include "browser_integration/service.hpp"
#include "browser_native_host/messages.hpp"

namespace browser_integration {

struct CaptureStepResult {
    std::optional<browser_native_host::ipc::CapturePreflight> preflight;
    browser_native_host::ipc::ResponseCode code;
    browser_native_host::ipc::CaptureStatus status;
};

// One step for one decoded protocol-4 request; a result in every case.
asio::awaitable<CaptureStepResult> run_capture_step(
    const IntegrationContext& context, const browser_native_host::ipc::IpcCaptureRequest& request);

}  // namespace browser_integration

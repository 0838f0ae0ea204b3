#include "browser_integration/capture_steps.hpp"

#include "browser_native_host/rules.hpp"

namespace browser_integration {

namespace ipc = browser_native_host::ipc;

asio::awaitable<CaptureStepResult> run_capture_step(const IntegrationContext&,
                                                    const ipc::IpcCaptureRequest& request) {
    if (!ipc::is_valid_id(request.capture_id))
        co_return CaptureStepResult{std::nullopt, ipc::ResponseCode::InvalidMessage,
                                    ipc::CaptureStatus::Unknown};
    co_return CaptureStepResult{std::nullopt, ipc::ResponseCode::AppUnavailable,
                                ipc::CaptureStatus::Unknown};
}

}  // namespace browser_integration

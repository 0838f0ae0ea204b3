// The capture commit: a prepared capture becomes a queued download under a
// free name in the download folder, its cookies and proposed name held for
// its runs before anything can start it.
#pragma once

#include <asio/awaitable.hpp>

#include "browser_integration/capture_steps.hpp"

namespace browser_integration {

asio::awaitable<CaptureStepResult> commit_capture(const IntegrationContext& context,
                                                  const ipc::IpcCaptureRequest& request);

}  // namespace browser_integration

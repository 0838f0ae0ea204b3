// The one way "download:update" leaves the native side: every update goes
// on to the frame's sink (the window's, or the headless output), and the
// end of a download reaches the desktop here: "completed" and "failed"
// start a notification task, "completed" also the completion-sound task.
// Neither is waited for; emitting holds no lock and never fails.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "command_bus/command_bus.hpp"
#include "completion_sound/completion_sound.hpp"
#include "contract/events.hpp"
#include "notifications/notifications.hpp"

namespace completion_sound {

class UpdateEmitter final : public command_bus::EventSink {
  public:
    explicit UpdateEmitter(std::shared_ptr<command_bus::EventSink> downstream);

    // The services the tasks reach, once the application's state is built;
    // until then updates only go on to the frame.
    void attach(notifications::SharedServices notifications, SharedSoundServices sound);

    // Every event goes on unchanged; a "download:update" is then looked at.
    void emit(std::string_view event, std::string payload_json) override;
    void flush() override { downstream_->flush(); }

    void emit_download_update(const contract::DownloadProgressDto& update);

  private:
    struct Attached {
        notifications::SharedServices notifications;
        SharedSoundServices sound;
    };

    void forward(std::string_view event, std::string payload_json);
    void after_update(std::string_view id, std::string_view status);

    std::shared_ptr<command_bus::EventSink> downstream_;
    std::atomic<std::shared_ptr<const Attached>> attached_;
};

}  // namespace completion_sound

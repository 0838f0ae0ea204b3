// The desktop services: the "download:update" emitter with the
// notification and the completion chime at a download's end, and the
// file-type icon service with its command.
#include <memory>
#include <utility>

#include "completion_sound/completion_sound.hpp"
#include "file_icons/provider.hpp"
#include "lib/commands.hpp"
#include "lib/desktop_seams.hpp"
#include "notifications/notifications.hpp"
#include "platform/notifications.hpp"
#include "platform/sound.hpp"

namespace lib {

namespace {

// The name the notification service and the sound server show, and the
// desktop entry's id, by which the notification service finds the icon.
constexpr const char* kAppName = "Tavrine Download";
constexpr const char* kDesktopEntryId = "app.tavrine.download";
constexpr std::size_t kIconCacheCapacity = 256;

// Stateless: one for the chime and the test sound alike.
std::shared_ptr<platform::SoundOutput> sound_output() {
    static const auto output = platform::pulse_sound_output(kAppName);
    return output;
}

}  // namespace

std::shared_ptr<completion_sound::UpdateEmitter> desktop_events(
    std::shared_ptr<command_bus::EventSink> frame_events) {
    return std::make_shared<completion_sound::UpdateEmitter>(std::move(frame_events));
}

void attach_desktop_services(completion_sound::UpdateEmitter& emitter, const state::AppState& state,
                             runtime::Runtime& runtime) {
    emitter.attach(
        std::make_shared<const notifications::NotificationServices>(
            notifications::NotificationServices{
                state.store, runtime.executor(), runtime.blocking_executor(),
                platform::desktop_notifier(kAppName, kDesktopEntryId)}),
        std::make_shared<const completion_sound::SoundServices>(completion_sound::SoundServices{
            state.store, runtime.executor(), runtime.blocking_executor(), sound_output()}));
}

std::shared_ptr<icon_service::IconService> new_icon_service(runtime::Runtime& runtime) {
    return icon_service::new_icon_service(std::make_shared<file_icons::ThemeIconProvider>(),
                                          kIconCacheCapacity, runtime.executor());
}

void register_icon_service(frame::App& app) { app.manage(new_icon_service(app.runtime())); }

void register_desktop_service_commands(command_bus::CommandBus& bus,
                                       const std::shared_ptr<const state::AppState>& state,
                                       std::shared_ptr<icon_service::IconService> icons,
                                       runtime::Runtime& runtime) {
    completion_sound::register_commands(
        bus, std::make_shared<const completion_sound::CompletionSoundState>(
                 completion_sound::CompletionSoundState{settings_state(state, runtime),
                                                        sound_output()}));
    icon_service::register_commands(bus, std::move(icons));
}

}  // namespace lib

#include "completion_sound/emitter.hpp"

#include <asio/post.hpp>
#include <exception>
#include <utility>

#include "contract/json_value.hpp"
#include "contract/results.hpp"
#include "download_core/ids.hpp"
#include "download_core/status.hpp"
#include "runtime/runtime.hpp"

namespace completion_sound {
namespace {

// Only the end of a download needs its payload read: the writer puts the
// status as "status":"<name>", and inside a string value every quote is
// escaped, so a payload without either text ends nothing.
bool may_end_a_download(std::string_view payload) {
    return payload.find(R"("status":"completed")") != std::string_view::npos ||
           payload.find(R"("status":"failed")") != std::string_view::npos;
}

// A completion recorded on the blocking pool, as a download's is: the
// notification's reads and the chime's in one read of the store, right
// there. False where that does not apply (elsewhere than on the pool, an
// id that does not parse, a read that failed): the usual way then.
bool completed_on_pool(const notifications::SharedServices& notes, const SharedSoundServices& sound,
                       std::string_view id) {
    if (!notes || !sound || !(notes->store == sound->store)) return false;
    if (!notes->pool.running_in_this_thread() || !sound->pool.running_in_this_thread())
        return false;
    const auto parsed = download_core::DownloadId::parse(id);
    if (!parsed) return false;
    struct Reads {
        std::optional<notifications::NotificationText> text;
        ChimeSettings chime;
    };
    auto reads = notes->store.read(
        [&](persistence::Connection& c) -> std::expected<Reads, persistence::StoreError> {
            return Reads{notifications::prepare_notification(c, *parsed, false),
                         read_chime_settings(c)};
        });
    if (!reads) return false;
    if (reads->text)
        notes->notifier->show(std::move(reads->text->title), std::move(reads->text->body));
    chime_with(*sound, reads->chime, "completed");
    return true;
}

}  // namespace

UpdateEmitter::UpdateEmitter(std::shared_ptr<command_bus::EventSink> downstream)
    : downstream_(std::move(downstream)) {}

void UpdateEmitter::attach(notifications::SharedServices notifications, SharedSoundServices sound) {
    attached_.store(
        std::make_shared<const Attached>(Attached{std::move(notifications), std::move(sound)}));
}

void UpdateEmitter::forward(std::string_view event, std::string payload_json) {
    try {
        downstream_->emit(event, std::move(payload_json));
    } catch (const std::exception&) {
        // A frame that could not send it: the desktop still hears of the end.
    }
}

void UpdateEmitter::emit(std::string_view event, std::string payload_json) {
    if (event != contract::kDownloadUpdateEvent || !may_end_a_download(payload_json)) {
        forward(event, std::move(payload_json));
        return;
    }
    auto parsed = contract::parse_json(payload_json);
    forward(event, std::move(payload_json));
    if (!parsed || !parsed->is_object()) return;
    const auto* id = parsed->find("id");
    const auto* status = parsed->find("status");
    if (!status || !status->is_string()) return;
    after_update(id && id->is_string() ? std::string_view(id->text) : std::string_view(),
                 status->text);
}

void UpdateEmitter::emit_download_update(const contract::DownloadProgressDto& update) {
    forward(contract::kDownloadUpdateEvent, contract::serialize(update));
    after_update(update.id, download_core::as_str(update.status));
}

void UpdateEmitter::after_update(std::string_view id, std::string_view status) {
    const auto attached = attached_.load();
    if (attached && status == "completed" &&
        completed_on_pool(attached->notifications, attached->sound, id))
        return;
    notifications::notify_download_outcome(attached ? attached->notifications : nullptr, id,
                                           status);
    if (status != "completed" || !attached || !attached->sound) return;
    const auto& sound = attached->sound;
    // As the notification: on the blocking pool, where a download's end is
    // recorded, right there; from anywhere else, one job on the pool.
    if (sound->pool.running_in_this_thread()) {
        chime_on_completion(*sound, "completed");
    } else {
        asio::post(sound->pool, [sound] { chime_on_completion(*sound, "completed"); });
    }
}

}  // namespace completion_sound

/*
 * Turns the end of a download into the texts of a desktop notification and shows them on the
 * blocking pool. A reported status is filtered first, then the preference and the stored name are
 * read together, and text_of settles whether there is anything to show. Both forms of
 * prepare_notification share those steps and return the texts unshown; they differ in who opens
 * the read. build_notification takes the name from its caller and consults neither the store nor
 * the preference.
 */
#include "notifications/notifications.hpp"

#include <asio/post.hpp>
#include <utility>

#include "commands/settings_readers.hpp"
#include "download_core/text.hpp"
#include "persistence/listing.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"

namespace notifications {
namespace {

constexpr std::string_view kTarget = "qel_desktop_lib::notifications";
constexpr std::size_t kMaxNameCharacters = 80;

// The length of the UTF-8 sequence `lead` opens (the text is valid).
std::size_t sequence_length(unsigned char lead) {
    // A continuation byte (0x80 to 0xBF) would also give 1 too many or too few, so callers must
    // step by whole sequences.
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

// `s` must hold exactly one whole sequence, since the default case reads b(3). The bytes C2 85
// give 0x02 << 6 | 0x05 = 0x85, a C1 control.
char32_t decode(std::string_view s) {
    const auto b = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(s[i]));
    };
    switch (s.size()) {
        case 1:
            return b(0);
        case 2:
            return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        case 3:
            return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        default:
            return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    }
}

// Tested on code points, not bytes: 0x89 is a control as a code point, yet also the second byte of
// É (C3 89).
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Showing may block on the session bus: it runs on the blocking pool, and
// nobody waits for it.
void show_on_pool(const NotificationServices& services, NotificationText text) {
    // The job holds its own share of the notifier, so it does not depend on `services` outliving
    // the call.
    asio::post(services.pool, [notifier = services.notifier, text = std::move(text)]() mutable {
        notifier->show(std::move(text.title), std::move(text.body));
    });
}

}  // namespace

std::optional<std::string> clean_name(std::string_view candidate) {
    // The walk below relies on valid UTF-8; `text` also owns the bytes that `name` views.
    const std::string text = download_core::text::utf8_lossy(candidate);
    std::string_view name = text;
    if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    name = download_core::text::trim(name);
    std::string kept;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < name.size() && characters < kMaxNameCharacters;) {
        const std::size_t len =
            std::min(sequence_length(static_cast<unsigned char>(name[at])), name.size() - at);
        const auto sequence = name.substr(at, len);
        if (!is_control(decode(sequence))) {
            kept.append(sequence);
            ++characters;
        }
        at += len;
    }
    // Dropping a control can expose a space the first trim could not reach, and the cut at 80 can
    // end on one: a 0x01 byte before " a" leaves " a", which becomes "a" here.
    const auto trimmed = download_core::text::trim(kept);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

NotificationText notification_text(bool failed, const std::optional<std::string>& name) {
    if (failed) {
        return {"Download failed", name ? *name + "\nOpen Tavrine Download for details."
                                        : "A download failed. Open Tavrine Download for details."};
    }
    return {"Download complete", name ? *name : "A download finished."};
}

void notify_download_outcome(const SharedServices& services, std::string_view id,
                             std::string_view status) {
    bool failed = false;
    if (status == "failed") {
        failed = true;
    } else if (status != "completed") {
        return;
    }
    auto parsed = download_core::DownloadId::parse(id);
    if (!parsed) return;
    if (!services) {
        // The task finds no state to read: nothing to show.
        return;
    }
    // The job may run after this call returns, so it owns copies of the shared services and the
    // parsed id.
    auto job = [services, id = *parsed, failed] {
        if (auto text = prepare_notification(services->store, id, failed))
            services->notifier->show(std::move(text->title), std::move(text->body));
    };
    // A download's end is recorded on the blocking pool: the reads run right
    // there, with no hand-off. From anywhere else, one job on the pool.
    if (services->pool.running_in_this_thread()) {
        job();
    } else {
        asio::post(services->pool, std::move(job));
    }
}

namespace {

struct Reads {
    std::expected<bool, commands::SettingFault> preference;
    std::optional<std::string> name;
};

Reads read_preference_and_name(persistence::Connection& c, const download_core::DownloadId& id,
                               bool failed) {
    namespace keys = commands::setting_keys;
    Reads r{commands::read_bool_setting(c, failed ? keys::kNotifyFailed : keys::kNotifyCompleted),
            std::nullopt};
    // The name is looked up only when the preference is on; a failed lookup leaves it unset
    // without becoming a preference fault.
    if (r.preference && *r.preference)
        if (auto shown = persistence::get_display_name(c, id)) r.name = std::move(*shown);
    return r;
}

std::optional<NotificationText> text_of(const Reads& reads, bool failed) {
    if (!reads.preference) {
        runtime::log::Event(kTarget, runtime::log::Level::Warn,
                            "a notification preference could not be read")
            .field("fault", reads.preference.error() == commands::SettingFault::Invalid
                                ? "Invalid"
                                : "Unreadable")
            .emit();
        return std::nullopt;
    }
    if (!*reads.preference) return std::nullopt;
    std::optional<std::string> name;
    // A stored name can still clean down to nothing: "folder/" has no part after the slash, so the
    // general sentence is used.
    if (reads.name) name = clean_name(*reads.name);
    return notification_text(failed, name);
}

}  // namespace

std::optional<NotificationText> prepare_notification(const persistence::Store& store,
                                                     const download_core::DownloadId& id,
                                                     bool failed) {
    // The preference and the name in one read of the store. A row that
    // cannot be read, or is gone, leaves the texts without a name.
    auto reads = store.read(
        [&](persistence::Connection& c) -> std::expected<Reads, persistence::StoreError> {
            // A preference fault travels inside Reads as a value, so the read itself succeeds and
            // the kind of fault reaches the log.
            return read_preference_and_name(c, id, failed);
        });
    // A failure of the store's read is folded into Unreadable, so it too ends in one warning and
    // no texts.
    if (!reads)
        return text_of(Reads{std::unexpected(commands::SettingFault::Unreadable), std::nullopt},
                       failed);
    return text_of(*reads, failed);
}

std::optional<NotificationText> prepare_notification(persistence::Connection& connection,
                                                     const download_core::DownloadId& id,
                                                     bool failed) {
    return text_of(read_preference_and_name(connection, id, failed), failed);
}

void build_notification(const NotificationServices& services, bool failed,
                        const std::optional<std::string>& name) {
    // The name is cleaned on the caller's thread; only the showing is posted, even when the caller
    // is already on the pool.
    show_on_pool(services, notification_text(failed, name ? clean_name(*name) : std::nullopt));
}

}  // namespace notifications

/*
 * Checks the release channel for a newer version, decides whether it may be offered, holds the
 * eligible one as pending and installs it on request. check_update runs check_and_decide, which
 * asks the channel through an Updater and has verify_candidate check separately signed metadata; a
 * verified release then enters app.pending together with its artifact hash. The notice functions
 * combine that pending version with the skip and snooze settings in the store.
 * install_pending_update takes the pending entry, so a check must have succeeded before it,
 * compares the download with the stored hash, stages the program and only then stops the
 * downloads.
 */
#include "updates/updates.hpp"

#include <sodium.h>

#include <asio/co_spawn.hpp>
#include <chrono>
#include <limits>

#include "download_http/proxy_client.hpp"
#include "persistence/settings.hpp"
#include "platform/files.hpp"
#include "platform/program_image.hpp"
#include "runtime/log.hpp"
#include "runtime/runtime.hpp"
#include "updates/text.hpp"
#include "whatwg/url.hpp"

namespace updates {

namespace keys = update_runtime::setting_keys;

namespace {

constexpr std::string_view kUpdatesTarget = "qel_desktop_lib::updates";
// Total timeout of the client that fetches the metadata and its signature: 20'000 ms is 20
// seconds.
constexpr std::chrono::milliseconds kReleaseFileTimeLimit{20'000};

constexpr std::string_view kCheckFailedMessage =
    "The update service is currently unavailable. Try again later.";
constexpr std::string_view kNoPendingMessage = "There is no update ready to install.";
constexpr std::string_view kRouteRefusedMessage =
    "The update could not be fetched through the configured proxy. Check the proxy "
    "configuration.";
constexpr std::string_view kDownloadFailedMessage = "Could not download the update.";
constexpr std::string_view kInstallFailedMessage = "Could not install the update.";

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    // Resumes the search behind the inserted text, so a replacement that itself contains the token
    // is not expanded again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

// Runs `task` on the runtime and waits for it on this (blocking) thread.
template <class T>
T wait_for(const asio::any_io_executor& executor, asio::awaitable<T> task) {
    // The calling thread blocks until the task ends. A caller on the thread that has to run the
    // executor's work would wait forever.
    return asio::co_spawn(executor, std::move(task), runtime::future_on(executor)).get();
}

void write_setting(const persistence::Store& store, std::string_view key, std::string_view value) {
    (void)store.run(persistence::set_setting, key, value);
}

}  // namespace

std::int64_t wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which is reported as 0.
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// -- the notice --------------------------------------------------------------

std::optional<std::string> notice_for(const std::optional<std::string>& pending_version,
                                      const update_runtime::NoticeSettings& settings,
                                      std::int64_t now_ms) {
    if (!pending_version) return std::nullopt;
    // Skipping is tied to one exact version: with 1.0.3 skipped, a pending 1.0.4 is still
    // announced.
    if (settings.skipped_version == pending_version) return std::nullopt;
    // A snooze hides the notice for the same version while now is below the reminder time. With
    // remind_after_ms at 5000, 4999 stays silent and 5000 shows the notice again; a snooze without
    // a time hides nothing.
    if (settings.snoozed_version == pending_version && settings.remind_after_ms &&
        now_ms < *settings.remind_after_ms) {
        return std::nullopt;
    }
    return pending_version;
}

contract::UpdateNoticeDto notice_dto(const std::optional<std::string>& notice) {
    return contract::UpdateNoticeDto{notice};
}

std::optional<std::string> current_notice(const UpdateApp& app) {
    auto version = app.pending->read_version();
    if (!version) return std::nullopt;
    const auto settings = update_runtime::read_notice_settings(app.store);
    return notice_for(version, settings, app.clock());
}

std::optional<std::string> emit_update_notice(const UpdateApp& app) {
    auto notice = current_notice(app);
    if (app.events) {
        try {
            // An empty notice is sent too, which tells the interface that there is nothing to
            // announce.
            command_bus::send(*app.events, contract::kUpdateNoticeEvent, notice_dto(notice));
        } catch (const std::exception&) {
            // A failed emission changes nothing.
        }
    }
    return notice;
}

std::optional<std::string> record_notice_choice(const UpdateApp& app, NoticeChoice choice) {
    // With nothing pending there is no version to attach the choice to, so no setting is written
    // and the current notice is just sent again.
    if (auto version = app.pending->read_version()) {
        auto settings = update_runtime::read_notice_settings(app.store);
        if (choice == NoticeChoice::Skip) {
            settings.skipped_version = *version;
            // Skipping a snoozed version drops its snooze; a snooze for another version stays as
            // it was.
            if (settings.snoozed_version == version) {
                settings.snoozed_version.reset();
                settings.remind_after_ms.reset();
            }
        } else {
            settings.snoozed_version = *version;
            const std::int64_t now = app.clock();
            // Saturates, because signed overflow is undefined: a clock within kRemindLaterMs of
            // the largest value gives that largest value. A negative clock counts as 0.
            settings.remind_after_ms =
                now > std::numeric_limits<std::int64_t>::max() - kRemindLaterMs
                    ? std::numeric_limits<std::int64_t>::max()
                    : std::max<std::int64_t>(now, 0) + kRemindLaterMs;
        }
        // All three values are written each time, an absent one as an empty string, so that an
        // earlier choice does not linger in the store.
        write_setting(app.store, keys::kSkippedVersion, settings.skipped_version.value_or(""));
        write_setting(app.store, keys::kSnoozedVersion, settings.snoozed_version.value_or(""));
        write_setting(app.store, keys::kRemindAfterMs,
                      settings.remind_after_ms ? std::to_string(*settings.remind_after_ms) : "");
    }
    return emit_update_notice(app);
}

// -- the trust step ----------------------------------------------------------

std::string metadata_address(const UpdateSettings& settings, std::string_view version) {
    // For version 1.0.3 on linux and x86_64 this is the base address followed by
    // /linux/x86_64/1.0.3/metadata.json.
    return settings.base_address() + "/" + std::string(UpdateSettings::target()) + "/" +
           std::string(UpdateSettings::arch()) + "/" + std::string(version) + "/metadata.json";
}

std::optional<std::string> update_public_key(const UpdateApp& app) {
    // An unset key becomes nullopt, which makes verify_candidate refuse before it sends a request.
    if (app.settings.public_key().empty()) return std::nullopt;
    return app.settings.public_key();
}

asio::awaitable<std::optional<std::vector<std::byte>>> fetch_release_file(
    const proxy::RoutedClient& client, std::string address) {
    // The client is held by reference across suspensions, so the caller must keep it alive until
    // the result is there; verify_candidate keeps it in its own frame. A missing response, a
    // status outside 200 to 299 and a body that read_bounded rejects all end as nullopt.
    http_client::Request request;
    request.method = http_client::Method::Get;
    request.url = std::move(address);
    // Redirected requests go through the same routed client, so they follow the configured route
    // as well.
    const SendRequest send = [&client](http_client::Request r) {
        return client.send(std::move(r));
    };
    auto response = co_await send_following_redirects(send, std::move(request));
    if (!response) co_return std::nullopt;
    if (response->status() < 200 || response->status() > 299) co_return std::nullopt;
    // The body is read under a size limit because nothing about it has been verified at this
    // point.
    auto reading = read_bounded(*response, kMaxReleaseFileBytes);
    auto body = co_await std::move(reading);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
}

asio::awaitable<std::expected<VerifiedRelease, NotOfferedReason>> verify_candidate(
    const UpdateApp& app, const UpdateHandle& handle) {
    // The refusals made in this function share one reason, so the caller learns that the candidate
    // was not accepted but not which step failed.
    constexpr auto kRefused = std::unexpected(NotOfferedReason::UntrustedCandidateMetadata);
    const std::string version = handle.version();
    // The version comes from the unsigned listing and becomes part of a URL path next, so its form
    // has to be checked first.
    if (!is_release_version(version)) co_return kRefused;
    const std::string metadata = metadata_address(app.settings, version);
    const std::string signature = metadata + ".sig";
    const auto key = update_public_key(app);
    if (!key) co_return kRefused;
    // Missing or unusable network settings refuse the candidate, so no request goes out by a route
    // that was not configured.
    if (!app.policy || !app.policy->usable()) co_return kRefused;

    auto builder = proxy::client_builder_for(app.policy->setup());
    builder.total_timeout(kReleaseFileTimeLimit);
    if (!app.settings.ca_file().empty()) builder.trust_anchors_for_tests(app.settings.ca_file());
    auto client = builder.build(co_await asio::this_coro::executor);
    if (!client) co_return kRefused;

    auto fetching_document = fetch_release_file(*client, metadata);
    auto document = co_await std::move(fetching_document);
    if (!document) co_return kRefused;
    auto fetching_signature = fetch_release_file(*client, signature);
    auto signature_bytes = co_await std::move(fetching_signature);
    if (!signature_bytes) co_return kRefused;

    std::string_view signature_text(reinterpret_cast<const char*>(signature_bytes->data()),
                                    signature_bytes->size());
    if (!is_valid_utf8(signature_text)) co_return kRefused;
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = signature_text.find_first_not_of(kSpace);
    // A signature file may end in a newline. For "abc\n" first is 0 and the last non-space is at
    // 2, so three characters remain. Text of whitespace alone becomes an empty view, since substr
    // with npos as its start would throw.
    signature_text =
        first == std::string_view::npos
            ? std::string_view()
            : signature_text.substr(first, signature_text.find_last_not_of(kSpace) - first + 1);

    // Product, target and arch come from this build and the version from the listing, so metadata
    // that is genuinely signed but meant for another product, platform or version can be told
    // apart.
    const ExpectedRelease expected{app.settings.product_id(), version,
                                   std::string(UpdateSettings::target()),
                                   std::string(UpdateSettings::arch())};
    co_return verify_release_metadata(*document, signature_text, *key, expected);
}

// -- the release channel -----------------------------------------------------

std::optional<Updater> updater_for_channel(const UpdateApp& app, asio::any_io_executor executor) {
    // The placeholders are filled in before parsing, so the endpoint and the proxy choice below
    // rest on the final address.
    std::string endpoint =
        replace_all(app.settings.endpoint_template(), "{{target}}", UpdateSettings::target());
    endpoint = replace_all(std::move(endpoint), "{{arch}}", UpdateSettings::arch());
    auto parsed = whatwg::parse(endpoint);
    if (!parsed) return std::nullopt;
    runtime::log::Event(kUpdatesTarget, runtime::log::Level::Info,
                        "asking this build's update channel")
        .field("channel", UpdateSettings::channel())
        .emit();
    if (!app.policy || !app.policy->usable()) return std::nullopt;

    UpdaterConfig config;
    config.endpoint = parsed->href();
    config.public_key = app.settings.public_key();
    config.running_version = app.settings.running_version();
    config.platform_key = app.settings.platform_key();
    config.user_agent = "TavrineDownload-Updater/" + app.settings.running_version();
    config.ca_file_for_tests = app.settings.ca_file();
    // The proxy depends on the endpoint's scheme and host. update_route_unchanged repeats this
    // lookup for the handle's address at installation.
    if (auto proxy =
            proxy::proxy_url_for(app.policy->setup(), parsed->scheme, parsed->hostname())) {
        // A proxy address that does not parse is left out.
        if (whatwg::parse(*proxy)) config.proxy = std::move(*proxy);
    }
    auto updater = Updater::build(std::move(executor), std::move(config));
    if (!updater) return std::nullopt;
    return std::move(*updater);
}

bool update_route_unchanged(const proxy::ProxySetup& setup, const UpdateHandle& handle) {
    std::optional<std::string> expected;
    // An address that does not parse leaves no proxy expected, so the route then counts as
    // unchanged only if the handle has no proxy either.
    if (auto url = whatwg::parse(handle.url())) {
        expected = proxy::proxy_url_for(setup, url->scheme, url->hostname());
    }
    const auto& actual = handle.proxy();
    if (!expected && !actual) return true;
    if (!expected || !actual) return false;
    return without_trailing_slashes(*expected) == without_trailing_slashes(*actual);
}

// -- the manual check --------------------------------------------------------

asio::awaitable<std::expected<CheckResult, UpdaterFailure>> check_and_decide(const UpdateApp& app) {
    auto updater = updater_for_channel(app, co_await asio::this_coro::executor);
    if (!updater) co_return std::unexpected(UpdaterFailure::Build);
    auto checking = updater->check();
    auto checked = co_await std::move(checking);
    // A failed check says nothing about a release found earlier, so the pending update is left
    // alone here, unlike in the two cases below that clear it.
    if (!checked) co_return std::unexpected(checked.error());
    // There are two layers: the outer one tells whether the check worked, the inner one whether it
    // found a newer release.
    if (!*checked) {
        app.pending->clear();
        co_return CheckResult{CheckResult::Kind::UpToDate, {}, {}};
    }
    UpdateHandle handle = std::move(**checked);
    // Filled before the handle is moved into the pending entry. It starts as NotOffered, so the
    // refusal below can return it unchanged.
    CheckResult result{CheckResult::Kind::NotOffered, handle.version(), handle.notes()};
    auto verifying = verify_candidate(app, handle);
    auto verified = co_await std::move(verifying);
    if (!verified) {
        // An eligible update from an earlier check goes too, so nothing can be installed after a
        // refused candidate.
        app.pending->clear();
        co_return result;
    }
    result.kind = CheckResult::Kind::UpdateFound;
    // Version and hash are the verified ones, not those of the listing; install_pending_update
    // compares the download with this hash.
    app.pending->set(EligibleUpdate{std::move(handle), verified->version, verified->artifact_sha256,
                                    verified->released_at_ms});
    co_return result;
}

contract::UpdateCheckDto check_dto(const UpdateApp& app, const CheckResult& result) {
    using Dto = contract::UpdateCheckDto;
    const std::string current = app.settings.running_version();
    // What the release listing says is not covered by any signature: it
    // reaches the interface as bounded plain text.
    const std::string version = plain_text(result.version, kMaxVersionChars, true);
    switch (result.kind) {
        case CheckResult::Kind::UpToDate:
            return Dto{Dto::NoUpdate{current}};
        case CheckResult::Kind::UpdateFound: {
            std::optional<std::string> notes;
            // Missing notes stay missing instead of turning into an empty text.
            if (result.notes) notes = plain_text(*result.notes, kMaxNotesChars);
            return Dto{Dto::UpdateAvailable{current, version, std::move(notes)}};
        }
        case CheckResult::Kind::NotOffered:
            break;
    }
    return Dto{Dto::UpdateNotOffered{
        current, version, std::string(as_str(NotOfferedReason::UntrustedCandidateMetadata))}};
}

std::expected<contract::UpdateCheckDto, commands::CommandError> check_update(const UpdateApp& app) {
    auto result = wait_for(app.executor, check_and_decide(app));
    // A failed check has not changed the pending update, so it returns without sending a notice.
    if (!result) {
        return std::unexpected(
            commands::CommandError::make(kUpdateCheckFailed, kCheckFailedMessage));
    }
    (void)emit_update_notice(app);
    return check_dto(app, *result);
}

// -- installation -------------------------------------------------------------

std::string sha256_hex(std::span<const std::byte> bytes) {
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure. The empty result then differs from any 64-digit hash.
    if (sodium_init() < 0) return {};
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const unsigned char b : digest) {
        // The high four bits come first: the byte 0xAF gives "a" (10) and then "f" (15).
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

namespace {

// Writes the new program beside `target` and checks that what reached the
// disk is what was verified; nothing replaces the running program yet.
std::optional<platform::StagedProgram> stage_artifact(const std::filesystem::path& target,
                                                      std::span<const std::byte> artifact,
                                                      std::string_view sha256) {
    auto staged = platform::stage_program(target, artifact);
    if (!staged) return std::nullopt;
    auto written = platform::open_for_reading(staged->temp);
    // Starts as an error, so a file that cannot be opened takes the same path as a failed read and
    // the staged file is discarded.
    platform::FileResult<std::vector<std::byte>> bytes = std::unexpected(platform::FileError{});
    if (written) bytes = written->read_to_end(artifact.size());
    if (!bytes || sha256_hex(*bytes) != sha256) {
        platform::discard_program(*staged);
        return std::nullopt;
    }
    return std::move(*staged);
}

}  // namespace

std::expected<std::nullptr_t, commands::CommandError> install_pending_update(
    const UpdateApp& app, const InstallSteps& steps) {
    using commands::CommandError;
    // Taking the entry out keeps a second call from installing the same update while this one
    // runs.
    auto taken = app.pending->take();
    if (!taken) return std::unexpected(CommandError::make(kNoPendingUpdate, kNoPendingMessage));
    // A failed attempt keeps the offer the banner still shows (unless a
    // check has replaced it meanwhile).
    auto fail = [&](std::string_view code, std::string_view message) {
        // This moves the entry away, so taken must not be used after fail; each call is itself a
        // return statement.
        app.pending->restore(std::move(*taken));
        return std::unexpected(CommandError::make(code, message));
    };

    // Checked before the download, so that nothing is fetched over a route the settings no longer
    // give.
    if (!app.policy || !update_route_unchanged(app.policy->setup(), taken->update)) {
        return fail(kUpdateRouteRefused, kRouteRefusedMessage);
    }
    auto artifact = wait_for(app.executor, taken->update.download());
    // A complete download with the wrong content is refused just like a failed one.
    if (!artifact || sha256_hex(*artifact) != taken->artifact_sha256) {
        return fail(kUpdateDownloadFailed, kDownloadFailedMessage);
    }

    // The new program is written and checked while the downloads still
    // run: a folder that cannot take it (a system-wide install) fails here
    // without stopping anything.
    std::optional<std::filesystem::path> target = app.settings.install_target();
    // A configured target wins over the path of the running program. If neither is known, staging
    // is skipped and the install fails below.
    if (!target) {
        if (auto running = platform::running_program()) target = std::move(*running);
    }
    auto staged =
        target ? stage_artifact(*target, *artifact, taken->artifact_sha256) : std::nullopt;
    if (!staged) return fail(kUpdateInstallFailed, kInstallFailedMessage);
    artifact->clear();
    // clear() alone keeps the capacity; this asks for the memory back, as only the staged file is
    // needed from here on.
    artifact->shrink_to_fit();

    // exchange stops dispatch and remembers the earlier state in one step. It comes before the
    // shutdown so that dispatch is already off while the downloads wind down.
    const bool dispatch_was_running = steps.limits->dispatch_running.exchange(false);
    if (steps.graceful_shutdown) steps.graceful_shutdown();
    // The program is replaced only after the shutdown step, and restart is called only once the
    // replacement has succeeded.
    if (platform::commit_program(*staged)) {
        if (steps.restart) steps.restart(*target);
    } else {
        platform::discard_program(*staged);
    }
    // The dispatch state the user had chosen comes back, paused or running;
    // the downloads the shutdown queued to resume start again if it runs.
    steps.limits->dispatch_running.store(dispatch_was_running);
    // Notified after the flag is stored, so a woken waiter finds the restored state.
    steps.limits->wake.notify();
    return fail(kUpdateInstallFailed, kInstallFailedMessage);
}

void register_commands(command_bus::CommandBus& bus, SharedUpdateApp app,
                       std::shared_ptr<const InstallSteps> steps) {
    using command_bus::Result;
    // The handlers hold shared pointers by value, so the application parts and install steps live
    // as long as the handlers do.
    bus.add_plain("update_notice", [app] {
        return Result<contract::UpdateNoticeDto>(notice_dto(current_notice(*app)));
    });
    bus.add_plain("skip_pending_update", [app] {
        return Result<contract::UpdateNoticeDto>(
            notice_dto(record_notice_choice(*app, NoticeChoice::Skip)));
    });
    bus.add_plain("remind_about_update_later", [app] {
        return Result<contract::UpdateNoticeDto>(
            notice_dto(record_notice_choice(*app, NoticeChoice::RemindLater)));
    });
    bus.add_plain("check_update",
                  [app] { return Result<contract::UpdateCheckDto>(check_update(*app)); });
    bus.add_plain("install_pending_update", [app, steps] {
        return Result<std::nullptr_t>(install_pending_update(*app, *steps));
    });
}

}  // namespace updates

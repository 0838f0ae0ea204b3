/*
 * Builds the first record of a newly requested download and converts queue intents and priorities
 * to and from their stored text. The new record combines the caller's id, request and clock
 * reading with fixed starting values. Nothing here reads the clock or saves the record.
 */
#include "download_core/record.hpp"

#include <enum_text/enum_text.hpp>

#include "download_core/source_url.hpp"
#include "download_core/text.hpp"

namespace download_core {

namespace {

constexpr enum_text::Table<QueueIntent, 2> kIntents = {{
    {QueueIntent::Fresh, "fresh"},
    {QueueIntent::Resume, "resume"},
}};
static_assert(enum_text::is_ordered_and_distinct(kIntents));

// Stored as -1 / 0 / 1, so the rows cannot start at 0.
constexpr enum_text::Table<QueuePriority, 3> kPriorities = {{
    {QueuePriority::Low, "low"},
    {QueuePriority::Normal, "normal"},
    {QueuePriority::High, "high"},
}};

}  // namespace

std::string_view as_str(QueueIntent intent) { return enum_text::name(kIntents, intent); }

std::optional<QueueIntent> parse_queue_intent(std::string_view text) {
    return enum_text::parse(kIntents, text);
}

std::string_view as_str(QueuePriority priority) {
    // A value without a row reads as "normal", the same priority a new record starts with.
    return enum_text::name(kPriorities, priority, "normal");
}

std::optional<QueuePriority> parse_queue_priority(std::string_view text) {
    return enum_text::parse(kPriorities, text);
}

std::string initial_display_name(const NewDownload& request) {
    // Trimming serves only the blank test: "  " falls back to the URL's file name, while " a " is
    // returned with its spaces.
    if (request.display_name && !text::trim(*request.display_name).empty()) {
        return *request.display_name;
    }
    return file_name_from_url(request.url);
}

DownloadRecord new_download_record(const DownloadId& id, const NewDownload& request,
                                   std::int64_t now_ms) {
    DownloadRecord record(id, request.url);
    record.display_name = initial_display_name(request);
    record.status = DownloadStatus::Queued;
    // The record starts Queued with no intent chosen, neither Fresh nor Resume.
    record.queue_intent = std::nullopt;
    record.queue_priority = QueuePriority::Normal;
    record.created_at = now_ms;
    // Both stamps take the same now_ms, so an untouched record has equal creation and update
    // times.
    record.updated_at = now_ms;
    record.downloaded_bytes = 0;
    record.rename = request.rename;
    record.expected_sha256 = request.expected_sha256;
    record.destination_directory = request.destination_directory;
    record.retry_attempt = 0;
    record.retry_auto = true;
    return record;
}

}  // namespace download_core

#include "download_core/record.hpp"

#include "download_core/source_url.hpp"
#include "download_core/text.hpp"

namespace download_core {

std::string initial_display_name(const NewDownload& request) {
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
    record.queue_intent = std::nullopt;
    record.queue_priority = QueuePriority::Normal;
    record.created_at = now_ms;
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

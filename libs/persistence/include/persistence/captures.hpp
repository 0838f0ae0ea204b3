// Statements on `browser_captures`: the durable reservations of downloads a
// browser handed over.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "download_core/ids.hpp"
#include "persistence/error.hpp"
#include "persistence/store.hpp"

namespace persistence {

// The state of a capture as the lookups read it.
struct CaptureState {
    enum class Kind : std::uint8_t {
        Prepared,
        Committed,  // `download_id` names the download the commit created
        Aborted,
        // Committed, and its download was removed since: the row stays
        // committed with no download.
        CommittedDownloadRemoved,
    };

    Kind kind = Kind::Prepared;
    std::optional<download_core::DownloadId> download_id;  // Committed only

    static CaptureState prepared() { return {Kind::Prepared, std::nullopt}; }
    static CaptureState committed(download_core::DownloadId id) { return {Kind::Committed, id}; }
    static CaptureState aborted() { return {Kind::Aborted, std::nullopt}; }
    static CaptureState committed_download_removed() {
        return {Kind::CommittedDownloadRemoved, std::nullopt};
    }

    // True for both committed kinds.
    bool is_committed() const {
        return kind == Kind::Committed || kind == Kind::CommittedDownloadRemoved;
    }

    friend bool operator==(const CaptureState&, const CaptureState&) = default;
};

struct CaptureRecord {
    std::string capture_id;  // chosen by the browser extension
    std::string url;         // as the native host sanitised it
    CaptureState state;

    friend bool operator==(const CaptureRecord&, const CaptureRecord&) = default;
};

// A prepared reservation to record.
struct PreparedCapture {
    std::string capture_id;
    std::string url;
    std::string browser;
    std::optional<std::int64_t> browser_download_id;
    std::int64_t created_at = 0;
    std::int64_t expires_at = 0;
    std::optional<std::string> observed_authority;
    std::optional<std::string> observed_media_type;
    std::optional<std::int64_t> observed_total_bytes;
    std::optional<std::string> observed_etag;
};

// What the browser saw of the response (every column as stored).
struct CapturedResponse {
    std::optional<std::string> observed_authority;
    std::optional<std::string> observed_media_type;
    std::optional<std::int64_t> observed_total_bytes;
    std::optional<std::string> observed_etag;

    friend bool operator==(const CapturedResponse&, const CapturedResponse&) = default;
};

inline constexpr std::string_view kUnreadableCaptureId = "a stored capture holds an unreadable id";

// The stored download_id text of a committed row as an identifier; text
// that does not parse is a Backend error.
std::expected<download_core::DownloadId, StoreError> decode_capture_id(std::string_view stored);

// Reads a state text and the stored download_id: "aborted", "committed"
// (with the id decoded, or removed when it is NULL); anything else prepared.
std::expected<CaptureState, StoreError> decode_capture_state(
    std::string_view state, const std::optional<std::string>& download_id);

// The capture, or nothing when no row has the identifier.
std::expected<std::optional<CaptureRecord>, StoreError> get_capture(Connection& connection,
                                                                    std::string_view capture_id);

// The re-read inside a prepare or commit transaction ("SELECT url, state,
// download_id ..."), decoded as get_capture does.
std::expected<std::optional<CaptureRecord>, StoreError> reread_capture(Connection& connection,
                                                                       std::string_view capture_id);

// The abort step's check: the stored state text, or nothing without a row.
std::expected<std::optional<std::string>, StoreError> capture_state_text(
    Connection& connection, std::string_view capture_id);

// Records a prepared reservation; a second prepare of the same identifier
// fails on the primary key.
std::expected<void, StoreError> insert_prepared_capture(Connection& connection,
                                                        const PreparedCapture& capture);

// Guarded by state 'prepared'; each returns the rows changed.
std::expected<std::int64_t, StoreError> commit_capture(Connection& connection,
                                                       std::string_view capture_id,
                                                       const download_core::DownloadId& download_id,
                                                       std::int64_t at);
std::expected<std::int64_t, StoreError> abort_capture(Connection& connection,
                                                      std::string_view capture_id, std::int64_t at);

// Deletes prepared reservations whose expires_at is at or before `now`.
std::expected<std::int64_t, StoreError> delete_expired_captures(Connection& connection,
                                                                std::int64_t now);

// The browser that captured the download, if any.
std::expected<std::optional<std::string>, StoreError> capture_browser_for_download(
    Connection& connection, const download_core::DownloadId& id);

// What the capturing browser saw of the response, if a capture points here.
std::expected<std::optional<CapturedResponse>, StoreError> capture_identity_for_download(
    Connection& connection, const download_core::DownloadId& id);

}  // namespace persistence

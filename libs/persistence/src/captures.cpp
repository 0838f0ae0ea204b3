/*
 * Stores browser captures as rows of browser_captures and reads them back as typed records. A row
 * starts as prepared and is resolved at most once here, to committed or aborted, because both
 * updates match only prepared rows; expiry deletes only rows still prepared. Reads of a full
 * record go through one row reader, which turns the state text and the nullable download id into a
 * CaptureState. Store failures come back as StoreError, and the functions hold no state of their
 * own.
 */
#include "persistence/captures.hpp"

#include "try.hpp"

namespace persistence {

// Stored text that does not parse as a download id becomes a backend error with a fixed message,
// so the offending value is not part of it.
std::expected<download_core::DownloadId, StoreError> decode_capture_id(std::string_view stored) {
    auto id = download_core::DownloadId::parse(stored);
    if (!id) return std::unexpected(StoreError::backend(std::string(kUnreadableCaptureId)));
    return *id;
}

// The id matters only for a committed row. With state "aborted" the function returns before
// looking at download_id, so even an unparsable id there raises no error.
std::expected<CaptureState, StoreError> decode_capture_state(
    std::string_view state, const std::optional<std::string>& download_id) {
    if (state == "aborted") return CaptureState::aborted();
    if (state != "committed") return CaptureState::prepared();
    // The schema detaches a committed capture when its download is removed.
    if (!download_id) return CaptureState::committed_download_removed();
    TRY_ASSIGN(id, decode_capture_id(*download_id));
    return CaptureState::committed(id);
}

namespace {

// `known_id` is the identifier the caller looked up when the statement does
// not select it.
std::expected<CaptureRecord, StoreError> read_capture(const Row& row,
                                                      std::optional<std::string_view> known_id) {
    // Columns are looked up by name, since the two queries that feed this reader select different
    // column lists. A NULL state or url is an error, while a NULL download_id is passed on to the
    // state decoding.
    TRY_ASSIGN(state, row.text("state"));
    TRY_ASSIGN(download_id, row.optional_text("download_id"));
    TRY_ASSIGN(decoded, decode_capture_state(state, download_id));
    CaptureRecord record;
    record.state = std::move(decoded);
    // Asking for capture_id when the statement did not select it would fail the column lookup, so
    // the caller's copy is used instead.
    if (known_id) {
        record.capture_id = std::string(*known_id);
    } else {
        TRY_ASSIGN(stored_id, row.text("capture_id"));
        record.capture_id = std::move(stored_id);
    }
    TRY_ASSIGN(url, row.text("url"));
    record.url = std::move(url);
    return record;
}

}  // namespace

std::expected<std::optional<CaptureRecord>, StoreError> get_capture(Connection& connection,
                                                                    std::string_view capture_id) {
    return connection.query_optional<CaptureRecord>(
        "SELECT capture_id, url, state, download_id FROM browser_captures WHERE capture_id = ?",
        {capture_id}, [](const Row& row) { return read_capture(row, std::nullopt); });
}

std::expected<std::optional<CaptureRecord>, StoreError> reread_capture(
    Connection& connection, std::string_view capture_id) {
    return connection.query_optional<CaptureRecord>(
        "SELECT url, state, download_id FROM browser_captures WHERE capture_id = ?", {capture_id},
        [&](const Row& row) { return read_capture(row, capture_id); });
}

// Returns the column as stored, without decoding it or checking the download id.
std::expected<std::optional<std::string>, StoreError> capture_state_text(
    Connection& connection, std::string_view capture_id) {
    return connection.query_optional<std::string>(
        "SELECT state FROM browser_captures WHERE capture_id = ?", {capture_id},
        [](const Row& row) { return row.text(0); });
}

// The state, download_id and resolved_at are literals in the SQL, so thirteen columns take only
// ten bound values. They bind by position: the fifth placeholder is created_at and the sixth
// expires_at, so both lists must change together.
std::expected<void, StoreError> insert_prepared_capture(Connection& connection,
                                                        const PreparedCapture& c) {
    TRY(connection.execute(
        "INSERT INTO browser_captures (capture_id, url, browser, browser_download_id, state, "
        "download_id, created_at, "
        "resolved_at, expires_at, observed_authority, observed_media_type, observed_total_bytes, "
        "observed_etag) "
        "VALUES (?, ?, ?, ?, 'prepared', NULL, ?, NULL, ?, ?, ?, ?, ?)",
        {c.capture_id, c.url, c.browser, c.browser_download_id, c.created_at, c.expires_at,
         c.observed_authority, c.observed_media_type, c.observed_total_bytes, c.observed_etag}));
    return {};
}

// The state condition makes the first resolution final. The result is the number of rows changed:
// 0 means no prepared capture had this id, because it is absent or already resolved, and nothing
// was written.
std::expected<std::int64_t, StoreError> commit_capture(Connection& connection,
                                                       std::string_view capture_id,
                                                       const download_core::DownloadId& download_id,
                                                       std::int64_t at) {
    return connection.execute(
        "UPDATE browser_captures SET state = 'committed', download_id = ?, resolved_at = ? WHERE "
        "capture_id = ? AND "
        "state = 'prepared'",
        {download_id.text(), at, capture_id});
}

// Follows the same rule as committing: a result of 0 leaves an already committed or aborted row as
// it was.
std::expected<std::int64_t, StoreError> abort_capture(Connection& connection,
                                                      std::string_view capture_id,
                                                      std::int64_t at) {
    return connection.execute(
        "UPDATE browser_captures SET state = 'aborted', resolved_at = ? WHERE capture_id = ? AND "
        "state = 'prepared'",
        {at, capture_id});
}

// The limit is inclusive: a prepared row with expires_at 5000 survives now = 4999 and goes at now
// = 5000. Resolved rows stay whatever their expiry.
std::expected<std::int64_t, StoreError> delete_expired_captures(Connection& connection,
                                                                std::int64_t now) {
    return connection.execute(
        "DELETE FROM browser_captures WHERE state = 'prepared' AND expires_at <= ?", {now});
}

std::expected<std::optional<std::string>, StoreError> capture_browser_for_download(
    Connection& connection, const download_core::DownloadId& id) {
    // Without an ORDER BY, which row is used is unspecified if several captures share the
    // download.
    return connection.query_optional<std::string>(
        "SELECT browser FROM browser_captures WHERE download_id = ? LIMIT 1", {id.text()},
        [](const Row& row) { return row.text(0); });
}

std::expected<std::optional<CapturedResponse>, StoreError> capture_identity_for_download(
    Connection& connection, const download_core::DownloadId& id) {
    return connection.query_optional<CapturedResponse>(
        "SELECT observed_authority, observed_media_type, observed_total_bytes, observed_etag FROM "
        "browser_captures "
        "WHERE download_id = ? LIMIT 1",
        {id.text()}, [](const Row& row) -> std::expected<CapturedResponse, StoreError> {
            CapturedResponse r;
            // These indexes follow the order of the SELECT list, so reordering it means changing
            // them too. A NULL is accepted in each column, but a value of another type fails the
            // whole read.
            TRY_ASSIGN(authority, row.optional_text(0));
            TRY_ASSIGN(media, row.optional_text(1));
            TRY_ASSIGN(total, row.optional_int64(2));
            TRY_ASSIGN(etag, row.optional_text(3));
            r.observed_authority = std::move(authority);
            r.observed_media_type = std::move(media);
            r.observed_total_bytes = total;
            r.observed_etag = std::move(etag);
            return r;
        });
}

}  // namespace persistence

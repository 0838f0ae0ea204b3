/*
 * Appends events to a download's history and reads back the newest failure of each download in a
 * list. Both work on download_events: insert_event() adds a row and changes none, and
 * latest_failures() lets SQL rank the rows and then turns the stored text into typed values.
 */
#include "persistence/events.hpp"

#include "try.hpp"

namespace persistence {

std::expected<void, StoreError> insert_event(Connection& connection,
                                             const download_core::DownloadId& download_id,
                                             std::int64_t at, std::string_view kind,
                                             std::optional<std::string_view> detail) {
    // Each event gets a fresh id, so two events of the same kind at the same time are both kept.
    const std::string event_id = download_core::DownloadId::generate().text();
    const std::string id = download_id.text();
    TRY(connection.execute(
        "INSERT INTO download_events (id, download_id, at, kind, detail)\nVALUES (?, ?, ?, ?, ?)",
        {event_id, id, at, kind, detail}));
    return {};
}

std::expected<std::vector<FailureEvent>, StoreError> latest_failures(
    Connection& connection, std::span<const download_core::DownloadId> ids) {
    if (ids.empty()) return std::vector<FailureEvent>{};

    std::string sql =
        "SELECT download_id, kind, detail, at FROM (SELECT download_id, kind, detail, at, "
        "ROW_NUMBER() OVER ("
        "PARTITION BY download_id ORDER BY at DESC, id DESC) AS rn FROM download_events WHERE "
        "download_id IN (";
    std::vector<std::string> texts;
    texts.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // Three ids give "?, ?, ?"; the ids are bound as parameters and never become part of the
        // SQL text.
        sql += i == 0 ? "?" : ", ?";
        texts.push_back(ids[i].text());
    }
    // The kind filter runs before the numbering, so a later event of another kind cannot hide a
    // failure. Row 1 is the newest by time, with the larger id winning a tie.
    sql += ") AND kind LIKE 'failure.%') WHERE rn = 1";
    std::vector<Param> params(texts.begin(), texts.end());

    std::vector<FailureEvent> events;
    TRY(connection.query(sql, params, [&](const Row& row) -> std::expected<void, StoreError> {
        TRY_ASSIGN(download_text, row.text("download_id"));
        TRY_ASSIGN(kind, row.text("kind"));
        TRY_ASSIGN(detail, row.optional_text("detail"));
        TRY_ASSIGN(at, row.int64("at"));
        auto download_id = download_core::DownloadId::parse(download_text);
        auto cause = download_core::parse_failure_event_kind(kind);
        // Skipping the row does not bring up an older failure, since the query has already dropped
        // those.
        if (!download_id || !cause) return {};  // not ours to report
        FailureEvent event{*download_id, at, *cause, std::nullopt};
        if (detail) event.detail = download_core::SafeDetail::parse(*cause, *detail);
        events.push_back(std::move(event));
        return {};
    }));
    return events;
}

}  // namespace persistence

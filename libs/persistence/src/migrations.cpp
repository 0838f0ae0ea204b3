// The schema of downloads.db as sixteen migrations. Never edit an applied
// migration's text: its checksum is recorded in every existing database.
#include "persistence/migrations.hpp"

namespace persistence::migrations {

namespace {

// The base tables, which later migrations extend. STRICT makes SQLite reject values of the wrong
// type. Segments, events and queue items go with their download through ON DELETE CASCADE, which
// SQLite carries out only on connections with foreign keys switched on. Later migrations leave the
// app_schema_version row at '1'; apply() tracks progress in schema_migrations instead.
constexpr std::string_view kInitial = R"sql(CREATE TABLE schema_metadata (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL
) STRICT;

INSERT INTO schema_metadata (key, value) VALUES ('app_schema_version', '1');

CREATE TABLE app_settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE queues (
    id TEXT PRIMARY KEY NOT NULL,
    name TEXT NOT NULL,
    created_at INTEGER NOT NULL
) STRICT;

CREATE TABLE downloads (
    id TEXT PRIMARY KEY NOT NULL,
    original_url TEXT NOT NULL,
    display_url TEXT NOT NULL,
    display_name TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    destination TEXT,
    expected_size INTEGER,
    downloaded_bytes INTEGER NOT NULL DEFAULT 0,
    source_validators TEXT NOT NULL DEFAULT '{}',
    last_error TEXT,
    CHECK (downloaded_bytes >= 0),
    CHECK (expected_size IS NULL OR expected_size >= 0)
) STRICT;

CREATE INDEX idx_downloads_status ON downloads (status);
CREATE INDEX idx_downloads_created_at ON downloads (created_at);

CREATE TABLE download_segments (
    id TEXT PRIMARY KEY NOT NULL,
    download_id TEXT NOT NULL REFERENCES downloads (id) ON DELETE CASCADE,
    seg_index INTEGER NOT NULL,
    start_offset INTEGER NOT NULL,
    end_offset INTEGER,
    downloaded INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL,
    CHECK (start_offset >= 0),
    CHECK (downloaded >= 0)
) STRICT;

CREATE INDEX idx_segments_download ON download_segments (download_id);

CREATE TABLE download_events (
    id TEXT PRIMARY KEY NOT NULL,
    download_id TEXT NOT NULL REFERENCES downloads (id) ON DELETE CASCADE,
    at INTEGER NOT NULL,
    kind TEXT NOT NULL,
    detail TEXT
) STRICT;

CREATE INDEX idx_events_download ON download_events (download_id);

CREATE TABLE queue_items (
    queue_id TEXT NOT NULL REFERENCES queues (id) ON DELETE CASCADE,
    download_id TEXT NOT NULL REFERENCES downloads (id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    added_at INTEGER NOT NULL,
    PRIMARY KEY (queue_id, download_id)
) STRICT;

CREATE INDEX idx_queue_items_queue ON queue_items (queue_id, position);
)sql";

// Nullable and without a default, so rows that existed before this migration read NULL, and
// readers must accept that.
constexpr std::string_view kPeakSpeed =
    R"sql(ALTER TABLE downloads ADD COLUMN peak_speed_bps INTEGER;
)sql";

// Both columns are nullable, so older rows have neither a directory nor a duration. The
// destination column from the first migration stays as it is.
constexpr std::string_view kDestinationAndTiming =
    R"sql(ALTER TABLE downloads ADD COLUMN destination_directory TEXT;
ALTER TABLE downloads ADD COLUMN transfer_duration_ms INTEGER;
)sql";

// Both columns may be NULL. SQLite sorts NULL before numbers in ascending order, which matters to
// queries that order by queue_seq.
constexpr std::string_view kQueueIntent = R"sql(ALTER TABLE downloads ADD COLUMN queue_intent TEXT;
ALTER TABLE downloads ADD COLUMN queue_seq INTEGER;
)sql";

// SQLite adds a NOT NULL column only with a default that is not NULL; rows already there read 0.
constexpr std::string_view kPauseAllContinuation =
    R"sql(ALTER TABLE downloads ADD COLUMN pause_all_continuation INTEGER NOT NULL DEFAULT 0;
)sql";

// The four retry columns are nullable, so a row can have no retry state at all. The index is
// partial: it holds only rows with a retry time and stays small when few downloads have one.
// SQLite uses it only for queries that rule out NULL, such as one that compares retry_next_at with
// a time.
constexpr std::string_view kRetryState =
    R"sql(ALTER TABLE downloads ADD COLUMN retry_attempt INTEGER;
ALTER TABLE downloads ADD COLUMN retry_next_at INTEGER;
ALTER TABLE downloads ADD COLUMN retry_category TEXT;
ALTER TABLE downloads ADD COLUMN retry_auto INTEGER;

CREATE INDEX idx_downloads_retry_next_at ON downloads (retry_next_at) WHERE retry_next_at IS NOT NULL;
)sql";

// A download has at most one plan, as its id is the primary key, while units are also keyed by
// generation. Units refer to the download and not to the plan, so deleting a plan leaves its units
// behind, and the code in plans.cpp deletes them itself. The checks keep next_offset within its
// unit: for a unit from 0 to 100 it may be 0 up to 100, but 101 is refused. The unique index stops
// two units of one generation from starting at the same offset.
constexpr std::string_view kSegmentPlans =
    R"sql(ALTER TABLE downloads ADD COLUMN transfer_mode TEXT;

CREATE TABLE download_plans (
    download_id TEXT PRIMARY KEY NOT NULL REFERENCES downloads (id) ON DELETE CASCADE,
    generation INTEGER NOT NULL,
    etag TEXT NOT NULL,
    expected_total INTEGER NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    CHECK (generation >= 1),
    CHECK (expected_total > 0),
    CHECK (length(etag) > 0)
) STRICT;

CREATE TABLE download_units (
    download_id TEXT NOT NULL REFERENCES downloads (id) ON DELETE CASCADE,
    generation INTEGER NOT NULL,
    unit_index INTEGER NOT NULL,
    start_offset INTEGER NOT NULL,
    end_offset INTEGER NOT NULL,
    next_offset INTEGER NOT NULL,
    PRIMARY KEY (download_id, generation, unit_index),
    CHECK (unit_index >= 0),
    CHECK (start_offset >= 0),
    CHECK (end_offset > start_offset),
    CHECK (next_offset >= start_offset),
    CHECK (next_offset <= end_offset)
) STRICT;

CREATE UNIQUE INDEX idx_units_plan_start ON download_units (download_id, generation, start_offset);
CREATE INDEX idx_units_plan ON download_units (download_id, generation);
)sql";

// Each side of the = checks is 0 or 1, so the two conditions must hold together or not at all: a
// committed capture must have a download, a prepared or aborted one must not, and resolved_at is
// set exactly when the state is no longer prepared. ON DELETE SET NULL would leave a committed
// capture without a download, which the first of these checks refuses; migration 12 relaxes it.
// The table is not STRICT, so its column types are only preferences.
constexpr std::string_view kBrowserCaptures = R"sql(CREATE TABLE browser_captures (
    capture_id TEXT PRIMARY KEY NOT NULL,
    url TEXT NOT NULL,
    browser TEXT NOT NULL,
    browser_download_id INTEGER,
    state TEXT NOT NULL,
    download_id TEXT REFERENCES downloads (id) ON DELETE SET NULL,
    created_at INTEGER NOT NULL,
    resolved_at INTEGER,
    expires_at INTEGER NOT NULL,
    CHECK (state IN ('prepared', 'committed', 'aborted')),
    CHECK ((state = 'committed') = (download_id IS NOT NULL)),
    CHECK ((state = 'prepared') = (resolved_at IS NULL))
);

CREATE INDEX idx_browser_captures_state_expires ON browser_captures (state, expires_at);
CREATE INDEX idx_browser_captures_browser_download ON browser_captures (browser, browser_download_id);
)sql";

// The observed columns are nullable, so captures made earlier simply lack them. The index on
// download_id helps when a download is deleted: SQLite must then find the captures that refer to
// it, and without the index it would read the whole table. Migration 12 has to copy these four
// columns when it rebuilds the table.
constexpr std::string_view kCaptureObservedResponse =
    R"sql(ALTER TABLE browser_captures ADD COLUMN observed_authority TEXT;
ALTER TABLE browser_captures ADD COLUMN observed_media_type TEXT;
ALTER TABLE browser_captures ADD COLUMN observed_total_bytes INTEGER;
ALTER TABLE browser_captures ADD COLUMN observed_etag TEXT;

CREATE INDEX idx_browser_captures_download ON browser_captures (download_id);
)sql";

// All four columns are nullable and have no check, so the schema does not require them to be set
// together.
constexpr std::string_view kRenameMask = R"sql(ALTER TABLE downloads ADD COLUMN rename_mask TEXT;
ALTER TABLE downloads ADD COLUMN rename_num INTEGER;
ALTER TABLE downloads ADD COLUMN rename_stamp_ms INTEGER;
ALTER TABLE downloads ADD COLUMN rename_text TEXT;
)sql";

// The index columns follow the order of the queue within one status: higher priority first, then
// lower queue_seq, then id. Priority 5 with sequence 9 comes before priority 0 with sequence 1. A
// query must use the same columns and directions to read the rows without sorting. Existing rows
// get priority 0, so among themselves they keep their order by sequence.
constexpr std::string_view kQueuePriority =
    R"sql(ALTER TABLE downloads ADD COLUMN queue_priority INTEGER NOT NULL DEFAULT 0;

CREATE INDEX idx_downloads_queue_order ON downloads (status, queue_priority DESC, queue_seq ASC, id ASC);
)sql";

// SQLite cannot change a check in place: rebuild the table with the check on
// download_id relaxed, so removing a download can detach its capture.
constexpr std::string_view kBrowserCaptureDetach = R"sql(CREATE TABLE browser_captures_rebuilt (
    capture_id TEXT PRIMARY KEY NOT NULL,
    url TEXT NOT NULL,
    browser TEXT NOT NULL,
    browser_download_id INTEGER,
    state TEXT NOT NULL,
    download_id TEXT REFERENCES downloads (id) ON DELETE SET NULL,
    created_at INTEGER NOT NULL,
    resolved_at INTEGER,
    expires_at INTEGER NOT NULL,
    observed_authority TEXT,
    observed_media_type TEXT,
    observed_total_bytes INTEGER,
    observed_etag TEXT,
    CHECK (state IN ('prepared', 'committed', 'aborted')),
    CHECK (download_id IS NULL OR state = 'committed'),
    CHECK ((state = 'prepared') = (resolved_at IS NULL))
);

INSERT INTO browser_captures_rebuilt (
    capture_id, url, browser, browser_download_id, state, download_id, created_at, resolved_at, expires_at,
    observed_authority, observed_media_type, observed_total_bytes, observed_etag
)
SELECT
    capture_id, url, browser, browser_download_id, state, download_id, created_at, resolved_at, expires_at,
    observed_authority, observed_media_type, observed_total_bytes, observed_etag
FROM browser_captures;

DROP TABLE browser_captures;

ALTER TABLE browser_captures_rebuilt RENAME TO browser_captures;

CREATE INDEX idx_browser_captures_state_expires ON browser_captures (state, expires_at);
CREATE INDEX idx_browser_captures_browser_download ON browser_captures (browser, browser_download_id);
CREATE INDEX idx_browser_captures_download ON browser_captures (download_id);
)sql";

// NULL, the value in all older rows, means that no start time is stored.
constexpr std::string_view kScheduledStart =
    R"sql(ALTER TABLE downloads ADD COLUMN scheduled_start_at INTEGER;
)sql";

// The expected and the actual digest have separate columns, so storing one does not overwrite the
// other. The schema checks neither length nor letter case.
constexpr std::string_view kExpectedSha256 =
    R"sql(ALTER TABLE downloads ADD COLUMN expected_sha256 TEXT;
ALTER TABLE downloads ADD COLUMN actual_sha256 TEXT;
)sql";

// A store that slows with its own history: the destination checks and the
// end of the queue (MAX(queue_seq)) each read the whole table without these.
constexpr std::string_view kHistoryIndexes =
    R"sql(CREATE INDEX idx_downloads_destination ON downloads (destination);
CREATE INDEX idx_downloads_queue_seq ON downloads (queue_seq);
)sql";

// The content coding of the answer the held bytes came from (NULL:
// identity), so that a resume can continue them only in that coding.
constexpr std::string_view kContentCoding =
    R"sql(ALTER TABLE downloads ADD COLUMN content_coding TEXT;
)sql";

// apply() runs these from top to bottom, and the order matters: 2 alters a table made by 1, and 12
// copies columns added by 9. Append a new migration with the next number and raise the array size
// with it; with the size left too large, the array would end in an empty migration with version 0.
// The description is stored with the version, but later runs compare only the version and the
// checksum.
constexpr std::array<Migration, 16> kMigrations{{
    {1, "initial", kInitial},
    {2, "download peak speed", kPeakSpeed},
    {3, "destination and timing", kDestinationAndTiming},
    {4, "queue intent", kQueueIntent},
    {5, "pause all continuation", kPauseAllContinuation},
    {6, "retry state", kRetryState},
    {7, "segment plans", kSegmentPlans},
    {8, "browser captures", kBrowserCaptures},
    {9, "capture observed response", kCaptureObservedResponse},
    {10, "rename mask", kRenameMask},
    {11, "queue priority", kQueuePriority},
    {12, "browser capture detach", kBrowserCaptureDetach},
    {13, "scheduled start", kScheduledStart},
    {14, "expected sha256", kExpectedSha256},
    {15, "history indexes", kHistoryIndexes},
    {16, "content coding", kContentCoding},
}};

}  // namespace

// The span points into an array with static storage, so it stays valid for the whole run of the
// program.
std::span<const Migration> all() { return kMigrations; }

}  // namespace persistence::migrations

// A real downloads.db in a temporary folder with rows, plans and files put
// in place directly, and read back column by column, for the recovery
// modules' tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "download_core/ids.hpp"
#include "download_core/plan.hpp"
#include "download_core/record.hpp"
#include "persistence/listing.hpp"
#include "persistence/plans.hpp"
#include "persistence/store.hpp"
#include "test_support/temp_dir.hpp"

namespace recovery_testing {

namespace fs = std::filesystem;
using download_core::DownloadId;
using download_core::DownloadPlan;
using download_core::DownloadRecord;
using download_core::DownloadUnit;

// One row of the downloads table, with defaults for a running download. Unset optionals are stored
// as NULL. Tests fill it with designated initializers, which must follow the order of declaration,
// so moving a field breaks the callers.
struct Seed {
    std::string status = "downloading";
    std::optional<std::string> destination =
        std::nullopt;  // a name inside the files folder, or as given when absolute
    std::int64_t downloaded = 0;
    std::optional<std::int64_t> expected_size = std::nullopt;
    std::optional<std::string> intent = std::nullopt;
    std::optional<std::int64_t> retry_next_at = std::nullopt;
    // Has three states, since NULL differs from a stored 0 or 1; the snapshot reads NULL as true.
    std::optional<std::int64_t> retry_auto = std::nullopt;
    std::int64_t pause_all = 0;
    std::optional<std::string> mode = std::nullopt;  // transfer_mode
    std::optional<std::string> last_error = std::nullopt;
    std::int64_t created_at = 1'000;
    std::optional<std::int64_t> updated_at = std::nullopt;  // created_at when unset
};

// The quotes belong to the value: an ETag without them does not count as strong.
inline constexpr const char* kEtag = "\"v1\"";

// Units of `size` bytes each over `total`, each advanced to `next(i)`.
inline std::vector<DownloadUnit> units_over(std::int64_t total, std::int64_t size,
                                            bool finished = true) {
    std::vector<DownloadUnit> units;
    std::uint32_t index = 0;
    // units_over(100, 30) gives 0-30, 30-60, 60-90 and 90-100. A total of 0 gives no units. The
    // size must be positive, or start would not advance.
    for (std::int64_t start = 0; start < total; start += size, ++index) {
        // Cuts the last unit at the total when the size does not divide it evenly.
        const std::int64_t end = std::min(total, start + size);
        // A finished unit has its next offset at its end, an unfinished one at its start, so units
        // are either complete or untouched.
        units.push_back({index, start, end, finished ? end : start});
    }
    return units;
}

// A fresh database and files folder per object, so table-driven cases can
// each have their own.
class Seeded {
  public:
    // Setup failures are thrown, because a constructor has no result to return. The files get a
    // folder of their own, apart from the database.
    Seeded() {
        auto store = persistence::open_database(dir_.path() / "downloads.db");
        if (!store) throw std::runtime_error("open failed: " + store.error().message());
        store_.emplace(std::move(*store));
        fs::create_directories(files());
    }

    const persistence::Store& store() const { return *store_; }
    fs::path files() const { return dir_.path() / "files"; }
    std::string path_of(const std::string& name) const { return (files() / name).string(); }

    // Runs one statement and throws with its SQL text on failure, so a broken setup stops the test
    // instead of leaving it to run on missing rows.
    void exec(const std::string& sql, std::initializer_list<persistence::Param> params = {}) {
        // Params takes a pointer and a count, so the values are copied into a vector that lives
        // until run returns.
        std::vector<persistence::Param> bound(params);
        auto done = store_->run([&](persistence::Connection& c) {
            return c.execute(sql, persistence::Params(bound.data(), bound.size()));
        });
        if (!done) throw std::runtime_error(sql + ": " + done.error().message());
    }

    // Writes the row directly, so a test can store states that the program's own steps might not
    // produce. The bound values follow the column list, leaving out the three columns given as
    // literals.
    DownloadId add(const Seed& seed) {
        const DownloadId id = DownloadId::generate();
        std::optional<std::string> destination = std::nullopt;
        // A relative name is placed in the files folder and an absolute path is kept. Without a
        // destination the column becomes NULL.
        if (seed.destination)
            destination = seed.destination->empty() || seed.destination->front() == '/'
                              ? *seed.destination
                              : path_of(*seed.destination);
        exec(
            "INSERT INTO downloads (id, original_url, display_url, display_name, status, "
            "created_at, updated_at, destination, expected_size, downloaded_bytes, last_error, "
            "queue_intent, retry_next_at, retry_auto, pause_all_continuation, transfer_mode) "
            "VALUES (?, 'https://example.test/f.bin', 'https://example.test/f.bin', 'f.bin', ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id.text(), seed.status, seed.created_at, seed.updated_at.value_or(seed.created_at),
             destination, seed.expected_size, seed.downloaded, seed.last_error, seed.intent,
             seed.retry_next_at, seed.retry_auto, seed.pause_all, seed.mode});
        return id;
    }

    // Stores the plan row and its units without checking them, so unsound plans are possible. It
    // leaves the downloads row alone: the caller must seed a matching byte count and the segmented
    // mode.
    void add_plan(const DownloadId& id, std::int64_t generation, std::int64_t total,
                  const std::vector<DownloadUnit>& units, const std::string& etag = kEtag) {
        exec(
            "INSERT INTO download_plans (download_id, generation, etag, expected_total, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, 0, 0)",
            {id.text(), generation, etag, total});
        for (const auto& u : units)
            exec(
                "INSERT INTO download_units (download_id, generation, unit_index, start_offset, "
                "end_offset, next_offset) VALUES (?, ?, ?, ?, ?, ?)",
                {id.text(), generation, static_cast<std::int64_t>(u.unit_index), u.start_offset,
                 u.end_offset, u.next_offset});
    }

    DownloadRecord get(const DownloadId& id) const {
        auto record = store_->run(persistence::get_download, id);
        if (!record) throw std::runtime_error("no row: " + record.error().message());
        return *record;
    }

    // nullopt means that no plan is stored. A failed read throws, so a test cannot take one for
    // the other.
    std::optional<DownloadPlan> plan(const DownloadId& id) const {
        auto plan = store_->run(persistence::load_plan, id);
        if (!plan) throw std::runtime_error("plan: " + plan.error().message());
        return *plan;
    }

    std::int64_t int_column(const DownloadId& id, const std::string& column) const {
        auto value = store_->run([&](persistence::Connection& c) {
            // A column name cannot be a bound parameter, so it is pasted into the SQL; this also
            // lets callers pass an expression.
            return c.query_optional<std::int64_t>(
                "SELECT " + column + " FROM downloads WHERE id = ?", {id.text()},
                [](const persistence::Row& row) { return row.int64(0); });
        });
        if (!value || !*value) throw std::runtime_error("no " + column);
        return **value;
    }
    std::optional<std::string> text_column(const DownloadId& id, const std::string& column) const {
        auto value = store_->run([&](persistence::Connection& c) {
            // The outer optional says whether the row exists, the inner one whether the column is
            // NULL. A missing row throws, and NULL is returned as nullopt.
            return c.query_optional<std::optional<std::string>>(
                "SELECT " + column + " FROM downloads WHERE id = ?", {id.text()},
                [](const persistence::Row& row) { return row.optional_text(0); });
        });
        if (!value || !*value) throw std::runtime_error("no " + column);
        return **value;
    }

    // Makes the row's UPDATEs (those matching `when`, in NEW/OLD terms) fail
    // as the database would.
    void fail_updates_of(const DownloadId& id, const std::string& when = "1",
                         const std::string& text = "disk I/O error") {
        // The parentheses keep an OR inside the condition from reaching past the id test to other
        // rows. The default condition 1 is true for each update of the row.
        fail_on("BEFORE UPDATE ON downloads WHEN OLD.id = '" + id.text() + "' AND (" + when + ")",
                text);
    }
    // `event` such as "BEFORE DELETE ON download_plans".
    void fail_on(const std::string& event, const std::string& text = "disk I/O error") {
        // The counter gives each trigger its own name, so several can be installed in one
        // database. RAISE(ABORT) fails the statement with the given text and undoes its changes.
        // The text sits inside an SQL literal and must not contain a single quote.
        exec("CREATE TRIGGER fail_" + std::to_string(++triggers_) + " " + event +
             " BEGIN SELECT RAISE(ABORT, '" + text + "'); END");
    }

    // Replaces an existing file. The size must not be negative, because it is cast to an unsigned
    // type.
    static void write_file(const fs::path& path, std::int64_t size, char fill = 'x') {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << std::string(static_cast<std::size_t>(size), fill);
    }
    // Sets the last modification (and access) of the entry itself, a link
    // not followed, in milliseconds since 1970: the clock of st_mtim.
    static void set_modified(const fs::path& path, std::int64_t ms) {
        // 1500 ms becomes 1 s and 500,000,000 ns. The time must not be negative, since the
        // remainder would then give negative nanoseconds.
        const timespec at{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
        // utimensat expects the access time first and the modification time second.
        const timespec times[2] = {at, at};
        if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("utimensat failed");
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file, so check
    // existence separately where it matters.
    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // fs::file_size throws when the path does not exist.
    static std::int64_t size_of(const fs::path& path) {
        return static_cast<std::int64_t>(fs::file_size(path));
    }
    static void make_fifo(const fs::path& path) {
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    }

  private:
    // Declared before the store because members are destroyed in reverse order: the database is
    // closed before the folder object goes.
    test_support::TempDir dir_{"tavrine-recovery"};
    // Empty until the constructor has opened the database, since opening can fail.
    std::optional<persistence::Store> store_ = std::nullopt;
    int triggers_ = 0;
};

// Joins the helpers to a GoogleTest fixture, so that test bodies can call add, exec and the rest
// directly.
class SeededStore : public ::testing::Test, public Seeded {};

}  // namespace recovery_testing

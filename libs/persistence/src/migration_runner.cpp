/*
 * Brings a database up to a given set of migrations and records each in schema_migrations. apply()
 * refuses a database with a row marked unsuccessful or a version outside the set before it runs
 * any migration, then walks the set in order, comparing checksums of applied entries and handing
 * the others to apply_one(). Each migration commits on its own, so after a failure the earlier
 * ones stay and a later call goes on from there.
 */
#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>

#include "persistence/migrations.hpp"
#include "persistence/store.hpp"

namespace persistence::migrations {

namespace {

// Runs on every apply(), hence IF NOT EXISTS. The execution_time column cannot be null, which is
// why apply_one() first stores -1 there.
constexpr const char* kCreateBookkeeping = R"sql(CREATE TABLE IF NOT EXISTS schema_migrations (
    version INTEGER PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success INTEGER NOT NULL,
    checksum BLOB NOT NULL,
    execution_time INTEGER NOT NULL
) STRICT)sql";

StoreError refused(std::int64_t version, std::string_view why) {
    return StoreError::backend(fmt::format("migration {} {}", version, why));
}

// Rolls back unless committed, on a connection that is not pooled here.
struct ScopedTransaction {
    Connection& connection;
    bool committed = false;
    ~ScopedTransaction() {
        // SQLite ends the transaction itself on some errors, and a ROLLBACK would then fail, so
        // autocommit is checked first. The result is dropped because a destructor cannot return
        // it; the caller still reports the error that led here.
        if (!committed && !connection.in_autocommit()) (void)connection.execute("ROLLBACK");
    }
};

std::expected<void, StoreError> apply_one(Connection& connection, const Migration& m) {
    const auto started = std::chrono::steady_clock::now();
    const Checksum sum = checksum(m.sql);
    {
        // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not
        // halfway through the script.
        auto begun = connection.execute("BEGIN IMMEDIATE");
        if (!begun)
            return std::unexpected(refused(m.version, "could not start: " + begun.error().text));
        // Created only after BEGIN has succeeded, so every early return below rolls back.
        ScopedTransaction tx{connection};
        if (auto ran = connection.execute_script(std::string(m.sql)); !ran) {
            return std::unexpected(refused(m.version, "failed: " + ran.error().text));
        }
        // The row is written in the same transaction as the script, so the schema change and its
        // record are kept or lost together. The -1 stands until the time is known.
        auto recorded = connection.execute(
            "INSERT INTO schema_migrations (version, description, success, checksum, "
            "execution_time) "
            "VALUES (?, ?, 1, ?, -1)",
            {m.version, m.description, Param::Blob{sum}});
        if (!recorded)
            return std::unexpected(
                refused(m.version, "could not be recorded: " + recorded.error().text));
        if (auto committed = connection.execute("COMMIT"); !committed) {
            return std::unexpected(
                refused(m.version, "could not be committed: " + committed.error().text));
        }
        tx.committed = true;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - started)
                             .count();
    // The time includes the commit, so it can only be written afterwards. If this update fails,
    // the caller gets an error although the migration is in place; the next apply() finds it
    // recorded and skips it.
    auto timed =
        connection.execute("UPDATE schema_migrations SET execution_time = ? WHERE version = ?",
                           {static_cast<std::int64_t>(elapsed), m.version});
    if (!timed)
        return std::unexpected(
            refused(m.version, "timing could not be recorded: " + timed.error().text));
    return {};
}

}  // namespace

// Hashes the exact bytes of the text, so even a changed space or comment gives another checksum. A
// failing digest throws, unlike the other errors here, which are returned.
Checksum checksum(std::string_view sql) {
    Checksum out{};
    unsigned int size = 0;
    if (EVP_Digest(sql.data(), sql.size(), out.data(), &size, EVP_sha384(), nullptr) != 1 ||
        size != out.size()) {
        throw std::runtime_error("SHA-384 digest failed");
    }
    return out;
}

std::expected<void, StoreError> apply(Connection& connection, std::span<const Migration> set) {
    if (auto created = connection.execute(kCreateBookkeeping); !created)
        return std::unexpected(created.error());

    auto dirty = connection.query_optional<std::int64_t>(
        "SELECT version FROM schema_migrations WHERE success = 0 ORDER BY version LIMIT 1", {},
        [](const Row& row) { return row.int64(0); });
    if (!dirty) return std::unexpected(dirty.error());
    // The first * opens the expected and the second the optional, which is empty when no row has
    // success = 0.
    if (*dirty) return std::unexpected(refused(**dirty, "was left partially applied"));

    std::map<std::int64_t, std::vector<std::uint8_t>> applied;
    auto read = connection.query("SELECT version, checksum FROM schema_migrations ORDER BY version",
                                 {}, [&](const Row& row) -> std::expected<void, StoreError> {
                                     auto version = row.int64("version");
                                     if (!version) return std::unexpected(version.error());
                                     auto sum = row.blob("checksum");
                                     if (!sum) return std::unexpected(sum.error());
                                     applied.emplace(*version, std::move(*sum));
                                     return {};
                                 });
    if (!read) return std::unexpected(read.error());

    // Catches a database that was migrated by a program with a longer set, before anything is
    // changed. With versions 1 to 17 recorded and 16 in the set, 17 is refused.
    for (const auto& [version, sum] : applied) {
        bool known = false;
        for (const Migration& m : set) known = known || m.version == version;
        if (!known)
            return std::unexpected(
                refused(version, "was applied but this program does not know it"));
    }

    for (const Migration& m : set) {
        if (auto it = applied.find(m.version); it != applied.end()) {
            const Checksum expected = checksum(m.sql);
            // Giving both ends makes std::equal compare lengths too, so a recorded blob of the
            // wrong size counts as a mismatch and is not read past its end.
            if (!std::equal(expected.begin(), expected.end(), it->second.begin(),
                            it->second.end())) {
                return std::unexpected(
                    refused(m.version, "was applied but its text has changed since"));
            }
            continue;
        }
        // Runs in the order of the set, with no sorting here, and stops at the first failure. With
        // 1 to 14 recorded out of 16, only 15 and 16 run.
        if (auto done = apply_one(connection, m); !done) return done;
    }
    return {};
}

}  // namespace persistence::migrations

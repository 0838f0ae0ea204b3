// A real database file in a fresh temporary folder, removed afterwards.
#pragma once

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "persistence/store.hpp"
#include "test_support/temp_dir.hpp"

namespace persistence::testing {

using TempFolder = test_support::TempDir;

// A fixture with downloads.db opened through the store.
class StoreTest : public ::testing::Test {
  protected:
    std::filesystem::path db_path() const { return folder_.path() / "downloads.db"; }

    Store open(const PoolOptions& options = {}) {
        auto store = open_database(db_path(), options);
        if (!store) throw std::runtime_error("open failed: " + store.error().message());
        return std::move(*store);
    }

    // A connection of our own, outside the store, for arranging raw rows.
    SQLite::Database raw() const {
        SQLite::Database db(db_path().string(), SQLite::OPEN_READWRITE, 5000);
        db.exec("PRAGMA foreign_keys = ON");
        return db;
    }

    TempFolder folder_;
};

}  // namespace persistence::testing

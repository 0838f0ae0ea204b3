// A real database file in a fresh temporary folder, removed afterwards.
#pragma once

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "persistence/store.hpp"

namespace persistence::testing {

class TempFolder {
  public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tavrine-store-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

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

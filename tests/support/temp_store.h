// A fresh plain store in a file of its own under the temporary directory,
// removed again when the TempStore goes. For tests of store operations and
// of what is built on them. Main loop only. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"

namespace qiv::test {

class TempStore {
 public:
  TempStore() {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("qiv-store-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
             (info ? info->name() : "store") + ".qiv");
    std::filesystem::remove(path_);
    db_ = QivDatabase::fromPath(path_.string(), std::nullopt);
    EXPECT_TRUE(db_->verifyAccess()) << db_->lastAccessFailureMessage();
  }
  ~TempStore() {
    db_.reset();
    std::filesystem::remove(path_);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  QivDatabase& db() { return *db_; }
  SqlConnection& sql() { return QivDatabaseInternals::connection(*db_); }
  QivSchema& schema() { return QivDatabaseInternals::schema(*db_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<QivDatabase> db_;
};

// The same store as a fixture: a fresh store for each test. A test that
// needs a fresh one for each case of a table calls TearDown() and SetUp().
class TempStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_.emplace(); }
  void TearDown() override { store_.reset(); }

  QivDatabase& db() { return store_->db(); }
  SqlConnection& sql() { return store_->sql(); }
  QivSchema& schema() { return store_->schema(); }

 private:
  std::optional<TempStore> store_;
};

}  // namespace qiv::test

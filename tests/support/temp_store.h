// A fresh, unencrypted store in a file of its own for one test, removed
// again at the end; with the store's internals for setting up rows that no
// operation of the tested group writes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"

namespace qiv::test {

class TempStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("qiv-store-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".qiv");
    std::filesystem::remove(path_);
    db_ = QivDatabase::fromPath(path_.string(), std::nullopt);
    ASSERT_TRUE(db_->verifyAccess()) << db_->lastAccessFailureMessage();
  }
  void TearDown() override {
    db_.reset();
    std::filesystem::remove(path_);
  }

  QivDatabase& db() { return *db_; }
  SqlConnection& sql() { return QivDatabaseInternals::connection(*db_); }
  QivSchema& schema() { return QivDatabaseInternals::schema(*db_); }

  std::filesystem::path path_;
  std::unique_ptr<QivDatabase> db_;
};

}  // namespace qiv::test

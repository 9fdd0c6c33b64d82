// A fresh plain store in a file of its own under the temporary directory,
// removed again when the TempStore goes. For tests of store operations and
// of what is built on them. Main loop only. Header-only.
#pragma once

#include <glib.h>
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

// What the sqlcipher program prints for `sql` on the plain store file at
// `path` (closed by the caller): an outside reader of what the store wrote.
inline std::string sqlcipherOutput(const std::filesystem::path& path, const std::string& sql) {
  const std::string file = path.string();
  const gchar* argv[] = {"sqlcipher", "-batch", file.c_str(), sql.c_str(), nullptr};
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                           &err, &status, nullptr));
  EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << (err ? err : "");
  std::string text = out ? out : "";
  g_free(out);
  g_free(err);
  return text;
}

}  // namespace qiv::test

// Stands in for libqiv's entry in a copy of the bundle, with the real libqiv
// beside it as a dependency: started by the launcher like the application,
// it opens an encrypted store in that process, where libsoup has brought in
// plain libsqlite3 as well, and records what the engine answers.
//   soup <major version>     libsoup is loaded
//   cipher <version>         PRAGMA cipher_version, empty when none
//   encrypted yes|no         a keyed file is not readable as plain SQLite
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "launcher/probe_record.h"
#include "qiv/engine/library_entry.h"

namespace {

void record(const std::string& key, const std::string& value) {
  const char* path = g_getenv(qiv::testing::kProbeRecordVariable);
  if (path == nullptr) return;
  std::ofstream(path, std::ios::app) << key << ' ' << value << '\n';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void qiv_library_entry(
    qiv::engine::EngineContext* context) {
  record("soup", std::to_string(soup_get_major_version()));
  const std::string path = std::string(g_getenv("QIV_TEST_SCRATCH")) + "/bundle-store.qiv";
  std::filesystem::remove(path);
  {
    auto db = qiv::QivDatabase::fromPath(path, std::string("bundle password"));
    if (db->verifyAccess()) {
      auto version = qiv::QivDatabaseInternals::connection(*db).queryText("PRAGMA cipher_version");
      record("cipher", version.value_or(""));
    } else {
      record("cipher", "");
    }
  }
  // The file must be unreadable without the key.
  sqlite3* plain = nullptr;
  bool readable = false;
  if (sqlite3_open_v2(path.c_str(), &plain, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    readable = sqlite3_exec(plain, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(plain);
  record("encrypted", readable ? "no" : "yes");

  GtkWidget* label = gtk_label_new("store probe");
  gtk_container_add(context->rootContainer(), label);
  gtk_widget_show(label);
}

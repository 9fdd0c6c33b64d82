// Runs inside a D-Bus session on which no Secret Service exists.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/secure_storage.h"
#include "qiv/plugins/secure_storage_plugin.h"
#include "support/main_loop_pump.h"

namespace qiv::engine {
namespace {

using std::chrono::seconds;
using test::pumpUntil;

// A call that waited for the bus's 25 s reply time-out would show; the
// 10 s bound stays far above what an answer takes, so that
// a loaded machine does not cross it.
TEST(SecureStorageWithoutKeyringTest, EveryCallAnswersEmptyLongBeforeTheBusTimesOut) {
  PluginRegistry registry(nullptr);
  auto registrar = registry.registrarFor(kSecureStoragePluginName);
  qiv_secure_storage_plugin_register_with_registrar(registrar.get());
  auto storage = registry.find<SecureStorage>(kSecureStoragePluginName);
  ASSERT_NE(storage, nullptr);

  int writes = 0, reads = 0;
  std::optional<bool> stored, removed;
  std::optional<std::string> value = "unset";
  storage->write("mcp_token", "secret", [&](bool done) {
    ++writes;
    stored = done;
  });
  storage->read("mcp_token", [&](std::optional<std::string> v) {
    ++reads;
    value = std::move(v);
  });
  storage->remove("mcp_token", [&](bool done) { removed = done; });
  ASSERT_TRUE(pumpUntil([&] { return stored && removed && reads == 1; }, seconds(10)));
  EXPECT_FALSE(*stored);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(value, std::nullopt);
  test::pumpFor(std::chrono::milliseconds(100));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace qiv::engine

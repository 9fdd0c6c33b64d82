// Runs inside a private D-Bus session with an unlocked gnome-keyring.
#include "qiv/plugins/secure_storage_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/secure_storage.h"
#include "support/main_loop_pump.h"

namespace qiv::engine {
namespace {

using test::pumpUntil;

// Registers the plug-in anew for each test and turns its asynchronous calls into blocking ones by
// running the main loop. The entries live in the session's keyring and not in the fixture, so what
// one test stores is still there for the next.
class SecureStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registrar = registry_.registrarFor(kSecureStoragePluginName);
    qiv_secure_storage_plugin_register_with_registrar(registrar.get());
    storage_ = registry_.find<SecureStorage>(kSecureStoragePluginName);
    ASSERT_NE(storage_, nullptr);
  }

  // The keyring's change signals for the last requests arrive after their
  // answers; dispatching them lets the process end with nothing in flight.
  void TearDown() override { test::pumpFor(std::chrono::milliseconds(100)); }

  // Also checks the completion's contract: it fires once, and from the main loop, not from within
  // read itself. An empty result means that the key has no entry.
  std::optional<std::string> read(const std::string& key) {
    bool called = false;
    std::optional<std::string> value;
    storage_->read(key, [&](std::optional<std::string> v) {
      EXPECT_FALSE(called) << "completion called twice";
      called = true;
      value = std::move(v);
    });
    EXPECT_FALSE(called) << "completion called inside the call";
    EXPECT_TRUE(pumpUntil([&] { return called; }));
    return value;
  }

  bool write(const std::string& key, const std::string& value) {
    std::optional<bool> stored;
    storage_->write(key, value, [&](bool done) { stored = done; });
    EXPECT_TRUE(pumpUntil([&] { return stored.has_value(); }));
    // If the wait runs out, `stored` is still empty and the call counts as failed.
    return stored.value_or(false);
  }

  bool remove(const std::string& key) {
    std::optional<bool> removed;
    storage_->remove(key, [&](bool done) { removed = done; });
    EXPECT_TRUE(pumpUntil([&] { return removed.has_value(); }));
    return removed.value_or(false);
  }

  // The plug-in is given no view, so these tests need no window.
  PluginRegistry registry_{nullptr};
  std::shared_ptr<SecureStorage> storage_;
};

TEST_F(SecureStorageTest, ValuesRoundTripExactly) {
  // The empty string must come back as a present but empty value, not as a missing one. The
  // explicit length of 10 keeps the NUL and what follows it (3 + 1 + 6 bytes); without it the
  // string would end after "nul".
  const std::string values[] = {
      "hunter2",
      "pässwörd — 密码 🔑",
      "",
      std::string("nul\0inside", 10),
      std::string(4096, 'x'),
  };
  for (const std::string& value : values) {
    SCOPED_TRACE(value.substr(0, 20));
    ASSERT_TRUE(write("database_password:abc", value));
    EXPECT_EQ(read("database_password:abc"), value);
  }
}

TEST_F(SecureStorageTest, KeysAreIndependentAndRemovable) {
  // Relies on no other test leaving an entry under this key; the others in this suite store under
  // database_password keys.
  EXPECT_EQ(read("mcp_token"), std::nullopt);
  ASSERT_TRUE(write("mcp_token", "first"));
  ASSERT_TRUE(write("sync_server_password", "relay"));
  ASSERT_TRUE(write("mcp_token", "second"));  // replaces, not adds
  EXPECT_EQ(read("mcp_token"), "second");

  EXPECT_TRUE(remove("mcp_token"));
  EXPECT_EQ(read("mcp_token"), std::nullopt);
  EXPECT_EQ(read("sync_server_password"), "relay");
  EXPECT_TRUE(remove("mcp_token"));  // nothing left to remove is no failure
}

// Other tools find the entries by the schema and the key attribute.
TEST_F(SecureStorageTest, EntriesAreSearchableByKeyAttribute) {
  ASSERT_TRUE(write("database_password:0f1e", "söme secret"));
  // The shell started by popen inherits the environment, so the tool reaches the same session bus
  // and keyring as the plug-in.
  FILE* tool = popen("secret-tool lookup xdg:schema io.zelvar.qiv key database_password:0f1e", "r");
  ASSERT_NE(tool, nullptr);
  std::string output;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof buffer, tool)) output.append(buffer, n);
  // pclose gives the command's exit status, so 0 shows that the lookup itself succeeded.
  EXPECT_EQ(pclose(tool), 0);
  EXPECT_EQ(output, "söme secret");
}

}  // namespace
}  // namespace qiv::engine

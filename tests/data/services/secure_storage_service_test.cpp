/*
 * Checks how passwords and tokens are mapped to keyring entries, using an in-memory keyring whose
 * entries the tests read and change directly. A call on the service returns a task, and runTask
 * drives the main loop until the keyring's answer has come back through it. File passwords live
 * under a key derived from the path, with an older bare entry as a fallback that is moved when
 * read; the token and the relay password have fixed keys. The last tests cover a service without a
 * plug-in and a call dropped before its answer.
 */
#include "data/services/secure_storage_service.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/utils/hashing.h"
#include "support/async_test.h"
#include "support/fake_secure_storage.h"

namespace qiv {
namespace {

using test::FakeSecureStorage;
using test::runTask;

class SecureStorageServiceTest : public ::testing::Test {
 protected:
  // Shared with the service, so a test can seed entries or refuse writes behind its back. It must
  // be declared first because service_ is built from it.
  std::shared_ptr<FakeSecureStorage> keyring_ = std::make_shared<FakeSecureStorage>();
  SecureStorageService service_{keyring_};
};

TEST_F(SecureStorageServiceTest, ThePerFileKeyIsTheHexSha256OfThePathAsGiven) {
  EXPECT_EQ(SecureStorageService::passwordKey("/home/u/Documents/qiv/database.qiv"),
            "database_password:" + sha256Hex(std::string_view("/home/u/Documents/qiv/database.qiv")));
  // The path is hashed as text and not normalized: two spellings of one file give two keys, and a
  // password saved under one is not found under the other.
  EXPECT_NE(SecureStorageService::passwordKey("/a/b.qiv"), SecureStorageService::passwordKey("/a/./b.qiv"));
  // An empty path has nothing to hash and falls back to the bare key.
  EXPECT_EQ(SecureStorageService::passwordKey(""), "database_password");
  const std::string key = SecureStorageService::passwordKey("/x");
  // A SHA-256 digest is 32 bytes, so its hex form adds 64 characters after the prefix.
  EXPECT_EQ(key.size(), std::string("database_password:").size() + 64);
  EXPECT_EQ(key.find_first_of("ABCDEF"), std::string::npos);
}

TEST_F(SecureStorageServiceTest, TwoFilesKeepIndependentPasswords) {
  runTask(service_.savePassword("one", "/a.qiv"));
  runTask(service_.savePassword("two", "/b.qiv"));
  EXPECT_EQ(runTask(service_.getPassword("/a.qiv")), "one");
  runTask(service_.deletePassword("/a.qiv"));
  EXPECT_EQ(runTask(service_.getPassword("/a.qiv")), std::nullopt);
  EXPECT_EQ(runTask(service_.getPassword("/b.qiv")), "two");
}

TEST_F(SecureStorageServiceTest, TheLegacyBareEntryMovesToTheFirstFileAskedFor) {
  keyring_->entries["database_password"] = "old";
  EXPECT_EQ(runTask(service_.getPassword("/first.qiv")), "old");
  EXPECT_EQ(keyring_->entries.count("database_password"), 0u);
  EXPECT_EQ(keyring_->entries[SecureStorageService::passwordKey("/first.qiv")], "old");
  // The first reader took the bare entry with it, so a second file finds neither a key of its own
  // nor a fallback.
  EXPECT_EQ(runTask(service_.getPassword("/second.qiv")), std::nullopt);
}

TEST_F(SecureStorageServiceTest, TheLegacyEntryStaysWhenTheKeyringRefusesTheCopy) {
  keyring_->entries["database_password"] = "old";
  keyring_->refuseWrites = true;
  EXPECT_EQ(runTask(service_.getPassword("/first.qiv")), "old");
  EXPECT_EQ(keyring_->entries["database_password"], "old");
  // The bare entry may be removed only after the copy was accepted. Counting removals also rules
  // out a delete followed by writing the entry back.
  EXPECT_EQ(keyring_->removals, 0);
}

TEST_F(SecureStorageServiceTest, TokenAndRelayPasswordUseTheirFixedKeys) {
  runTask(service_.saveMcpToken("tok"));
  runTask(service_.saveServerPassword("relay"));
  EXPECT_EQ(keyring_->entries["mcp_token"], "tok");
  EXPECT_EQ(keyring_->entries["sync_server_password"], "relay");
  EXPECT_EQ(runTask(service_.getMcpToken()), "tok");
  EXPECT_EQ(runTask(service_.getServerPassword()), "relay");
  runTask(service_.deleteMcpToken());
  runTask(service_.deleteServerPassword());
  EXPECT_TRUE(keyring_->entries.empty());
}

TEST(SecureStorageServiceWithoutPlugin, RemembersNothingAndFailsNothing) {
  // With no plug-in a save is dropped silently and a read gives nullopt; a call that waited for an
  // answer would hang here.
  SecureStorageService service(nullptr);
  runTask(service.savePassword("pw", "/a.qiv"));
  EXPECT_EQ(runTask(service.getPassword("/a.qiv")), std::nullopt);
  runTask(service.deletePassword("/a.qiv"));
  runTask(service.saveMcpToken("t"));
  EXPECT_EQ(runTask(service.getMcpToken()), std::nullopt);
  EXPECT_EQ(runTask(service.getServerPassword()), std::nullopt);
}

TEST(SecureStorageServiceAwaiting, ADroppedCallIgnoresTheLateAnswer) {
  auto keyring = std::make_shared<FakeSecureStorage>();
  keyring->entries["mcp_token"] = "t";
  SecureStorageService service(keyring);
  {
    Task<std::optional<std::string>> dropped = service.getMcpToken();
    // The answer is still outstanding here, so leaving the block destroys the task while the
    // keyring holds a callback for it.
    EXPECT_FALSE(dropped.isDone());
  }
  test::runMainLoopFor(std::chrono::milliseconds(20));  // the answer arrives for nobody
  // A fresh call must still get its value, so the late answer has not disturbed the service.
  EXPECT_EQ(runTask(service.getMcpToken()), "t");
}

}  // namespace
}  // namespace qiv

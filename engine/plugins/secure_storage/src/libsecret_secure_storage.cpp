#include "libsecret_secure_storage.h"

#include <libsecret/secret.h>

#include <memory>
#include <utility>

namespace qiv::plugins {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "io.zelvar.qiv";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"key", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

// One keyring request in flight. It owns its completion and lives until
// libsecret answers, which it always does, with G_IO_ERROR_CANCELLED at the
// latest when the time limit cancels it; it needs nothing of the plug-in.
template <class Completion>
struct Request {
  Request(Completion completion, std::chrono::milliseconds timeout)
      : done(std::move(completion)), cancellable(g_cancellable_new()) {
    timer = g_timeout_add(static_cast<guint>(timeout.count()), &Request::onTimeout, this);
  }
  ~Request() {
    if (timer != 0) g_source_remove(timer);
    g_object_unref(cancellable);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  static gboolean onTimeout(gpointer data) {
    auto* request = static_cast<Request*>(data);
    request->timer = 0;
    g_cancellable_cancel(request->cancellable);
    return G_SOURCE_REMOVE;
  }

  std::string key;  // the value of the "key" attribute
  Completion done;
  GCancellable* cancellable;
  guint timer = 0;
};

using ReadRequest = Request<engine::SecureStorage::ReadCompletion>;
using WriteRequest = Request<engine::SecureStorage::WriteCompletion>;

void onLookedUp(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ReadRequest> request(static_cast<ReadRequest*>(data));
  GError* error = nullptr;
  GList* items = secret_service_search_finish(nullptr, result, &error);
  std::optional<std::string> answer;
  // One item per key: writes replace the item with the same attributes.
  SecretValue* value = items != nullptr ? secret_item_get_secret(SECRET_ITEM(items->data)) : nullptr;
  if (value != nullptr) {
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    answer.emplace(bytes, length);
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  // The error says only that the keyring is missing, locked or slow; the
  // caller treats all of these as "nothing remembered".
  g_clear_error(&error);
  if (request->done) request->done(std::move(answer));
}

void onStored(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WriteRequest> request(static_cast<WriteRequest*>(data));
  GError* error = nullptr;
  gboolean stored = secret_password_store_finish(result, &error);
  g_clear_error(&error);
  if (request->done) request->done(stored != FALSE);
}

void onCleared(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WriteRequest> request(static_cast<WriteRequest*>(data));
  GError* error = nullptr;
  secret_password_clear_finish(result, &error);  // false also when nothing matched
  bool answered = error == nullptr;
  g_clear_error(&error);
  if (request->done) request->done(answered);
}

}  // namespace

LibsecretSecureStorage::LibsecretSecureStorage(std::chrono::milliseconds timeout) : timeout_(timeout) {}

void LibsecretSecureStorage::read(std::string key, ReadCompletion done) {
  auto* request = new ReadRequest(std::move(done), timeout_);
  request->key = std::move(key);
  // A search rather than secret_password_lookup: that one leaks the reply of
  // every lookup that finds a value (libsecret 0.20.5).
  GHashTable* attributes = secret_attributes_build(schema(), "key", request->key.c_str(), nullptr);
  secret_service_search(nullptr, schema(), attributes,
                        SecretSearchFlags(SECRET_SEARCH_LOAD_SECRETS | SECRET_SEARCH_UNLOCK), request->cancellable,
                        &onLookedUp, request);
  g_hash_table_unref(attributes);
}

void LibsecretSecureStorage::write(std::string key, std::string value, WriteCompletion done) {
  auto* request = new WriteRequest(std::move(done), timeout_);
  request->key = std::move(key);
  // The label names the entry in keyring managers; it never holds the value.
  gchar* label = g_strdup_printf("qiv: %s", request->key.c_str());
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  secret_password_store_binary(schema(), SECRET_COLLECTION_DEFAULT, label, secret, request->cancellable, &onStored,
                               request, "key", request->key.c_str(), nullptr);
  secret_value_unref(secret);
  g_free(label);
}

void LibsecretSecureStorage::remove(std::string key, WriteCompletion done) {
  auto* request = new WriteRequest(std::move(done), timeout_);
  request->key = std::move(key);
  secret_password_clear(schema(), request->cancellable, &onCleared, request, "key", request->key.c_str(), nullptr);
}

}  // namespace qiv::plugins

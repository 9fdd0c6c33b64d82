/*
 * Publishes the lazy storage, leaving the libsecret module unopened at registration.
 */
#include "qiv/plugins/secure_storage_plugin.h"

#include <memory>

#include "lazy_secure_storage.h"

void qiv_secure_storage_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {
  registrar->publish(std::make_shared<qiv::plugins::LazySecureStorage>());
}

// The link between the secure storage plug-in and its libsecret backend
// module, which the plug-in opens at the first keyring request.
#pragma once

#include "qiv/engine/plugins/secure_storage.h"

#define QIV_LIBSECRET_BACKEND_FILE "libqiv_libsecret_secure_storage.so"
#define QIV_LIBSECRET_BACKEND_SYMBOL "qiv_libsecret_secure_storage_new"

extern "C" {
// A new keyring storage over libsecret with its default time limit. The
// caller owns it.
typedef qiv::engine::SecureStorage* (*QivLibsecretBackendNew)();
__attribute__((visibility("default"))) qiv::engine::SecureStorage* qiv_libsecret_secure_storage_new();
}

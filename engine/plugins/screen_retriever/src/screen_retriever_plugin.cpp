/*
 * Creates the GDK screen retriever on the registrar's view and publishes it as shared.
 */
#include "qiv/plugins/screen_retriever_plugin.h"

#include <memory>

#include "gdk_screen_retriever.h"

void qiv_screen_retriever_plugin_register_with_registrar(qiv::engine::PluginRegistrar* registrar) {
  registrar->publish(std::make_shared<qiv::plugins::GdkScreenRetriever>(registrar->view()));
}

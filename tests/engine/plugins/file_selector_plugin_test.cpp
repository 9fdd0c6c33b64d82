#include "qiv/plugins/file_selector_plugin.h"

#include <gtest/gtest.h>

#include "engine/plugins/plugin_host.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/file_selector.h"

namespace qiv::engine {
namespace {

// The library reaches file dialogs through the desktop portal; the plug-in
// only has to be there under its name and type. Its dialogs need a person.
TEST(FileSelectorTest, RegistrationPublishesTheFileSelector) {
  test::PluginHost host;
  EXPECT_NE(host.registerPlugin<FileSelector>(&qiv_file_selector_plugin_register_with_registrar,
                                              kFileSelectorPluginName),
            nullptr);
}

}  // namespace
}  // namespace qiv::engine

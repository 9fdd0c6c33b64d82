/*
 * Supplies the default pages behind the three providers: a factory makes a titled group box
 * holding one hint sentence, and uses neither the container nor the metrics passed to it. The
 * keep-on-cancel provider starts with a callable that does nothing, so a page can call it without
 * first testing for an empty function.
 */
#include "presentation/widgets/preferences/settings_page_providers.h"

#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include <string>

#include "presentation/widgets/classic/classic_form.h"

namespace qiv {
namespace {

SettingsPageFactory placeholder(std::string title, std::string text) {
  // Captures both strings by value, because the factory is called after this function has
  // returned. Each call makes a new page.
  return [title, text](ProviderContainer&, const ClassicMetrics&) -> Gtk::Widget* {
    auto* label = Gtk::make_managed<Gtk::Label>(text);
    label->set_xalign(0);
    label->set_line_wrap(true);
    // With a natural width of one character the wrapping label does not force the page wide.
    label->set_max_width_chars(1);
    label->set_hexpand(true);
    label->get_style_context()->add_class("qiv-classic-hint");
    auto* group = Gtk::make_managed<ClassicGroupBox>(title, *label);
    auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
    page->pack_start(*group, Gtk::PACK_SHRINK);
    page->show_all();
    return page;
  };
}

}  // namespace

const Provider<SettingsPageFactory> syncSettingsPageProvider("syncSettingsPageProvider", [](ProviderRef&) {
  return placeholder("Sync", "The sync settings are not available in this build.");
});
const Provider<SettingsPageFactory> voiceMemoSettingsPageProvider("voiceMemoSettingsPageProvider", [](ProviderRef&) {
  return placeholder("Voice memos", "The voice memo settings are not available in this build.");
});
const Provider<SettingsPageFactory> mcpSettingsPageProvider("mcpSettingsPageProvider", [](ProviderRef&) {
  return placeholder("MCP server", "The agent server settings are not available in this build.");
});

const ValueProvider<KeepOnCancel> preferencesKeepOnCancelProvider("preferencesKeepOnCancelProvider",
                                                                  KeepOnCancel([](const AppSettingsChanges&) {}));

}  // namespace qiv

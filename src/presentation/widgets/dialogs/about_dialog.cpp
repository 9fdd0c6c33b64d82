/*
 * Builds the dialog with a plain headline and fills in two parts later: the version, from a
 * coroutine started at the end of the constructor, and the font licences, when the expander is
 * first opened. show keeps the dialog in its own coroutine frame while runDialog waits for a
 * response, and the dialog is destroyed when that frame ends. Since loadVersion may still be
 * waiting then, it checks a lifetime token before touching the dialog.
 */
#include "presentation/widgets/dialogs/about_dialog.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/image.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>
#include <gtkmm/textview.h>

#include "presentation/widgets/app_info.h"
#include "core/async/spawn.h"
#include "core/theme/font_licences.h"
#include "presentation/providers/engine_providers.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/dialogs/dialog_runner.h"

namespace qiv {

namespace {

constexpr int kContentWidth = 400;
constexpr int kLicencesMaxHeight = 280;

// The two colour names are not defined in this sheet, so they must come from another style sheet
// in effect.
constexpr const char* kCss =
    ".qiv-about-icon { color: @qiv_primary; }\n"
    ".qiv-about-secondary { color: @qiv_on_surface_variant; }\n"
    ".qiv-about-headline { font-weight: 700; }\n";

// Returns a left-aligned managed label, which the container it is packed into owns. A provider
// added to a style context applies to that widget alone and not to its children, so each label is
// given the sheet itself.
Gtk::Label* makeLabel(const std::string& text, std::initializer_list<const char*> classes,
                      const Glib::RefPtr<Gtk::CssProvider>& css) {
  auto* label = Gtk::make_managed<Gtk::Label>(text);
  label->set_xalign(0);
  label->set_line_wrap(true);
  label->set_max_width_chars(1);  // wrap at the content width, not the text's
  label->set_hexpand(true);
  label->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  for (const char* name : classes) label->get_style_context()->add_class(name);
  return label;
}

// With an empty version the joined text is "Qiv " and the loop strips the blank, giving "Qiv";
// with "1.2" it stays "Qiv 1.2".
std::string headlineText(const std::string& version) {
  std::string text = "Qiv " + version;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

QivAboutDialog::QivAboutDialog(ProviderContainer& container)
    : Gtk::Dialog("About Qiv", true),
      container_(container),
      content_(Gtk::ORIENTATION_VERTICAL),
      titleRow_(Gtk::ORIENTATION_HORIZONTAL, 12),
      licences_("Font licences"),
      licenceList_(Gtk::ORIENTATION_VERTICAL, 8) {
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kCss);

  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("view-list-symbolic", Gtk::ICON_SIZE_DND);
  icon->set_pixel_size(32);
  icon->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  icon->get_style_context()->add_class("qiv-about-icon");
  titleRow_.pack_start(*icon, Gtk::PACK_SHRINK);
  titleRow_.pack_start(*makeLabel("About Qiv", {"qiv-title-large"}, css), Gtk::PACK_EXPAND_WIDGET);
  titleRow_.set_margin_bottom(16);

  headline_.set_text(headlineText(""));
  headline_.set_xalign(0);
  headline_.get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  headline_.get_style_context()->add_class("qiv-headline-small");
  headline_.get_style_context()->add_class("qiv-about-headline");

  content_.set_size_request(kContentWidth, -1);
  content_.set_border_width(24);
  content_.pack_start(titleRow_, Gtk::PACK_SHRINK);
  content_.pack_start(headline_, Gtk::PACK_SHRINK);
  auto* tagline =
      makeLabel("Tiny outliner with time tracking", {"qiv-body-large", "qiv-about-secondary"}, css);
  tagline->set_margin_top(8);
  content_.pack_start(*tagline, Gtk::PACK_SHRINK);
  auto* description = makeLabel(
      "A cross-platform desktop outliner application for organizing your thoughts, tasks, and projects "
      "with built-in time tracking.",
      {"qiv-body-medium"}, css);
  description->set_margin_top(24);
  content_.pack_start(*description, Gtk::PACK_SHRINK);
  auto* divider = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_HORIZONTAL);
  divider->set_margin_top(24);
  divider->set_margin_bottom(12);
  content_.pack_start(*divider, Gtk::PACK_SHRINK);
  content_.pack_start(*makeLabel("\u00A9 The Qiv developers. Free software.", {"qiv-body-small", "qiv-about-secondary"}, css),
                      Gtk::PACK_SHRINK);
  auto* credit = makeLabel("Built with GTK and gtkmm.", {"qiv-body-small", "qiv-about-secondary"}, css);
  credit->set_margin_top(8);
  content_.pack_start(*credit, Gtk::PACK_SHRINK);

  licences_.set_margin_top(12);
  // Five families' texts would grow the dialog past a small screen: the
  // open list scrolls within a bounded height instead.
  licenceScroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  licenceScroller_.set_shadow_type(Gtk::SHADOW_NONE);
  // Lets the scroller ask for the height of its list, up to kLicencesMaxHeight; without this it
  // would stay at its small minimum height.
  licenceScroller_.set_propagate_natural_height(true);
  licenceScroller_.set_max_content_height(kLicencesMaxHeight);
  licenceScroller_.add(licenceList_);
  licences_.add(licenceScroller_);
  // The signal comes on closing as well as on opening, hence the check.
  licences_.property_expanded().signal_changed().connect([this] {
    if (licences_.get_expanded()) fillLicences();
  });
  content_.pack_start(licences_, Gtk::PACK_SHRINK);

  get_content_area()->pack_start(content_, Gtk::PACK_EXPAND_WIDGET);
  add_button("Close", Gtk::RESPONSE_CLOSE);
  // A window that cannot be resized by hand follows its content's size, so it grows and shrinks
  // with the expander.
  set_resizable(false);
  content_.show_all();

  spawn(loadVersion());
}

QivAboutDialog::~QivAboutDialog() = default;

Task<void> QivAboutDialog::loadVersion() {
  // The token is taken before the wait because the dialog may be gone afterwards; no member may be
  // touched until the token has been checked.
  LifetimeToken alive = lifetime_.token();
  std::string version = co_await loadAppVersion();
  if (!alive.alive()) co_return;
  headline_.set_text(headlineText(version));
}

void QivAboutDialog::fillLicences() {
  if (licencesFilled_) return;
  // Set before the read, so reopening does not add the rows twice, and a null result is not tried
  // again on a later opening.
  licencesFilled_ = true;
  std::shared_ptr<FontLicences> fonts = container_.read(fontLicencesProvider);
  if (!fonts) return;
  for (const FontLicence& licence : fonts->list()) {
    auto* name = Gtk::make_managed<Gtk::Label>(licence.family);
    name->set_xalign(0);
    name->get_style_context()->add_class("qiv-title-small");
    auto* text = Gtk::make_managed<Gtk::TextView>();
    text->get_buffer()->set_text(licence.text.empty() ? "(licence text not found)" : licence.text);
    text->set_editable(false);
    text->set_cursor_visible(false);
    text->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
    auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
    scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
    // Each text asks for 120 pixels and scrolls on its own inside the outer scroller.
    scroller->set_size_request(-1, 120);
    scroller->add(*text);
    licenceList_.pack_start(*name, Gtk::PACK_SHRINK);
    licenceList_.pack_start(*scroller, Gtk::PACK_SHRINK);
  }
  // The constructor's show_all ran before these rows existed, so they have to be shown here.
  licenceList_.show_all();
}

Task<void> QivAboutDialog::show(ProviderContainer& container) {
  QivAboutDialog dialog(container);
  co_await runDialog(dialog);
}

}  // namespace qiv

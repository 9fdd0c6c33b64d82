/*
 * Joins a controller, a view and a toolbar into one note editor and orders its traffic with the
 * owner. Stored text is parsed into the controller; controller changes queue an idle callback that
 * hands the owner the whole document as JSON, and loading another document cancels it. A paste
 * from the view enters at pasteFromView and runs in pasteOffTurn on a later idle turn, which tries
 * images, then plain text if so configured, then componentPaste. The paste coroutines carry a
 * lifetime token and check it after waiting, before they touch members, because the widget may be
 * destroyed meanwhile.
 */
#include "presentation/widgets/task_editor/quill_editor_wrapper.h"
#include "presentation/widgets/shown_by_state.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separatormenuitem.h>

#include <algorithm>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/constants/app_fonts.h"
#include "core/delta/html_to_delta.h"
#include "core/delta/markdown_to_delta.h"
#include "core/delta/note_document.h"
#include "core/utils/utf16.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/task_editor/clipboard_images.h"
#include "presentation/widgets/task_editor/clipboard_service.h"
#include "presentation/widgets/task_editor/editor_commands.h"
#include "presentation/widgets/view_context.h"

namespace qiv {
namespace {

// The callbacks go through the wrapper when they run, so they see settings taken over later by
// update(). Only the container pointer is copied here, and update() keeps that pointer unchanged.
RichTextView::Hooks viewHooks(QuillEditorWrapper& wrapper, const QuillEditorWrapperConfig& config) {
  RichTextView::Hooks hooks;
  hooks.keyHandler = [&wrapper](GdkEventKey* event) {
    return wrapper.handlePastePlainKey(event) || wrapper.handleTabKey(event);
  };
  hooks.buildContextMenu = [&wrapper](Gtk::Menu& menu) { wrapper.buildContextMenu(menu); };
  hooks.images.container = config.container;
  hooks.images.attachmentTaskId = [&wrapper] { return wrapper.attachmentTaskId(); };
  hooks.paste = [&wrapper] { wrapper.pasteFromView(); };
  return hooks;
}

// Only a text insert counts: a document that ends in an embed answers false, and so does an empty
// one.
bool endsWithLineBreak(const Delta& d) {
  return !d.empty() && d.ops().back().isTextInsert() && d.ops().back().text.back() == '\n';
}

}  // namespace

// Members are built in declaration order, so config_ and controller_ must stay declared before
// view_ and toolbar_: viewHooks reads config_, and both widgets take the controller by reference.
QuillEditorWrapper::QuillEditorWrapper(QuillEditorWrapperConfig config)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      config_(std::move(config)),
      view_(controller_, viewHooks(*this, config_)),
      toolbar_(controller_, EditorToolbar::Actions{
                                [this] {
                                  if (config_.insertImagesFromPicker) config_.insertImagesFromPicker(controller_, config_.attachmentTaskId);
                                },
                                [this] {
                                  if (config_.toggleVoiceMemo) config_.toggleVoiceMemo(controller_, config_.attachmentTaskId);
                                },
                                [this] { returnFocusToEditor(); },
                                false}) {
  // The font first: a style change lays out every line again.
  applyFont();
  // Initial document: the stored body completed by a final line break.
  lastContent_ = config_.content;
  Delta document = !config_.content || config_.content->empty() ? Delta() : parseContentSync(*config_.content);
  // An empty or missing body becomes "\n", and a body that ends in "b" gains an unformatted "\n"
  // after it.
  if (!endsWithLineBreak(document)) document.insert("\n");
  controller_.loadDocument(document);

  scroller_.add(view_);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_vexpand(true);
  layOut();

  // Connected after the initial loadDocument, so that loading the note cannot queue a report of a
  // change nobody made.
  connections_.push_back(controller_.signalChanged().connect(sigc::mem_fun(*this, &QuillEditorWrapper::scheduleChangeReport)));
  connections_.push_back(view_.signal_focus_in_event().connect([this](GdkEventFocus*) {
    // Set here and never cleared: from the first focus on, returnFocusToEditor may bring the focus
    // back.
    hadFocus_ = true;
    if (config_.compactLayout) showWhen(toolbar_, true);
    return false;
  }));
  connections_.push_back(view_.signal_focus_out_event().connect([this](GdkEventFocus*) {
    // The toolbar's own dialogs and menus keep it in place.
    auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
    if (config_.compactLayout && window != nullptr && window->is_active()) {
      showWhen(toolbar_, false);
    }
    return false;
  }));
  connections_.push_back(signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>&) {
        // The handler runs at every draw but publishes once. A wrapper that is never drawn never
        // publishes, and its destructor then leaves the slot alone.
        if (!published_ && config_.container != nullptr) {
          published_ = true;
          config_.container->controller(editorControllerProvider).value(&controller_);
        }
        return false;
      },
      false));
  show_all();
  // Has to follow show_all(), which would make the toolbar visible again.
  if (config_.compactLayout) showWhen(toolbar_, view_.has_focus());
}

QuillEditorWrapper::~QuillEditorWrapper() {
  // A report still queued is dropped here, not delivered; an owner that needs it calls
  // deliverPendingChange() before destroying the editor.
  changeReport_.disconnect();
  for (sigc::connection& c : connections_) c.disconnect();
  if (published_ && config_.container != nullptr) {
    auto& slot = config_.container->controller(editorControllerProvider);
    // Another editor may have published its controller since, so the slot is emptied only while it
    // still holds this one.
    if (slot.value() == &controller_) slot.value(nullptr);
  }
}

void QuillEditorWrapper::layOut() {
  // Pack order decides the position, so everything is taken out and packed again. The children are
  // owned by this object and not by the box, so removing them does not destroy them.
  for (Gtk::Widget* child : get_children()) remove(*child);
  if (config_.compactLayout) {
    pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
    if (memoBar_) pack_start(*memoBar_, Gtk::PACK_SHRINK);
    pack_start(toolbar_, Gtk::PACK_SHRINK);
  } else {
    pack_start(toolbar_, Gtk::PACK_SHRINK);
    if (memoBar_) pack_start(*memoBar_, Gtk::PACK_SHRINK);
    pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  }
}

void QuillEditorWrapper::setMemoBar(std::unique_ptr<Gtk::Widget> bar) {
  // The old bar leaves the box before the assignment below destroys it. A null `bar` just takes
  // the old one away.
  if (memoBar_) remove(*memoBar_);
  memoBar_ = std::move(bar);
  layOut();
}

void QuillEditorWrapper::applyFont() {
  Pango::FontDescription font;
  if (config_.fontFamily) font.set_family(*config_.fontFamily);
  // Pango counts font sizes in units of 1/PANGO_SCALE point: 14 becomes 14 * 1024 = 14336. Without
  // a family the description sets the size alone.
  font.set_size(static_cast<int>(config_.fontSize * PANGO_SCALE));
  view_.override_font(font);
  view_.setPlaceholder(config_.placeholder);
}

void QuillEditorWrapper::update(QuillEditorWrapperConfig config) {
  // Both comparisons need the old settings, so they come before config_ is overwritten; the
  // content is copied out before the move for use at the end.
  const bool taskChanged = config.taskId != config_.taskId;
  const bool layoutChanged = config.compactLayout != config_.compactLayout;
  std::optional<std::string> content = config.content;
  ProviderContainer* container = config_.container;
  config_ = std::move(config);
  config_.container = container;  // published once, where it was
  if (layoutChanged) {
    layOut();
    showWhen(toolbar_, !config_.compactLayout || view_.has_focus());
  }
  applyFont();
  // Another task's note always replaces the document: two notes that were
  // equal when loaded (both empty, typically) say nothing about what the
  // editor holds now.
  if (taskChanged || content != lastContent_) replaceDocument(content, taskChanged);
}

void QuillEditorWrapper::followSettings(const QuillEditorWrapperConfig& settings) {
  // Tab and paste settings are read from config_ at each key or paste, so storing them is enough;
  // the font has to be pushed to the view.
  config_.tabWidth = settings.tabWidth;
  config_.tabAsSpaces = settings.tabAsSpaces;
  config_.pasteFormatting = settings.pasteFormatting;
  config_.fontFamily = settings.fontFamily;
  config_.fontSize = settings.fontSize;
  applyFont();
}

void QuillEditorWrapper::replaceDocument(const std::optional<std::string>& content, bool taskChanged) {
  lastContent_ = content;
  Delta document = parseContentDirect(content);
  // Read before loadDocument swaps the document that these offsets refer to.
  const TextSelection kept = controller_.selection();
  changeReport_.disconnect();  // a change not yet reported belongs to the old note
  controller_.loadDocument(document);
  // The selection stays where it was, within what is loaded: asking for the
  // whole length would take in all of a large note at once.
  controller_.setSelection(taskChanged ? TextSelection{0, 0} : kept);
}

std::string QuillEditorWrapper::contentAsJson() const { return documentToJson(controller_.document().toDelta()); }

void QuillEditorWrapper::scheduleChangeReport() {
  // Changes made while a report is queued add no second one. The callback serialises the document
  // when it runs, so ten edits before it give one report holding all ten.
  if (changeReport_.connected() || !config_.onChanged) return;
  // After drawing: a keystroke's frame never waits for the document's JSON.
  // Not below the default idle priority, where work that yields at that
  // priority (a sync applying a packet, the outline's refill) would hold
  // the report back for as long as it runs.
  changeReport_ = connectIdle(
      [this] {
        // Tested again because update() may have replaced the callbacks since the report was
        // queued.
        if (config_.onChanged) config_.onChanged(contentAsJson());
        return false;
      },
      G_PRIORITY_DEFAULT_IDLE);
}

bool QuillEditorWrapper::deliverPendingChange() {
  if (!changeReport_.connected()) return false;
  // Disconnected before the call, so the idle callback cannot report the same change twice, and an
  // edit made inside onChanged can queue a report of its own.
  changeReport_.disconnect();
  if (config_.onChanged) config_.onChanged(contentAsJson());
  return true;
}

void QuillEditorWrapper::returnFocusToEditor() {
  if (hadFocus_ && !view_.has_focus() && view_.get_can_focus()) view_.grab_focus();
}

void QuillEditorWrapper::pasteFromView() {
  LifetimeToken alive = lifetime_.token();
  // The paste hook is asked first; when it declines, the built-in paste runs.
  spawn([this, alive]() -> Task<void> {
    const bool handled = co_await handleClipboardPaste();
    if (!handled && alive.alive()) co_await componentPaste();
  });
}

Task<bool> QuillEditorWrapper::handleClipboardPaste() {
  // A depth above zero means the built-in paste started by pasteOffTurn is still waiting;
  // declining sends this request straight to componentPaste. Otherwise the answer is true before
  // anything was pasted: it means taken over, not finished.
  if (pasteDepth_ > 0) co_return false;
  spawn([this]() { return pasteOffTurn(); });
  co_return true;
}

Task<void> QuillEditorWrapper::pasteOffTurn() {
  LifetimeToken alive = lifetime_.token();
  co_await nextIdle();
  if (!alive.alive() || !ViewContext(*this).mounted()) co_return;
  if (config_.pasteImages) {
    bool pasted = false;
    try {
      pasted = co_await config_.pasteImages(controller_, config_.attachmentTaskId);
    } catch (const ClipboardImageException& failure) {
      // An unreadable image ends the paste with a message; the text steps below are not tried.
      if (alive.alive()) MessageBar::show(ViewContext(*this), failure.what(), MessageKind::failure);
      co_return;
    }
    if (pasted || !alive.alive()) co_return;
  }
  // When there is no plain text, the built-in paste still runs, and handleRichTextPaste reduces
  // what it finds to plain text.
  if (config_.pasteFormatting == PasteFormatting::plainText) {
    if (co_await pastePlainText()) co_return;
    if (!alive.alive()) co_return;
  }
  // Lowered again on success and on failure, but only while the wrapper lives, since the counter
  // is its member. If it stayed raised, later pastes from the view would skip the image and
  // plain-text steps.
  ++pasteDepth_;
  try {
    co_await componentPaste();
  } catch (...) {
    if (alive.alive()) --pasteDepth_;
    throw;
  }
  if (alive.alive()) --pasteDepth_;
}

// Tries the sources from richest to plainest: the editor's own copy, HTML text, an HTML file, a
// Markdown file, then plain text. The Markdown file is read only when neither HTML read gave
// anything.
Task<void> QuillEditorWrapper::componentPaste() {
  LifetimeToken alive = lifetime_.token();
  std::shared_ptr<ClipboardService> service = clipboardService();
  if (!service) co_return;
  std::optional<std::string> text = co_await service->getPlainText();
  if (!alive.alive()) co_return;
  auto replaceSelection = [this](const Delta& content) {
    const TextSelection s = controller_.selection();
    // With a selection from 5 to 8 and content of length 4, three positions are replaced and the
    // caret lands at 9.
    const std::size_t after = s.start() + content.length();
    controller_.replaceText(s.start(), s.end() - s.start(), content, TextSelection{after, after});
    view_.scroll_to(view_.get_buffer()->get_insert());
  };
  // The copy buffer counts only while the clipboard's text equals it; once something else was
  // copied the two differ and the buffer is stale. This path does not pass through
  // handleRichTextPaste.
  if (const auto& copied = RichTextView::copyBuffer(); copied && text && *text == copied->text) {
    replaceSelection(copied->content);
    co_return;
  }
  std::optional<Delta> converted;
  std::optional<std::string> html = co_await service->getHtmlText();
  if (!alive.alive()) co_return;
  if (!html) html = co_await service->getHtmlFile();
  if (!alive.alive()) co_return;
  if (html) {
    converted = htmlToDelta(*html);
  } else if (std::optional<std::string> markdown = co_await service->getMarkdownFile()) {
    if (!alive.alive()) co_return;
    converted = markdownToDelta(*markdown);
  }
  if (!alive.alive()) co_return;
  // Markup that converts to nothing falls through to the plain text at the end.
  if (converted && !converted->empty()) {
    std::optional<Delta> replaced = co_await handleRichTextPaste(*converted, true);
    if (!alive.alive()) co_return;
    Delta content = replaced ? std::move(*replaced) : std::move(*converted);
    // A pasted fragment's closing paragraph break is no line of its own.
    std::vector<DeltaOp> ops = content.ops();
    // A line break with attributes carries the format of its line, such as a list item, and is
    // kept. A plain "abc\n" becomes "abc", and an op holding just "\n" is removed whole so that no
    // empty insert remains.
    if (!ops.empty() && ops.back().isTextInsert() && ops.back().attributes.is_null() && ops.back().text.back() == '\n') {
      ops.back().text.pop_back();
      if (ops.back().text.empty()) ops.pop_back();
    }
    Delta trimmed;
    for (DeltaOp& op : ops) trimmed.push(std::move(op));
    replaceSelection(trimmed);
    co_return;
  }
  if (text && !text->empty()) insertPlainText(controller_, *text);
}

Task<std::optional<Delta>> QuillEditorWrapper::handleRichTextPaste(Delta delta, bool) {
  switch (config_.pasteFormatting) {
    // No value here tells componentPaste to insert its own converted Delta unchanged.
    case PasteFormatting::keep: co_return std::nullopt;
    case PasteFormatting::stripStyling: co_return stripAppearanceAttributes(delta);
    case PasteFormatting::plainText: co_return Delta().insert(deltaToPlainText(delta));
  }
  co_return std::nullopt;
}

bool QuillEditorWrapper::handlePastePlainKey(GdkEventKey* event) {
  if (event->type != GDK_KEY_PRESS) return false;
  const bool shift = (event->state & GDK_SHIFT_MASK) != 0;
  const bool command = (event->state & (GDK_CONTROL_MASK | GDK_META_MASK)) != 0;
  // With Shift held the key arrives as a capital V, so it is lowered before the comparison.
  if (!shift || !command || gdk_keyval_to_lower(event->keyval) != GDK_KEY_v) return false;
  // The key counts as handled at once, even if the clipboard turns out to hold no text.
  spawn([this]() -> Task<void> { (void)co_await pastePlainText(); });
  return true;
}

Task<bool> QuillEditorWrapper::pastePlainText() {
  LifetimeToken alive = lifetime_.token();
  std::shared_ptr<ClipboardService> service = clipboardService();
  if (!service) co_return false;
  std::optional<std::string> text = co_await service->getPlainText();
  // False means nothing was inserted, which pasteOffTurn takes as the sign to go on to the
  // built-in paste.
  if (!text || text->empty() || !alive.alive() || !ViewContext(*this).mounted()) co_return false;
  insertPlainText(controller_, *text);
  co_return true;
}

bool QuillEditorWrapper::handleTabKey(GdkEventKey* event) {
  if (event->type != GDK_KEY_PRESS || event->keyval != GDK_KEY_Tab) return false;
  // Tab together with one of these modifiers is left to other handlers. Lock keys are not in the
  // mask, so Num Lock does not stop the indent.
  if ((event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_META_MASK | GDK_SHIFT_MASK)) != 0) return false;
  return insertTab(controller_, config_.tabWidth, config_.tabAsSpaces);
}

void QuillEditorWrapper::buildContextMenu(Gtk::Menu& menu) {
  const bool collapsed = controller_.selection().collapsed();
  if (collapsed) {
    // get_children() returns a separate list, so removing items inside the loop does not disturb
    // it.
    for (Gtk::Widget* child : menu.get_children()) {
      auto* item = dynamic_cast<Gtk::MenuItem*>(child);
      if (item == nullptr) continue;
      // Labels are compared with their mnemonic underscores, so these strings must match the ones
      // the menu was built with.
      const std::string label = item->get_label();
      if (label == "_Copy" || label == "Cu_t") menu.remove(*item);
    }
    return;
  }
  // Reached only with a selection: both entries below act on the selected text.
  menu.append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
  auto* remove = Gtk::manage(new Gtk::MenuItem("Remove formatting"));
  remove->signal_activate().connect([this, &menu] {
    menu.popdown();
    clearFormatting(controller_);
  });
  menu.append(*remove);
  auto* table = Gtk::manage(new Gtk::MenuItem("Format as table"));
  table->signal_activate().connect([this, &menu] {
    menu.popdown();
    formatSelectionAsTable(controller_, monospaceFontFor(config_.fontFamily));
  });
  menu.append(*table);
  menu.show_all();
}

}  // namespace qiv

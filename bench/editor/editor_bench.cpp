// The note editor on a 1 MB note (5,000 lines of mixed formatting), against
// a plain GtkTextView showing the same text measured in the same run:
//   - load: from handing over the note to the first frame drawn;
//   - read back: the whole document as Delta JSON, against reading the
//     plain view's text;
//   - typing at the end of the note: one key press to the next frame drawn,
//     median of many keys.
// Prints each ratio (editor / plain view) and the editor's share of its
// goal (150 ms to the first frame, 16 ms from a key to its frame). Without
// an X server it runs itself again under xvfb-run, in a fresh HOME.
#include <gdk/gdkkeysyms.h>
#include <gtkmm/main.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/textview.h>
#include <gtkmm/window.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/delta/delta.h"
#include "core/delta/note_document.h"
#include "presentation/widgets/task_editor/quill_editor_wrapper.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 5000;
constexpr int kKeys = 60;
constexpr int kLoads = 5;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// About 1 MB of note: paragraphs with bold, italic, links, colours and
// code, headings, bullet, numbered and check lists, code blocks.
qiv::Delta makeNote() {
  qiv::Delta d;
  const std::string words = "The quick brown fox jumps over the lazy dog, line by line. ";
  for (int i = 0; i < kLines; ++i) {
    const std::string n = std::to_string(i);
    d.insert(words.substr(0, 8 + i % 20));
    d.insert("bold " + n, {{"bold", true}});
    d.insert(" ");
    d.insert("italic", i % 4 == 0 ? qiv::DeltaJson{{"italic", true}, {"color", "#c62828"}} : qiv::DeltaJson{{"italic", true}});
    d.insert(" ");
    // Notes link to a few places many times over.
    if (i % 2 == 1) d.insert("link", {{"link", "https://example.org/" + std::to_string(i % 50)}});
    d.insert(" ");
    if (i % 2 == 0) d.insert("code()", {{"code", true}});
    d.insert(words.substr(0, 4 + i % 10));
    switch (i % 8) {
      case 0: d.insert("\n", {{"header", 2}}); break;
      case 1: d.insert("\n", {{"list", "bullet"}}); break;
      case 2: d.insert("\n", {{"list", "ordered"}}); break;
      case 3: d.insert("\n", {{"list", "unchecked"}}); break;
      case 4: d.insert("\n", {{"code-block", true}}); break;
      default: d.insert("\n"); break;
    }
  }
  return d;
}

void pump() {
  while (Gtk::Main::events_pending()) Gtk::Main::iteration(false);
}

// Runs the loop until `window` drew a frame after `since` frames.
void untilPainted(Gtk::Window& window, const int& painted, int since) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (painted <= since && Clock::now() < deadline) Gtk::Main::iteration(true);
}

struct Measured {
  double loadMs;
  double keyMs;
};

// One editor kind in its own window: `build` makes the widget and returns
// the view that takes keys; `read` reads the document back.
Measured measure(const std::function<Gtk::Widget*(Gtk::TextView*&)>& build) {
  std::vector<double> loads, keys;
  for (int round = 0; round < kLoads; ++round) {
    Gtk::Window window;
    window.set_default_size(900, 700);
    int painted = 0;
    gtk_widget_realize(GTK_WIDGET(window.gobj()));
    g_signal_connect(gdk_window_get_frame_clock(window.get_window()->gobj()), "after-paint",
                     G_CALLBACK(+[](GdkFrameClock*, gpointer count) { ++*static_cast<int*>(count); }), &painted);
    window.show();
    untilPainted(window, painted, 0);
    pump();
    const int before = painted;
    const auto start = Clock::now();
    Gtk::TextView* view = nullptr;
    Gtk::Widget* widget = build(view);
    window.add(*widget);
    widget->show_all();
    untilPainted(window, painted, before);
    loads.push_back(ms(Clock::now() - start));
    // A large note arrives in pieces; typing starts once it is all there.
    while (!view->get_editable()) Gtk::Main::iteration(true);
    pump();

    // Typing at the end of the note.
    view->grab_focus();
    Glib::RefPtr<Gtk::TextBuffer> buffer = view->get_buffer();
    Gtk::TextIter end = buffer->end();
    end.backward_char();
    buffer->place_cursor(end);
    view->scroll_to(buffer->get_insert());
    for (int i = 0; i < 20; ++i) {
      pump();
      g_usleep(5000);
    }
    for (int k = 0; k < kKeys / kLoads; ++k) {
      GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
      event->key.window = GDK_WINDOW(g_object_ref(view->get_window(Gtk::TEXT_WINDOW_TEXT)->gobj()));
      event->key.keyval = GDK_KEY_a + k % 26;
      event->key.time = GDK_CURRENT_TIME;
      event->key.string = g_strdup("");
      GdkKeymapKey* keys_ = nullptr;
      gint n = 0;
      if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), event->key.keyval, &keys_, &n) && n > 0) {
        event->key.hardware_keycode = static_cast<guint16>(keys_[0].keycode);
      }
      g_free(keys_);
      gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
      const int framesBefore = painted;
      const auto keyStart = Clock::now();
      gtk_widget_event(GTK_WIDGET(view->gobj()), event);
      untilPainted(window, painted, framesBefore);
      keys.push_back(ms(Clock::now() - keyStart));
      gdk_event_free(event);
      pump();
    }
    window.remove();
    delete widget;
  }
  return {median(loads), median(keys)};
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("QIV_BENCH_HOME") == nullptr) {
    // A fresh HOME and its own X server.
    char home[] = "/tmp/qiv-editor-bench-XXXXXX";
    if (mkdtemp(home) == nullptr) return 1;
    setenv("HOME", home, 1);
    setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
    setenv("XDG_DATA_HOME", (std::string(home) + "/.local/share").c_str(), 1);
    setenv("QIV_BENCH_HOME", home, 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1920x1080x24 -nolisten tcp")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    if (std::getenv("DISPLAY") == nullptr) {
      execvp("xvfb-run", args.data());
      std::perror("editor_bench: xvfb-run");
      return 1;
    }
  }
  Gtk::Main kit(argc, argv);

  const qiv::Delta note = makeNote();
  const std::string json = qiv::documentToJson(note);
  const std::string text = qiv::deltaToPlainText(note);
  std::printf("note: %zu bytes of Delta JSON, %d lines\n", json.size(), kLines);

  std::unique_ptr<qiv::QuillEditorWrapper> editor;
  std::string readBack;
  const Measured ours = measure(
      [&](Gtk::TextView*& view) {
        qiv::QuillEditorWrapperConfig config;
        config.content = json;
        editor = std::make_unique<qiv::QuillEditorWrapper>(config);
        view = &editor->editor();
        return editor.release();
      });
  // Reading back measured apart, on a fresh editor, so the view above is
  // not kept alive.
  std::vector<double> readOurs, readPlain;
  {
    qiv::QuillEditorWrapperConfig config;
    config.content = json;
    qiv::QuillEditorWrapper wrapper(config);
    Gtk::TextView plain;
    plain.get_buffer()->set_text(text);
    for (int i = 0; i < 5; ++i) {
      auto start = Clock::now();
      readBack = wrapper.contentAsJson();
      readOurs.push_back(ms(Clock::now() - start));
      start = Clock::now();
      const std::string plainBack = plain.get_buffer()->get_text();
      readPlain.push_back(ms(Clock::now() - start));
    }
  }
  const Measured plain = measure(
      [&](Gtk::TextView*& view) {
        auto* scroller = new Gtk::ScrolledWindow();
        auto* textView = Gtk::manage(new Gtk::TextView());
        textView->set_wrap_mode(Gtk::WRAP_WORD_CHAR);
        textView->get_buffer()->set_text(text);
        scroller->add(*textView);
        view = textView;
        return scroller;
      });

  if (readBack != json) {
    std::fprintf(stderr, "editor_bench: the note read back differs from the note loaded\n");
    return 1;
  }
  std::printf("load to first frame: editor/plain view = %.2f (editor %.0f ms = %.2f of the 150 ms goal)\n",
              ours.loadMs / plain.loadMs, ours.loadMs, ours.loadMs / 150.0);
  std::printf("read back as Delta JSON: editor/plain text = %.2f (editor %.1f ms)\n",
              median(readOurs) / median(readPlain), median(readOurs));
  std::printf("key to next frame at the end: editor/plain view = %.2f (editor %.1f ms = %.2f of the 16 ms goal)\n",
              ours.keyMs / plain.keyMs, ours.keyMs, ours.keyMs / 16.0);
  return 0;
}

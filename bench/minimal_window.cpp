// The baseline of the start-up benchmark: the least a GTK 3 program does to
// put a window of qiv's size on screen, with one line of text so that it
// pays the font start-up as qiv does.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  gtk_container_add(GTK_CONTAINER(window), gtk_label_new("A minimal window"));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

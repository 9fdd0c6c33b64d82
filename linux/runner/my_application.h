// The launcher's GTK application: it keeps the command-line arguments for the
// application library, opens the one window with the engine view and
// registers the native plug-ins.
//
// Main loop only.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

G_DECLARE_FINAL_TYPE(MyApplication, my_application, MY, APPLICATION, GtkApplication)

// Sets the program name and creates the application "io.zelvar.qiv",
// non-unique: two launches never meet at this level. The caller owns the
// returned reference.
MyApplication* my_application_new(void);

G_END_DECLS

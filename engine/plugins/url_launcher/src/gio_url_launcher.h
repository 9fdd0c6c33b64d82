// The URL launcher plug-in over GIO's default handlers. Main loop only.
#pragma once

#include <gtk/gtk.h>

#include "qiv/engine/plugins/url_launcher.h"

namespace qiv::plugins {

class GioUrlLauncher final : public engine::UrlLauncher {
 public:
  // `view` (not owned) only names the display for start-up notification;
  // the default display when null.
  explicit GioUrlLauncher(GtkWidget* view);

  bool canLaunch(const std::string& url) override;
  void launch(std::string url, std::function<void(bool launched)> done) override;

 private:
  GdkDisplay* display_;  // lives for the process
};

}  // namespace qiv::plugins

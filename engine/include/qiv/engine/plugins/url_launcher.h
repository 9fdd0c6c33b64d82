// Opens URLs in the applications the desktop chose for them (web pages in
// the system browser).
//
// Main loop only.
#pragma once

#include <functional>
#include <string>

#include "qiv/engine/plugin_registry.h"

namespace qiv::engine {

class UrlLauncher : public Plugin {
 public:
  ~UrlLauncher() override;

  // True when `url` is an absolute URI whose scheme has a default handler.
  virtual bool canLaunch(const std::string& url) = 0;
  // Hands `url` to its default handler. `done` is called exactly once, later
  // on the main loop, with true when the handler was started; false for a
  // text that is no absolute URI, a scheme without handler, or a failed
  // start.
  virtual void launch(std::string url, std::function<void(bool launched)> done) = 0;
};

}  // namespace qiv::engine

#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace qiv::test {

// Collects the warnings of the "qiv" log domain while it lives (among them
// what spawn() reports of a task that ended by an exception).
class WarningCapture {
 public:
  WarningCapture()
      : handler_(g_log_set_handler("qiv", static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL |
                                                                       G_LOG_FLAG_RECURSION),
                                   &WarningCapture::onMessage, this)) {}
  ~WarningCapture() { g_log_remove_handler("qiv", handler_); }
  WarningCapture(const WarningCapture&) = delete;
  WarningCapture& operator=(const WarningCapture&) = delete;

  const std::vector<std::string>& messages() const { return messages_; }

 private:
  static void onMessage(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<WarningCapture*>(self)->messages_.push_back(message);
  }

  guint handler_;
  std::vector<std::string> messages_;
};

}  // namespace qiv::test

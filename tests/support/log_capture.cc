/*
 * Registers a static function as the platform's log sink with the object as its context, so each
 * line logged during the object's life is copied into lines_, which the query methods search in
 * order of arrival.
 */
#include "support/log_capture.h"

#include "platform/log.h"

LogCapture::LogCapture() { platform_log_set_sink(&LogCapture::sink, this); }
// Clears the sink instead of restoring an earlier one, so captures cannot be nested.
LogCapture::~LogCapture() { platform_log_set_sink(nullptr, nullptr); }

void LogCapture::sink(void* ctx, int prio, const char* tag, const char* message) {
  static_cast<LogCapture*>(ctx)->lines_.push_back({prio, tag ? tag : "", message ? message : ""});
}

bool LogCapture::has(const std::string& tag, const std::string& message, int prio) const {
  for (const auto& l : lines_)
    if (l.tag == tag && l.message == message && (prio < 0 || l.prio == prio)) return true;
  return false;
}

std::vector<std::string> LogCapture::messages(const std::string& tag) const {
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.tag == tag) out.push_back(l.message);
  return out;
}

std::string LogCapture::dump() const {
  std::string out;
  for (const auto& l : lines_) out += std::to_string(l.prio) + " " + l.tag + ": " + l.message + "\n";
  return out;
}

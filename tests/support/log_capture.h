// Captures the module's log lines for the lifetime of the object, so tests can assert the
// exact messages. One capture at a time.
#ifndef VOK_TESTS_SUPPORT_LOG_CAPTURE_H
#define VOK_TESTS_SUPPORT_LOG_CAPTURE_H

#include <string>
#include <vector>

struct LogLine {
  int prio;
  std::string tag;
  std::string message;
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<LogLine>& lines() const { return lines_; }
  void clear() { lines_.clear(); }
  // True when some line has exactly this tag and message (priority -1 matches any).
  bool has(const std::string& tag, const std::string& message, int prio = -1) const;
  // Messages of one tag, in order.
  std::vector<std::string> messages(const std::string& tag) const;
  std::string dump() const;

 private:
  static void sink(void* ctx, int prio, const char* tag, const char* message);
  std::vector<LogLine> lines_;
};

#endif  // VOK_TESTS_SUPPORT_LOG_CAPTURE_H

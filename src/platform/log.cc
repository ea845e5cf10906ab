// Log output: vok_log formats into a stack buffer (no allocation) and hands the message to the
// capture, the host's sink or the default output, after the level. On hosts other than
// Android we also provide __android_log_print, writing one line to standard error.
#include "platform/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

#ifdef __ANDROID__
constexpr int kDefaultLevel = VOK_LOG_DEBUG;  // the platform filters
#else
constexpr int kDefaultLevel = VOK_LOG_WARN;
#endif
constexpr int kLevelUnread = -1;

std::atomic<int> g_level{kLevelUnread};
LogSink g_capture = nullptr;
void* g_capture_ctx = nullptr;
vok_log_sink g_host_sink = nullptr;
void* g_host_sink_ctx = nullptr;
bool g_quiet = false;

int level() {
  int l = g_level.load(std::memory_order_relaxed);
  if (l != kLevelUnread) return l;
  const char* env = std::getenv("VOK_LOG");
  l = env != nullptr ? platform_log_level_from_text(env) : -1;
  if (l < 0) l = kDefaultLevel;
  // A level set meanwhile wins over the environment.
  int expected = kLevelUnread;
  g_level.compare_exchange_strong(expected, l, std::memory_order_relaxed);
  return g_level.load(std::memory_order_relaxed);
}

#ifndef __ANDROID__
char priority_letter(int prio) {
  static const char kLetters[] = "??VDIWEF";
  return prio >= 0 && prio < 8 ? kLetters[prio] : '?';
}
#endif

}  // namespace

int platform_log_level_from_text(const char* text) {
  if (text == nullptr) return -1;
  struct Name {
    const char* name;
    int level;
  };
  static const Name kNames[] = {{"debug", VOK_LOG_DEBUG}, {"info", VOK_LOG_INFO},   {"warn", VOK_LOG_WARN},
                                {"warning", VOK_LOG_WARN}, {"error", VOK_LOG_ERROR}, {"silent", VOK_LOG_SILENT},
                                {"none", VOK_LOG_SILENT}};
  for (const Name& n : kNames)
    if (strcasecmp(text, n.name) == 0) return n.level;
  if (text[0] >= '0' && text[0] <= '8' && text[1] == '\0') return text[0] - '0';
  return -1;
}

void platform_log_reset_level() { g_level.store(kLevelUnread, std::memory_order_relaxed); }

void vok_log_set_level(int min_priority) {
  if (min_priority < 0) min_priority = 0;
  if (min_priority > VOK_LOG_SILENT) min_priority = VOK_LOG_SILENT;
  g_level.store(min_priority, std::memory_order_relaxed);
}

int vok_log_get_level(void) { return level(); }

void vok_log_set_sink(vok_log_sink sink, void* ctx) {
  g_host_sink = sink;
  g_host_sink_ctx = ctx;
}

void platform_log_set_sink(LogSink sink, void* ctx) {
  g_capture = sink;
  g_capture_ctx = ctx;
}

void platform_log_set_quiet(bool quiet) { g_quiet = quiet; }
bool platform_log_quiet() { return g_quiet; }

void vok_vlog(int prio, const char* tag, const char* fmt, va_list ap) {
  if (g_capture == nullptr && prio < level()) return;
  char message[1024];
  vsnprintf(message, sizeof message, fmt, ap);
  if (g_capture != nullptr) {
    g_capture(g_capture_ctx, prio, tag, message);
  } else if (g_host_sink != nullptr) {
    g_host_sink(g_host_sink_ctx, prio, tag, message);
  } else if (!g_quiet) {
    __android_log_print(prio, tag, "%s", message);
  }
}

void vok_log(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vok_vlog(prio, tag, fmt, ap);
  va_end(ap);
}

#ifndef __ANDROID__
// Hidden like everything else: the product never exports it, it only stands in for liblog.
extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char message[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  // Messages carry their own newlines (some lead with one, some end with one); one line
  // per call is kept by trimming a single trailing newline and adding our own.
  size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof message ? n : sizeof message - 1);
  if (len > 0 && message[len - 1] == '\n') message[--len] = '\0';
  fprintf(stderr, "%c %s: %s\n", priority_letter(prio), tag ? tag : "", message);
  return n;
}
#endif

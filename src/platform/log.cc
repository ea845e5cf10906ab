// Log output: vok_log for the module's code, and on hosts other than Android our own
// __android_log_print, which formats into a stack buffer (no allocation) and writes one line.
#include "platform/log.h"

#include <cstdio>

void vok_vlog(int prio, const char* tag, const char* fmt, va_list ap) {
  char message[1024];
  vsnprintf(message, sizeof message, fmt, ap);
  __android_log_print(prio, tag, "%s", message);
}

void vok_log(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vok_vlog(prio, tag, fmt, ap);
  va_end(ap);
}

#ifndef __ANDROID__
namespace {
LogSink g_sink = nullptr;
void* g_sink_ctx = nullptr;
bool g_quiet = false;

char priority_letter(int prio) {
  static const char kLetters[] = "??VDIWEF";
  return prio >= 0 && prio < 8 ? kLetters[prio] : '?';
}
}  // namespace

void platform_log_set_sink(LogSink sink, void* ctx) {
  g_sink = sink;
  g_sink_ctx = ctx;
}

void platform_log_set_quiet(bool quiet) { g_quiet = quiet; }
bool platform_log_quiet() { return g_quiet; }

// Hidden like everything else: the product never exports it, it only stands in for liblog.
extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  char message[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  if (g_sink != nullptr) {
    g_sink(g_sink_ctx, prio, tag, message);
  } else if (!g_quiet) {
    // Messages carry their own newlines (some lead with one, some end with one); one line
    // per call is kept by trimming a single trailing newline and adding our own.
    size_t len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof message ? n : sizeof message - 1);
    if (len > 0 && message[len - 1] == '\n') message[--len] = '\0';
    fprintf(stderr, "%c %s: %s\n", priority_letter(prio), tag ? tag : "", message);
  }
  return n;
}
#endif

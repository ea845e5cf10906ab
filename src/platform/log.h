// Platform log. On Android the module logs through liblog's __android_log_print; elsewhere
// log.cc provides the same call, writing "PRIORITY TAG: message" lines to standard error,
// and tests may install a sink that captures every line instead.
#ifndef VOK_PLATFORM_LOG_H
#define VOK_PLATFORM_LOG_H

#include <cstdarg>

// Priorities used by the module (Android's numbering).
constexpr int kLogDebug = 3;
constexpr int kLogError = 6;

// Log tags, one per subsystem.
constexpr const char* kTagEntry = "vok_dorn_wrapper";
constexpr const char* kTagDispatch = "vok_wrapper";
constexpr const char* kTagQuill = "Quill";

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Formats and logs one message; the module's only way to the platform log.
void vok_log(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void vok_vlog(int prio, const char* tag, const char* fmt, va_list ap);

#ifndef __ANDROID__
// Host builds only. A sink receives each formatted message (without a trailing newline
// added); nullptr restores standard error. Not thread-safe: install it before logging starts.
using LogSink = void (*)(void* ctx, int prio, const char* tag, const char* message);
void platform_log_set_sink(LogSink sink, void* ctx);
// Suppresses the standard-error output (tests that expect many failures use it).
void platform_log_set_quiet(bool quiet);
bool platform_log_quiet();
#endif

#endif  // VOK_PLATFORM_LOG_H

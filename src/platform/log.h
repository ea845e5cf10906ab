// Platform log. Every message of the module goes through vok_log: on Android to liblog's
// __android_log_print, elsewhere to standard error ("PRIORITY TAG: message"), filtered by the
// level a host chose (vok/vok_log.h: VOK_LOG, vok_log_set_level) or replaced by a sink of the
// host's own. Tests and tools may install a capture that receives every message.
#ifndef VOK_PLATFORM_LOG_H
#define VOK_PLATFORM_LOG_H

#include <cstdarg>

#include "vok/vok_log.h"

// Priorities used by the module (Android's numbering).
constexpr int kLogDebug = VOK_LOG_DEBUG;
constexpr int kLogError = VOK_LOG_ERROR;

// Log tags, one per subsystem.
constexpr const char* kTagEntry = "vok_dorn_wrapper";
constexpr const char* kTagDispatch = "vok_wrapper";
constexpr const char* kTagQuill = "Quill";

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Formats and logs one message; the module's only way to the platform log.
void vok_log(int prio, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void vok_vlog(int prio, const char* tag, const char* fmt, va_list ap);

// The level a VOK_LOG value names ("debug", "info", "warn", "error", "silent", or a
// priority 0-8, any case), or -1 for anything else.
int platform_log_level_from_text(const char* text);
// Forgets the level set and VOK_LOG's, so that VOK_LOG is read again (tests).
void platform_log_reset_level();

// A capture receives each formatted message (without a trailing newline added) at every
// priority, whatever the level, and nothing else is written; nullptr removes it. Not
// thread-safe: install it before logging starts.
using LogSink = void (*)(void* ctx, int prio, const char* tag, const char* message);
void platform_log_set_sink(LogSink sink, void* ctx);
// Suppresses the default output (tests that expect many failures use it).
void platform_log_set_quiet(bool quiet);
bool platform_log_quiet();

#endif  // VOK_PLATFORM_LOG_H

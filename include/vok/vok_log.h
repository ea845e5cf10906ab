/* What the vok module logs, and where it goes.
 *
 * The module logs with Android's priorities: debug (3) for the entry and exit trace of every
 * call through the operation table, error (6) for every failure and internal check. Each line
 * carries a tag naming the part that wrote it: "vok_dorn_wrapper" (entry points),
 * "vok_wrapper" (dispatcher), "Quill" (runtime and engines).
 *
 * On Android every line goes to the platform log (__android_log_print) with its priority; the
 * platform decides what is kept. On other hosts the default output is standard error, one
 * line per message ("E Quill: ..."), and only warnings and errors are written.
 *
 * Without rebuilding, a host selects more, less, or a sink of its own:
 *  - the environment variable VOK_LOG, read once when the module first logs: "debug",
 *    "info", "warn", "error" or "silent" (or a priority 0-8);
 *  - vok_log_set_level, which overrides VOK_LOG;
 *  - vok_log_set_sink, which receives every message at or above the level instead of the
 *    default output.
 * These calls are not synchronised: make them before the module runs in several threads. */
#ifndef VOK_LOG_H
#define VOK_LOG_H

#include "vok/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Priorities (Android's numbering). A level lets through messages of that priority and above. */
#define VOK_LOG_DEBUG 3
#define VOK_LOG_INFO 4
#define VOK_LOG_WARN 5
#define VOK_LOG_ERROR 6
#define VOK_LOG_SILENT 8 /* as a level: nothing at all */

/* Receives one formatted message (it may begin or end with a newline of its own). */
typedef void (*vok_log_sink)(void* ctx, int priority, const char* tag, const char* message);

/* Messages below min_priority are dropped (VOK_LOG_DEBUG: everything, VOK_LOG_SILENT: nothing). */
VOK_API void vok_log_set_level(int min_priority);
/* The level in force: the one set, else VOK_LOG's, else the default (Android: debug; other
 * hosts: warn). */
VOK_API int vok_log_get_level(void);
/* Messages at or above the level go to sink instead of the default output; NULL restores it. */
VOK_API void vok_log_set_sink(vok_log_sink sink, void* ctx);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VOK_LOG_H */

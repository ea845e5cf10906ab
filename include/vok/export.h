// Export marker for the library's C interface. Everything else is compiled with hidden
// visibility; a name carries VOK_API only if it is on an export list (src/**/exports.txt).
#ifndef VOK_EXPORT_H
#define VOK_EXPORT_H

#ifdef __cplusplus
#define VOK_EXTERN_C extern "C"
#else
#define VOK_EXTERN_C
#endif

#define VOK_API VOK_EXTERN_C __attribute__((visibility("default")))
// Exported data objects (declare inside extern "C").
#define VOK_DATA __attribute__((visibility("default")))

#endif  // VOK_EXPORT_H

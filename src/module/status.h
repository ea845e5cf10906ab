// Statuses at the host boundary. The operation table's functions return uint32_t; the
// dispatcher's richer statuses (engines/status.h) only ever reach the host through the log.
#ifndef VOK_MODULE_STATUS_H
#define VOK_MODULE_STATUS_H

#include <cstdint>

enum class HostStatus : uint32_t {
  kSuccess = 0,
  kFailure = 1,
  kUnsupported = 4,
};

// The value an operation hands back to the host.
constexpr uint32_t host_code(HostStatus s) { return static_cast<uint32_t>(s); }

#endif  // VOK_MODULE_STATUS_H

// Statuses of the dispatcher and the engines. Exported functions keep returning int32_t; the
// enumerators convert to it, and every engine function may return any of them. What the host
// sees is folded into 0, 1 or 4 by the entry points (module/status.h).
#ifndef VOK_ENGINES_STATUS_H
#define VOK_ENGINES_STATUS_H

#include <cstdint>

enum EngineStatus : int32_t {
  kStatusOk = 0,            // success, or nothing to report for this input
  kStatusFailure = 1,       // failure: null record, unknown engine, unsupported id, allocation
  kStatusNoDecision = 2,    // no decision for this input (no output yet, or silent input)
  kStatusDetected = 3,      // a keyword was detected
  kStatusBadArgument = 4,   // bad size or argument
  kStatusSizeMismatch = 5,  // a size does not match what the record or model says
  kStatusBadModel = 6,      // unrecognised or malformed model
};

#endif  // VOK_ENGINES_STATUS_H

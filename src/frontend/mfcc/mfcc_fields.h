// The core's view of each stored state record (mfcc_core::MfccFields), as the revision
// adapters in mfcc.cc build it: for code that runs the core directly, such as the benchmark.
// Internal, not exported.
#ifndef VOK_FRONTEND_MFCC_MFCC_FIELDS_H
#define VOK_FRONTEND_MFCC_MFCC_FIELDS_H

#include "frontend/mfcc/mfcc.h"
#include "frontend/mfcc/mfcc_core.h"

mfcc_core::MfccFields mfcc_fields_of(MfccState* state);
mfcc_core::MfccFields mfcc_fields_of(MfccState_V1* state);

#endif  // VOK_FRONTEND_MFCC_MFCC_FIELDS_H

// libFuzzer target: the module end to end through its host interface. Each input is a control
// prefix and a model blob; see host_e2e_harness.h for the format and the checks. Seeds:
// fuzz/corpus/host_e2e (written by tests/module/host_e2e_regressions_test.cc); findings are
// kept in fuzz/regressions/host_e2e and replayed by that test.
#include <cstdlib>
#include <cstring>

#include "host_e2e_harness.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform_log_set_quiet(true);
  const char* skip = std::getenv("VOK_E2E_SKIP_LIFECYCLE");
  if (skip != nullptr && std::strcmp(skip, "1") == 0) host_e2e::lifecycle_checks = false;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return host_e2e_run(data, size); }

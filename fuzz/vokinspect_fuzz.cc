// Fuzz target for the model inspector: any bytes, as a model file, must give a report (text
// and JSON) without a crash, a sanitizer finding or an exception. Needs the tools built
// (the inspection library lives in tools/vokinspect):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -DVOK_BUILD_FUZZ=ON -DVOK_BUILD_TESTS=OFF
//   cmake --build build-fuzz --target vokinspect_fuzz
//   mkdir -p /tmp/vif && cp fuzz/corpus/vokinspect/* /tmp/vif/
//   build-fuzz/fuzz/vokinspect_fuzz -max_total_time=120 -max_len=16384 /tmp/vif
// Seeds: VOK_WRITE_FUZZ_SEEDS=$PWD/fuzz/corpus/vokinspect build/tools/vokinspect/tools_vokinspect_tests
#include <cstddef>
#include <cstdint>

#include "inspect.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vokinspect::Options opt;
  opt.max_scratch_bytes = 1u << 20;  // keeps the module's scratch allocation small
  opt.search_least_scratch = false;
  const auto doc = vokinspect::inspect_model(data, size, "fuzz", opt);
  const std::string text = vokinspect::render_text(doc);
  const std::string json = vokinspect::render_json(doc);
  return text.empty() || json.empty() ? -1 : 0;
}

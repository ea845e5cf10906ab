// vokinspect: shows what is inside a model file: the container header and generation, the
// engine record (keywords, anchors and what the levels mean), the network's tensors, layers
// and planning, and the model information, with the module's own verdict on the file.
//
//   vokinspect MODEL [--json]
//
// Exit status: the module's init status for the file (0 accepted, 5 size mismatch, 6
// malformed model, 1 other refusals), 1 when the verdict could not be asked for, 2 for a
// usage error or an unreadable file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "inspect.h"

namespace {

constexpr size_t kMaxModelBytes = size_t{1} << 30;

constexpr const char* kUsage = "usage: vokinspect MODEL [--json]";

int usage() {
  fprintf(stderr, "%s\n", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path;
  bool as_json = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--json") == 0) as_json = true;
    else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf("%s\n", kUsage);
      return 0;
    }
    else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      fprintf(stderr, "vokinspect: unknown option %s\n", argv[i]);
      return usage();
    } else if (path.empty()) path = argv[i];
    else return usage();
  }
  if (path.empty()) return usage();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "vokinspect: cannot open %s\n", path.c_str());
    return 2;
  }
  std::vector<uint8_t> bytes;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + in.gcount());
    if (bytes.size() > kMaxModelBytes) {
      fprintf(stderr, "vokinspect: %s is larger than 1 GiB; not a model for this module\n", path.c_str());
      return 2;
    }
  }
  if (in.bad()) {
    fprintf(stderr, "vokinspect: cannot read %s\n", path.c_str());
    return 2;
  }
  const nlohmann::ordered_json doc = vokinspect::inspect_model(bytes.data(), bytes.size(), path);
  const std::string out = as_json ? vokinspect::render_json(doc) : vokinspect::render_text(doc);
  fwrite(out.data(), 1, out.size(), stdout);
  const int st = vokinspect::verdict_status(doc);
  return st < 0 ? 1 : st;
}

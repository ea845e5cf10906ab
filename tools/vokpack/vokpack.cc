// vokpack: writes a VOK5 model from a readable description (JSON naming the tensors, the
// layers in order with their parameters, weights from .npy files, the keyword settings and
// the model information). The format is README.md beside this file.
//
//   vokpack DESCRIPTION.json -o MODEL.bin
//
// Exit status: 0 written, 1 the description is wrong (the message names the layer or tensor
// and the field), 2 usage error.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "pack.h"

namespace {

constexpr const char* kUsage = "usage: vokpack DESCRIPTION.json -o MODEL.bin";

int usage() {
  fprintf(stderr, "%s\n", kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string desc, out;
  for (int i = 1; i < argc; ++i) {
    if ((strcmp(argv[i], "-o") == 0 || strcmp(argv[i], "--output") == 0) && i + 1 < argc) out = argv[++i];
    else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      printf("%s\n", kUsage);
      return 0;
    }
    else if (argv[i][0] == '-') {
      fprintf(stderr, "vokpack: unknown option %s\n", argv[i]);
      return usage();
    } else if (desc.empty()) desc = argv[i];
    else return usage();
  }
  if (desc.empty() || out.empty()) return usage();
  vokpack::Packed p;
  try {
    p = vokpack::pack_file(desc);
  } catch (const vokpack::PackError& e) {
    fprintf(stderr, "vokpack: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "vokpack: %s: %s\n", desc.c_str(), e.what());
    return 1;
  }
  for (const std::string& w : p.warnings) fprintf(stderr, "vokpack: warning: %s\n", w.c_str());
  std::ofstream f(out, std::ios::binary);
  f.write(reinterpret_cast<const char*>(p.model.data()), static_cast<std::streamsize>(p.model.size()));
  f.close();
  if (!f) {
    fprintf(stderr, "vokpack: cannot write %s\n", out.c_str());
    return 1;
  }
  printf("vokpack: wrote %s (%zu bytes, scratch %u bytes)\n", out.c_str(), p.model.size(), p.scratch_bytes);
  return 0;
}

// fstpack: writes an FST block for the FstOP layer from a JSON description, or shows a block.
//
//   fstpack DESCRIPTION.json -o BLOCK.bin
//   fstpack --show BLOCK.bin [--json]
//
// Exit status: 0 written (or shown), 1 the description or the block is wrong, 2 usage error
// or an unreadable file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fstpack.h"

namespace {

int usage() {
  fprintf(stderr, "usage: fstpack DESCRIPTION.json -o BLOCK.bin | fstpack --show BLOCK.bin [--json]\n");
  return 2;
}

bool read_file(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  std::string in_path, out_path;
  bool show = false, as_json = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--show") == 0) show = true;
    else if (strcmp(argv[i], "--json") == 0) as_json = true;
    else if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) out_path = argv[++i];
    else if (argv[i][0] == '-') return usage();
    else if (in_path.empty()) in_path = argv[i];
    else return usage();
  }
  if (in_path.empty() || (!show && out_path.empty())) return usage();
  std::vector<uint8_t> bytes;
  if (!read_file(in_path, &bytes)) {
    fprintf(stderr, "fstpack: cannot read %s\n", in_path.c_str());
    return 2;
  }
  if (show) {
    const nlohmann::ordered_json doc = fstpack::describe_block(bytes.data(), bytes.size());
    const std::string text = as_json ? doc.dump(2) + "\n" : fstpack::render_block(doc, "");
    fwrite(text.data(), 1, text.size(), stdout);
    return doc.value("ok", false) ? 0 : 1;
  }
  const nlohmann::json j = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (j.is_discarded()) {
    fprintf(stderr, "fstpack: %s: not valid JSON\n", in_path.c_str());
    return 1;
  }
  vokb::FstBlockDesc d;
  std::string error;
  if (!fstpack::parse_description(j, &d, &error)) {
    fprintf(stderr, "fstpack: %s: %s\n", in_path.c_str(), error.c_str());
    return 1;
  }
  const std::vector<uint8_t> block = vokb::fst_block(d);
  if (block.empty()) {
    fprintf(stderr, "fstpack: %s: the block cannot be laid out (a coded symbol text holds the key byte?)\n",
            in_path.c_str());
    return 1;
  }
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  if (!out) {
    fprintf(stderr, "fstpack: cannot write %s\n", out_path.c_str());
    return 2;
  }
  return 0;
}

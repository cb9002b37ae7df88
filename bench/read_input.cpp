// The read stage of a bake alone: assembles the input bundle with our readers on `--jobs`
// threads and prints how many resources it holds, for scripts/bench.sh to set against the floor's
// reading.
//
//   read_input (--input ARCHIVE | --eor-portal P [--eor-cell C] [--eor-local L]) [--jobs N]
#include <fmt/format.h>

#include <iostream>
#include <string>

#include "wendlecrow/tools/packsplit/input.hpp"

using namespace wendlecrow;

int main(int argc, char** argv) {
  tools::PacksplitOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--input") options.input = argv[i + 1];
    if (flag == "--eor-portal") options.eor_portal = argv[i + 1];
    if (flag == "--eor-cell") options.eor_cell = argv[i + 1];
    if (flag == "--eor-local") options.eor_local = argv[i + 1];
    if (flag == "--jobs") options.jobs = std::stoul(argv[i + 1]);
  }
  const auto bundle = tools::read_input_bundle(options);
  if (!bundle) {
    std::cerr << bundle.error().debug() << "\n";
    return 1;
  }
  std::cout << fmt::format("read_input: {} resources\n", bundle->files.size());
  return 0;
}

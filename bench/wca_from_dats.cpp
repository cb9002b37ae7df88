// Writes the archive form of a DAT world, for the bake benchmark to bake both forms of the same
// resources:
//
//   wca_from_dats --eor-portal P [--eor-cell C] [--eor-local L] --output ARCHIVE
#include <fmt/format.h>

#include <iostream>

#include "wendlecrow/dat/archive_writer.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"

using namespace wendlecrow;

int main(int argc, char** argv) {
  tools::PacksplitOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--eor-portal") options.eor_portal = argv[i + 1];
    if (flag == "--eor-cell") options.eor_cell = argv[i + 1];
    if (flag == "--eor-local") options.eor_local = argv[i + 1];
    if (flag == "--output") options.output = argv[i + 1];
  }
  auto bundle = tools::read_input_bundle(options);
  if (!bundle) {
    std::cerr << bundle.error().debug() << "\n";
    return 1;
  }
  auto writer = dat::WcaStreamWriter::create(options.output);
  if (!writer) {
    std::cerr << writer.error().message() << "\n";
    return 1;
  }
  for (const auto& [key, bytes] : bundle->files) {
    if (auto added = writer->add(key.namespace_, key.file_id, key.file_id >> 24, bytes); !added) {
      std::cerr << added.error().message() << "\n";
      return 1;
    }
  }
  if (auto finished = writer->finish(); !finished) {
    std::cerr << finished.error().message() << "\n";
    return 1;
  }
  std::cout << fmt::format("wca_from_dats: {} resources\n", bundle->files.size());
  return 0;
}

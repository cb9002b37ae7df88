// The floor a bake cannot beat: read the bundle, hash every resource once with SHA-256 and write
// each distinct content to its prefixed shard path with one open, write and close. Nothing else.
//
//   bake_floor --eor-portal P [--eor-cell C] [--eor-local L] [--output DIR]
//
// Without --output it only assembles the bundle, which shows what holding it costs in memory.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bitset>
#include <cstring>
#include <iostream>
#include <unordered_set>

#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/tools/packsplit/input.hpp"
#include "wendlecrow/tools/packsplit/shards.hpp"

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
  if (options.output.empty()) {
    std::cout << fmt::format("bake_floor: read {} resources\n", bundle->files.size());
    return 0;
  }
  const std::string shards = (options.output / "shards").string();
  ::mkdir(options.output.c_str(), 0777);
  ::mkdir(shards.c_str(), 0777);
  std::bitset<256> prefixes;
  std::unordered_set<std::string> written;
  for (const auto& [key, bytes] : bundle->files) {
    const auto full = manifest::sha256(bytes);
    tools::ShardDigest digest;
    std::memcpy(digest.data(), full.data(), digest.size());
    const std::string h = tools::hex_encode_16(digest);
    if (!written.insert(h).second) continue;
    const std::string dir = shards + "/" + h.substr(0, 2);
    if (!prefixes.test(digest[0])) {
      ::mkdir(dir.c_str(), 0777);
      prefixes.set(digest[0]);
    }
    const std::string path = dir + "/" + h + ".bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::cerr << "write " << path << " failed\n";
      return 1;
    }
    ::close(fd);
  }
  std::cout << fmt::format("bake_floor: {} resources, {} distinct contents\n", bundle->files.size(),
                           written.size());
  return 0;
}

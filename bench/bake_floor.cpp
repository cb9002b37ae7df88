// The floor a bake cannot beat, built from none of our libraries: one read of each input file
// into memory, the least parsing that reaches each resource's bytes, SHA-256 of each resource,
// each distinct content written to its prefixed shard path with one open, write and close, and
// one symbolic link per resource from its namespace directory to its shard (the lookup path a
// bake must provide for every resource).
//
//   bake_floor (--input ARCHIVE | --eor-portal P [--eor-cell C] [--eor-local L]) [--output DIR]
//
// Without --output it stops once every resource's bytes are reached (the floor of reading).
// Inputs are trusted to be well formed (they come from the bench's own generator); a structure
// that points outside its file ends the program rather than being read.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bake_floor: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T load(View bytes, std::uint64_t at) {
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) fail("field outside the file");
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;  // the bench runs on little-endian machines, like the formats
}

View slice(View bytes, std::uint64_t at, std::uint64_t length) {
  if (at > bytes.size() || bytes.size() - at < length) fail("range outside the file");
  return bytes.subspan(at, length);
}

// The whole file with one read (more only if the kernel returns less), into memory asked of the
// kernel as huge pages and not value-initialised as a vector would be: a large buffer touched
// 4 KiB page by page costs a fault per page, which would make the floor slower than a bake that
// avoids it.
class WholeFile {
 public:
  explicit WholeFile(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) fail(std::string("open ") + path);
    size_ = static_cast<std::size_t>(info.st_size);
    void* memory = ::mmap(nullptr, std::max<std::size_t>(size_, 1), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) fail(std::string("memory for ") + path);
    ::madvise(memory, size_, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(memory);
    for (std::size_t got = 0; got < size_;) {
      const ssize_t n = ::read(fd, data_ + got, size_ - got);
      if (n <= 0) fail(std::string("read ") + path);
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;
  ~WholeFile() { ::munmap(data_, std::max<std::size_t>(size_, 1)); }

  View bytes() const { return {data_, size_}; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// What happens to each resource: nothing more (reading only), or hashing and writing.
class Sink {
 public:
  explicit Sink(std::string output) : output_(std::move(output)) {
    if (output_.empty()) return;
    ::mkdir(output_.c_str(), 0777);
    output_ += "/shards";
    ::mkdir(output_.c_str(), 0777);
  }

  // A resource's bytes, and its namespace (as its directory name) and file id.
  void add(View bytes, const std::string& slug, std::uint32_t file_id) {
    ++resources_;
    if (output_.empty()) return;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
      fail("sha256");
    }
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) std::snprintf(&hex[2 * i], 3, "%02x", digest[i]);
    link(slug, file_id, "../" + hex.substr(0, 2) + "/" + hex + ".bin");
    if (!written_.insert(hex).second) return;
    const std::string dir = output_ + "/" + hex.substr(0, 2);
    if (!prefixes_.test(digest[0])) {
      ::mkdir(dir.c_str(), 0777);
      prefixes_.set(digest[0]);
    }
    write_file(dir + "/" + hex + ".bin", bytes);
  }

  std::size_t resources() const { return resources_; }
  std::size_t distinct() const { return written_.size(); }

 private:
  void link(const std::string& slug, std::uint32_t file_id, const std::string& target) {
    const std::string dir = output_ + "/" + slug;
    if (link_dirs_.insert(slug).second) ::mkdir(dir.c_str(), 0777);
    char name[16];
    std::snprintf(name, sizeof name, "0x%08X.bin", file_id);
    const std::string path = dir + "/" + name;
    if (::symlink(target.c_str(), path.c_str()) == 0) return;
    // A key met twice (an archive may list one twice): the last one wins, as in a bake.
    if (errno != EEXIST || ::unlink(path.c_str()) != 0 ||
        ::symlink(target.c_str(), path.c_str()) != 0) {
      fail("symlink " + path);
    }
  }

  static void write_file(const std::string& path, View bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      fail("write " + path);
    }
    ::close(fd);
  }

  std::string output_;
  std::bitset<256> prefixes_;
  std::unordered_set<std::string> written_;
  std::unordered_set<std::string> link_dirs_;
  std::size_t resources_ = 0;
};

// Archive: a 24-byte header (entry_count at 8, index_offset at 12), 60-byte index records with
// the namespace (32 bytes, zero-padded) at 0, file_id at 32, offset (u64) at 40, size at 48,
// comp_size at 52 and flags at 56 (1: zstd, 4: not listed).
void read_archive(View file, Sink& sink) {
  const auto count = load<std::uint32_t>(file, 8);
  const auto index = load<std::uint64_t>(file, 12);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  Bytes decompressed;
  for (std::uint64_t i = 0; i < count; ++i) {
    const View entry = slice(file, index + 60 * i, 60);
    const auto flags = entry[56];
    if ((flags & 4) != 0) continue;
    std::string slug(reinterpret_cast<const char*>(entry.data()), 32);
    slug.resize(slug.find('\0') == std::string::npos ? 32 : slug.find('\0'));
    std::replace(slug.begin(), slug.end(), '/', '-');
    const auto file_id = load<std::uint32_t>(entry, 32);
    const View stored = slice(file, load<std::uint64_t>(entry, 40), load<std::uint32_t>(entry, 52));
    if ((flags & 1) == 0) {
      sink.add(stored, slug, file_id);
      continue;
    }
    decompressed.resize(load<std::uint32_t>(entry, 48));
    const std::size_t n = ZSTD_decompressDCtx(context, decompressed.data(), decompressed.size(),
                                              stored.data(), stored.size());
    if (ZSTD_isError(n) || n != decompressed.size()) fail("zstd");
    sink.add(decompressed, slug, file_id);
  }
  ZSTD_freeDCtx(context);
}

// DAT container: block_size at 0x144 and root_offset at 0x160; every object is a chain of blocks
// (a u32 link, then payload), the last block (link 0) holding the rest contiguously.
struct Container {
  View file;
  std::uint32_t block_size;

  void assemble(std::uint32_t block, std::uint32_t size, Bytes& out) const {
    out.resize(size);
    std::size_t at = 0;
    for (std::size_t blocks = 0; at < size; ++blocks) {
      if (blocks > file.size() / block_size) fail("chain longer than the file");
      const auto link = load<std::uint32_t>(file, block);
      const std::size_t take =
          link == 0 ? size - at : std::min<std::size_t>(block_size - 4, size - at);
      std::memcpy(out.data() + at, slice(file, std::uint64_t{block} + 4, take).data(), take);
      at += take;
      block = link;
    }
  }
};

// LRS: a u32 length, then flag bytes announcing eight tokens each (most significant bit first):
// 0 a literal byte, 1 a back-reference b0 b1 (distance b0 + 256 * (b1 >> 4), count
// (b1 & 15) + 2).
void decompress_lrs(View in, Bytes& out) {
  out.clear();
  if (in.size() < 4) {
    out.assign(in.begin(), in.end());
    return;
  }
  const auto length = load<std::uint32_t>(in, 0);
  out.reserve(length);
  std::size_t i = 4;
  while (i < in.size() && out.size() < length) {
    const std::uint8_t flags = in[i++];
    for (unsigned mask = 0x80; mask != 0 && i < in.size() && out.size() < length; mask >>= 1) {
      if ((flags & mask) == 0) {
        out.push_back(in[i++]);
        continue;
      }
      if (i + 1 >= in.size()) return;
      const std::size_t distance = in[i] + 256u * (in[i + 1] >> 4);
      const std::size_t count = (in[i + 1] & 15u) + 2;
      i += 2;
      if (distance == 0 || out.empty()) return;
      for (std::size_t k = 0; k < count && out.size() < length; ++k) {
        out.push_back(out[out.size() >= distance ? out.size() - distance : 0]);
      }
    }
  }
}

// The directory: 1716-byte nodes of 62 branch offsets, a count k at 248 and k 24-byte records
// (flags, id, offset, size, ...) from 252; an inner node (branch 0 set) has branches 0 to k.
void read_container(View file, const std::string& slug, Sink& sink) {
  const Container container{file, load<std::uint32_t>(file, 0x144)};
  if (container.block_size < 5) fail("block size");
  std::vector<std::uint32_t> pending;
  if (const auto root = load<std::uint32_t>(file, 0x160); root != 0) pending.push_back(root);
  Bytes node, stored, decompressed;
  for (std::size_t nodes = 0; !pending.empty(); ++nodes) {
    if (nodes > file.size() / 1716) fail("directory larger than the file");
    container.assemble(pending.back(), 1716, node);
    pending.pop_back();
    const auto count = std::min<std::uint32_t>(load<std::uint32_t>(node, 248), 61);
    for (std::uint32_t e = 0; e < count; ++e) {
      const View record = slice(node, 252 + 24 * e, 24);
      container.assemble(load<std::uint32_t>(record, 8), load<std::uint32_t>(record, 12), stored);
      const auto file_id = load<std::uint32_t>(record, 4);
      if ((load<std::uint32_t>(record, 0) & 1) == 0) {
        sink.add(stored, slug, file_id);
        continue;
      }
      decompress_lrs(stored, decompressed);
      sink.add(decompressed, slug, file_id);
    }
    if (load<std::uint32_t>(node, 0) == 0) continue;
    for (std::uint32_t b = 0; b <= count; ++b) {
      if (const auto branch = load<std::uint32_t>(node, 4 * b); branch != 0)
        pending.push_back(branch);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  std::vector<const char*> archives;
  std::vector<std::pair<const char*, std::string>> containers;  // path, namespace directory
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--input") archives.push_back(argv[i + 1]);
    if (flag == "--eor-portal" || flag == "--eor-cell" || flag == "--eor-local") {
      containers.emplace_back(argv[i + 1], "eor-" + flag.substr(6));
    }
    if (flag == "--output") output = argv[i + 1];
  }
  if (archives.empty() && containers.empty()) fail("no input (--input or --eor-portal)");
  Sink sink(output);
  for (const char* path : archives) read_archive(WholeFile(path).bytes(), sink);
  for (const auto& [path, slug] : containers) {
    read_container(WholeFile(path).bytes(), slug, sink);
  }
  std::printf("bake_floor: %zu resources, %zu distinct contents\n", sink.resources(),
              sink.distinct());
  return 0;
}

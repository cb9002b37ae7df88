// Where a baked output tree is read from: its directory, or the http:// or https:// base URL of a
// static host that serves it. Every reader of baked trees goes through this one interface (the
// bytes at a relative path), so it works the same on disk and over HTTP.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendlecrow/common/expected.hpp"

namespace wendlecrow::manifest {

// Files with no promised size (manifest.json, catalogs) are cut off beyond this many bytes.
inline constexpr std::uint64_t UNPROMISED_BODY_CAP = 256ull << 20;

// A part of a file: `length` bytes (at least 1) from `offset`.
struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// One file to read: its path relative to the tree's root ('/'-separated) and the most bytes it
// may have; a longer file is cut off and reported, never read whole. With a range, just those
// bytes are read (max_bytes does not apply): a file that ends before the range does is an error.
struct FetchRequest {
  FetchRequest(std::string file, std::uint64_t bound = UNPROMISED_BODY_CAP)
      : path(std::move(file)), max_bytes(bound) {}
  FetchRequest(std::string file, ByteRange part) : path(std::move(file)), range(part) {}

  std::string path;
  std::uint64_t max_bytes = UNPROMISED_BODY_CAP;
  std::optional<ByteRange> range;
};

struct FetchError {
  bool missing = false;  // no such file (on disk) or HTTP status 404
  std::string message;   // what failed, naming the file or the URL
};

using FetchResult = expected<std::vector<std::uint8_t>, FetchError>;
using FetchDone = std::function<void(std::size_t index, FetchResult result)>;

class TreeSource {
 public:
  virtual ~TreeSource() = default;

  // Reads every requested file; `done` runs once per request, on the calling thread, in any
  // order (index into `requests`). Several transfers may be under way at once.
  virtual void fetch_all(std::span<const FetchRequest> requests, const FetchDone& done) = 0;
  // The text of the symbolic link at `path`, where the source can see links (a directory);
  // nullopt where it cannot (a web host serves what a link points at), the default.
  virtual std::optional<expected<std::string, FetchError>> link_text(const std::string& path);
  // The names in directory `path`, where the source can list directories; nullopt (the
  // default) otherwise.
  virtual std::optional<std::vector<std::string>> list_dir(const std::string& path);
  // The directory or the base URL, as given.
  virtual const std::string& location() const = 0;

  // One file.
  FetchResult fetch(const FetchRequest& request);
};

// Whether `source` names a web host rather than a directory.
bool is_url(std::string_view source);

// A tree in a directory. (Web hosts are read by the network library, wendlecrow-net.) Only
// regular files, or symbolic links to them, are read, and nothing waits on what a path holds: a
// directory fails with "a directory, not a file", a FIFO with "a named pipe (FIFO), not a regular
// file", a device with "a character device, ..." or "a block device, ...".
std::unique_ptr<TreeSource> open_directory_source(const std::string& directory);

}  // namespace wendlecrow::manifest

// Test support: a fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wendlecrow::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Whole-file helpers for fixtures; they abort the test program on failure.
void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void write_file(const std::filesystem::path& path, const std::string& text);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);
std::string read_text(const std::filesystem::path& path);
// Flips bits of the byte at `offset` (xor 0x5A), in place: the smallest corruption of a file.
void flip_byte(const std::filesystem::path& path, std::uint64_t offset);

// The bytes of `text`.
std::vector<std::uint8_t> bytes_of(std::string_view text);

}  // namespace wendlecrow::testing

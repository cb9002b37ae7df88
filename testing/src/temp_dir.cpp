/*
 * Gives tests a scratch directory that lasts as long as its object, and helpers that handle files
 * whole. The text and byte-flipping helpers go through the byte-level ones, so a failed open
 * throws from them too.
 */
#include "wendlecrow/testing/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace wendlecrow::testing {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "wendlecrow-test-XXXXXX").string();
  // mkdtemp overwrites the trailing X characters in place, so the buffer must be writable and
  // holds the real name only after success.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open also lands here, since it leaves the stream in a failed state.
  if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string read_text(const std::filesystem::path& path) {
  const auto bytes = read_file(path);
  return {bytes.begin(), bytes.end()};
}

void flip_byte(const std::filesystem::path& path, std::uint64_t offset) {
  auto bytes = read_file(path);
  // An offset at or past the end throws before the file is rewritten. XOR with a nonzero mask
  // always changes the byte, and a second call restores it: 0x00 becomes 0x5A, then 0x00.
  bytes.at(offset) ^= 0x5A;
  write_file(path, bytes);
}

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace wendlecrow::testing

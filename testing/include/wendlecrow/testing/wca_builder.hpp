// Test support: WCA archives built in memory, valid or deliberately broken.
//
// `WcaBuilder` takes a list of entries and lays them out as the stream writer would (data in
// add order, namespace table and index sorted). Its result, a `WcaImage`, keeps every part of
// the file as plain values, so a test can override any header field, namespace record or index
// field, or the raw bytes around them, before serialising it:
//
//   WcaImage image = WcaBuilder().add("eor/portal", 0x10, bytes).image();
//   image.header.version = 1;
//   write_file(path, image.bytes());
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "wendlecrow/dat/archive.hpp"

namespace wendlecrow::testing {

struct WcaBuilderEntry {
  std::string label;  // copied into the 32-byte field unchecked (at most 32 bytes)
  std::uint32_t file_id = 0;
  std::vector<std::uint8_t> bytes;
  bool compress = false;  // store one zstd frame (level 3) whatever its length
  bool excluded = false;  // set the excluded-from-listings flag
  std::uint32_t type_id = 0;
};

// Every part of an archive file, serialised in file order by `bytes()`.
struct WcaImage {
  dat::WcaHeader header;                                // written as it stands
  std::vector<std::uint8_t> data;                       // the data region, after the header
  std::uint32_t namespace_count = 0;                    // the metadata block's count field
  std::vector<dat::WcaNamespaceIndexEntry> namespaces;  // the metadata block's records
  std::vector<std::uint8_t> metadata_tail;              // raw bytes ending the metadata block
  std::vector<dat::WcaEntry> index;                     // the index records
  std::vector<std::uint8_t> trailer;                    // raw bytes after the index

  std::uint64_t metadata_offset() const { return dat::WcaHeader::SIZE + data.size(); }
  std::uint32_t metadata_block_size() const;
  std::uint64_t index_offset() const { return metadata_offset() + metadata_block_size(); }
  // Sets the header to describe the parts as they are now (magic, version 2, counts, offsets).
  void fit_header();
  std::vector<std::uint8_t> bytes() const;
  void write(const std::filesystem::path& path) const;
};

class WcaBuilder {
 public:
  WcaBuilder& add(WcaBuilderEntry entry);
  WcaBuilder& add(std::string label, std::uint32_t file_id, std::vector<std::uint8_t> bytes,
                  bool compress = false, bool excluded = false);

  // The valid archive of the entries added so far. Entries are assumed to have distinct keys.
  WcaImage image() const;
  std::vector<std::uint8_t> bytes() const { return image().bytes(); }
  void write(const std::filesystem::path& path) const { image().write(path); }

 private:
  std::vector<WcaBuilderEntry> entries_;
};

// The namespace field of a label, unchecked (zero-padded; at most 32 bytes).
dat::ResourceNamespace::Bytes namespace_bytes(std::string_view label);
// One zstd frame of `bytes` at level 3; with `declare_size` false the frame header leaves the
// content size out, as streaming compressors do.
std::vector<std::uint8_t> zstd_frame(std::span<const std::uint8_t> bytes, bool declare_size = true);
// `length` pseudo-random bytes from `seed`: payloads that zstd cannot shorten.
std::vector<std::uint8_t> noise_bytes(std::size_t length, std::uint32_t seed);

}  // namespace wendlecrow::testing

// Test support: in-memory WCA archives (see wca_builder.hpp).
#include "wendlecrow/testing/wca_builder.hpp"

#include <zstd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <random>
#include <stdexcept>

#include "wendlecrow/common/byte_order.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::testing {

using dat::WcaEntry;
using dat::WcaHeader;
using dat::WcaNamespaceIndexEntry;

// Labels shorter than the fixed array are padded with zero bytes. A longer one would overrun the
// array, which the assertion catches in builds that keep assertions.
dat::ResourceNamespace::Bytes namespace_bytes(std::string_view label) {
  assert(label.size() <= dat::ResourceNamespace::MAX_LEN);
  dat::ResourceNamespace::Bytes bytes{};
  std::memcpy(bytes.data(), label.data(), label.size());
  return bytes;
}

// declare_size decides whether the frame header records the uncompressed length; without it a
// reader must learn the length elsewhere or decompress as a stream. The buffer starts at zstd's
// worst-case size and is cut to what was written. The context is freed before the error check so
// that a throw does not leak it.
std::vector<std::uint8_t> zstd_frame(std::span<const std::uint8_t> bytes, bool declare_size) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, declare_size ? 1 : 0);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(bytes.size()));
  const std::size_t written =
      ZSTD_compress2(context, frame.data(), frame.size(), bytes.data(), bytes.size());
  ZSTD_freeCCtx(context);
  if (ZSTD_isError(written)) throw std::runtime_error(ZSTD_getErrorName(written));
  frame.resize(written);
  return frame;
}

// The standard fixes the output of mt19937, so a seed gives the same bytes everywhere. Such noise
// hardly compresses.
std::vector<std::uint8_t> noise_bytes(std::size_t length, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::vector<std::uint8_t> bytes(length);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator() >> 24);
  return bytes;
}

// The 4 bytes are the namespace count that bytes() writes first. The size follows the records
// present, not namespace_count, so changing that field alone leaves it as it was.
std::uint32_t WcaImage::metadata_block_size() const {
  return static_cast<std::uint32_t>(4 + namespaces.size() * WcaNamespaceIndexEntry::SIZE +
                                    metadata_tail.size());
}

// Call this after the index, data and namespaces are final, because it derives counts and offsets
// from them.
void WcaImage::fit_header() {
  header = WcaHeader::current(static_cast<std::uint32_t>(index.size()), index_offset(),
                              metadata_block_size());
}

// Writes the parts in file order with the header and count exactly as stored, without refitting
// them. A test can therefore alter one field and get an inconsistent archive.
std::vector<std::uint8_t> WcaImage::bytes() const {
  std::vector<std::uint8_t> out;
  header.append_to(out);
  common::append_bytes(out, data);
  common::append_le(out, namespace_count);
  for (const auto& record : namespaces) record.append_to(out);
  common::append_bytes(out, metadata_tail);
  for (const auto& record : index) record.append_to(out);
  common::append_bytes(out, trailer);
  return out;
}

void WcaImage::write(const std::filesystem::path& path) const { write_file(path, bytes()); }

WcaBuilder& WcaBuilder::add(WcaBuilderEntry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

WcaBuilder& WcaBuilder::add(std::string label, std::uint32_t file_id,
                            std::vector<std::uint8_t> bytes, bool compress, bool excluded) {
  return add(WcaBuilderEntry{std::move(label), file_id, std::move(bytes), compress, excluded});
}

WcaImage WcaBuilder::image() const {
  WcaImage image;
  for (const auto& entry : entries_) {
    const auto stored = entry.compress ? zstd_frame(entry.bytes) : entry.bytes;
    std::uint8_t flags = 0;
    if (entry.compress) flags |= dat::WCA_FLAG_COMPRESSED;
    if (entry.excluded) flags |= dat::WCA_FLAG_EXCLUDED_FROM_LISTINGS;
    // The offset is read before the payload is appended, so it is the end of the data so far,
    // where this payload will begin. If the first payload takes 100 bytes, the second starts 100
    // bytes after it.
    image.index.push_back(WcaEntry{namespace_bytes(entry.label), entry.file_id, entry.type_id,
                                   image.metadata_offset(),
                                   static_cast<std::uint32_t>(entry.bytes.size()),
                                   static_cast<std::uint32_t>(stored.size()), flags, 0, 0});
    common::append_bytes(image.data, stored);
  }
  // Only the index is sorted; payloads stay in the order they were added, and entries that compare
  // equal keep that order too. The namespace spans describe ranges of the index, so they are
  // computed after the sort.
  std::stable_sort(image.index.begin(), image.index.end(), dat::wca_index_less);
  image.namespaces = dat::wca_namespace_spans(image.index);
  image.namespace_count = static_cast<std::uint32_t>(image.namespaces.size());
  image.fit_header();
  return image;
}

}  // namespace wendlecrow::testing

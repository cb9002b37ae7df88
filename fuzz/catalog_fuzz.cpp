// read_catalog over arbitrary bytes. A catalog it accepts is encoded again by the writer: the
// result must read back to the same catalog, and must be the input itself when the input was
// canonical. Minimal LEB128 values are the only freedom the format leaves, and they are the
// shortest, so an input is canonical exactly when its re-encoding is as long as it is.
//
// Almost every mutation breaks the CRC, which is checked before the entries, so each input is
// also read a second time with its trailer sealed anew: that is what lets the entries be fuzzed.
#include <algorithm>
#include <cstdint>

#include "catalog_file.hpp"
#include "fuzz_support.hpp"
#include "wendlecrow/manifest/catalog.hpp"

namespace {

using namespace wendlecrow;

void check_read_back(std::span<const std::uint8_t> bytes) {
  const auto decoded = manifest::read_catalog(bytes);
  if (!decoded) return;
  fuzz::check(decoded->version == manifest::CATALOG_VERSION, "only version 1 is accepted");
  const auto catalog = manifest::NamespaceCatalog::new_("fuzz", decoded->flags, decoded->entries);
  fuzz::check(catalog.entries == decoded->entries, "entries are stored in ascending order");
  const fuzz::Bytes encoded = fuzz::catalog_file_bytes(catalog);
  const auto again = manifest::read_catalog(encoded);
  fuzz::check(again && *again == *decoded, "re-encoding reads back");
  fuzz::check(encoded.size() <= bytes.size(), "re-encoding is never longer");
  if (encoded.size() == bytes.size()) {
    fuzz::check(std::equal(encoded.begin(), encoded.end(), bytes.begin()),
                "canonical input re-encodes to itself");
  }
}

// The input with its last 8 bytes replaced by the CRC of the rest and the trailer magic.
fuzz::Bytes sealed(std::span<const std::uint8_t> bytes) {
  fuzz::Bytes out(bytes.begin(), bytes.end() - manifest::CATALOG_TRAILER_SIZE);
  fuzz::seal_catalog(out);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::input_bytes(data, size);
  check_read_back(bytes);
  if (size >= manifest::CATALOG_HEADER_SIZE + manifest::CATALOG_TRAILER_SIZE) {
    check_read_back(sealed(bytes));
  }
  return 0;
}

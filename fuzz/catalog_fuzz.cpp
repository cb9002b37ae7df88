// read_catalog over arbitrary bytes. A catalog it accepts is encoded again by the writer: the
// result must read back to the same catalog, and must be the input itself when the input was
// canonical. Minimal LEB128 values are the only freedom the format leaves, and they are the
// shortest, so an input is canonical exactly when its re-encoding is as long as it is.
#include <algorithm>
#include <cstdint>

#include "catalog_file.hpp"
#include "fuzz_support.hpp"
#include "wendlecrow/manifest/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendlecrow;
  const auto bytes = fuzz::input_bytes(data, size);
  const auto decoded = manifest::read_catalog(bytes);
  if (!decoded) return 0;
  fuzz::check(decoded->version == manifest::CATALOG_VERSION, "only version 1 is accepted");
  const auto catalog = manifest::NamespaceCatalog::new_("fuzz", decoded->flags, decoded->entries);
  fuzz::check(catalog.entries == decoded->entries, "entries are stored in ascending order");
  const fuzz::Bytes encoded = fuzz::catalog_file_bytes(catalog);
  const auto again = manifest::read_catalog(encoded);
  fuzz::check(again && *again == *decoded, "re-encoding reads back");
  fuzz::check(encoded.size() <= size, "re-encoding is never longer");
  if (encoded.size() == size) {
    fuzz::check(std::equal(encoded.begin(), encoded.end(), bytes.begin()),
                "canonical input re-encodes to itself");
  }
  return 0;
}

// DatDatabase over an arbitrary file: open it, then fetch every file its directory lists. A
// stored (not compressed) file that can be read has exactly its recorded size.
#include <cstdint>

#include "fuzz_support.hpp"
#include "wendlecrow/dat/dat_database.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendlecrow;
  const auto database = dat::DatDatabase::new_(fuzz::scratch_file(fuzz::input_bytes(data, size)));
  if (!database) return 0;
  for (const auto& [id, entry] : database->files()) {
    const auto bytes = database->get_file(id);
    if (bytes && !entry.compressed()) {
      fuzz::check(bytes->size() == entry.size, "a stored file has its recorded size");
    }
  }
  return 0;
}

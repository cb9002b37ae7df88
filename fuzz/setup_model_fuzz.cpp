// SetupModel::unpack over arbitrary bytes. Whatever decodes must survive a re-encoding by the
// test builder: a field read at the wrong width or offset shows up as a difference.
#include <cstdint>

#include "fuzz_support.hpp"
#include "wendlecrow/dat/file_type/setup_model.hpp"
#include "wendlecrow/testing/resource_builders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendlecrow;
  fuzz::check_reencoding(fuzz::input_bytes(data, size), dat::SetupModel::unpack,
                         testing::setup_model_bytes, "SetupModel re-encoding");
  return 0;
}

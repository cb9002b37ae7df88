// The decoders of the surface chain over arbitrary bytes: the first input byte picks Surface,
// SurfaceTexture or Texture, the rest is the resource. Whatever decodes must survive a
// re-encoding.
#include <cstdint>

#include "fuzz_support.hpp"
#include "wendlecrow/dat/file_type/surface.hpp"
#include "wendlecrow/dat/file_type/surface_texture.hpp"
#include "wendlecrow/dat/file_type/texture.hpp"
#include "wendlecrow/testing/resource_builders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wendlecrow;
  if (size == 0) return 0;
  const auto resource = fuzz::input_bytes(data, size).subspan(1);
  switch (data[0] % 3) {
    case 0:
      fuzz::check_reencoding(resource, dat::Surface::unpack, testing::surface_bytes,
                             "Surface re-encoding");
      break;
    case 1:
      fuzz::check_reencoding(resource, dat::SurfaceTexture::unpack, testing::surface_texture_bytes,
                             "SurfaceTexture re-encoding");
      break;
    default:
      fuzz::check_reencoding(resource, dat::Texture::unpack, testing::texture_bytes,
                             "Texture re-encoding");
      break;
  }
  return 0;
}

/*
 * Generates three DAT containers, portal, cell and local, filled with linked resources of
 * plausible sizes. generate_world turns the requested resource and byte totals into a grid size,
 * item counts and an average size, then fills one container after another and finishes them. A
 * single Rng is passed through all the steps, so adding, dropping or moving one draw changes
 * everything generated after it. References mostly name ids that are really written, with a few
 * deliberate exceptions: missing models, a deep chain of setups and one damaged record.
 */
#include "world.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "wendlecrow/testing/dat_writer.hpp"
#include "wendlecrow/testing/resource_builders.hpp"

namespace wendlecrow::sample_world {
namespace {

using testing::Bytes;

// Resource kinds by the top byte of their ids, as the client numbers them.
constexpr std::uint32_t kGfxObj = 0x01000000, kSetup = 0x02000000, kPalette = 0x04000000,
                        kSurfaceTexture = 0x05000000, kTexture = 0x06000000, kSurface = 0x08000000,
                        kSound = 0x0A000000, kMisc = 0x0E000000, kString = 0x21000000;
// The high byte is the x coordinate and the low byte the y coordinate of the landblock: 0xA9 is
// 169 and 0xB4 is 180.
constexpr std::uint32_t kSpawn = 0xA9B4;

// These counts do not depend on the options. They also bound the indices that pick() draws, so a
// count and the loop that writes that kind must stay in step.
constexpr std::uint32_t kPalettes = 16, kTextures = 64, kSurfaceTextures = 64, kSurfaces = 96,
                        kGfxObjs = 200, kSetups = 120, kDeepChain = 8;
// Portal resources a client loads first; the last of the boot pack's fixed ids is left out so
// that the boot selection meets a key the bundle does not hold.
constexpr std::uint32_t kFixedPortal[] = {0x0E000002, 0x0E000007, 0x0E000004, 0x0E00000E,
                                          0x0E000018};

// splitmix64: small, fast and the same everywhere, so a seed always gives the same world.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Returns 0 to n - 1. For n = 0 it returns 0 without drawing, so the state does not advance.
  std::uint32_t below(std::uint64_t n) {
    return n == 0 ? 0 : static_cast<std::uint32_t>(next() % n);
  }
  // 0 is never true and 100 always is.
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// Bytes that compress like real assets: runs, repeats of recent chunks, and noise.
Bytes asset_bytes(Rng& rng, std::size_t size) {
  Bytes out(size);
  std::size_t i = 0;
  while (i < size) {
    // Chunks are 16 to 63 bytes long, with the last one cut to fit. The mode is drawn even for the
    // first 64 bytes, which are noise whatever it says, so that later repeats have material to
    // copy.
    const std::size_t chunk = std::min<std::size_t>(size - i, 16 + rng.below(48));
    const unsigned mode = rng.below(10);
    if (mode < 3 || i < 64) {  // noise
      for (std::size_t k = 0; k < chunk; k += 8) {
        const std::uint64_t word = rng.next();
        // Noise comes in words of 8 bytes, and the last copy is shortened: a chunk of 20 takes 8,
        // 8 and 4.
        std::memcpy(out.data() + i + k, &word, std::min<std::size_t>(8, chunk - k));
      }
    } else if (mode < 5) {  // a run of one value
      std::memset(out.data() + i, static_cast<int>(rng.below(256)), chunk);
    } else {  // a repeat of something recent
      // The distance is at least 1 and at most i, so the source never lies before the buffer.
      const std::size_t back = 1 + rng.below(std::min<std::size_t>(i, 2048));
      // The copy must go forward byte by byte, because source and target may overlap. With a
      // distance of 3 and a chunk of 20, the last three bytes repeat as a pattern.
      for (std::size_t k = 0; k < chunk; ++k) out[i + k] = out[i + k - back];
    }
    i += chunk;
  }
  return out;
}

// Spreads sizes evenly from a quarter to seven quarters of the average, which keeps the mean near
// it: an average of 100 gives 25 plus 0 to 150, so 25 to 175.
std::size_t around(Rng& rng, std::uint64_t average) {
  if (average == 0) return 0;
  return static_cast<std::size_t>(average / 4 + rng.below(average * 3 / 2 + 1));
}

// One container being written, with what went into it.
class Container {
 public:
  // A factory rather than a public constructor, so that a failure to create the file comes back as
  // a message and a Container always has a working writer.
  static expected<Container, std::string> create(const std::filesystem::path& dir,
                                                 std::string file_name, std::uint32_t block_size,
                                                 std::uint32_t iteration) {
    auto writer = testing::DatWriter::create(dir / file_name, block_size);
    if (!writer)
      return unexpected(fmt::format("create {}: {}", file_name, writer.error().message()));
    writer->header().master_map_id = iteration;
    return Container(std::move(*writer), std::move(file_name));
  }

  void add(std::uint32_t id, const Bytes& bytes, bool compress = false) {
    writer_.add_file(id, bytes, testing::DatWriter::FileOptions{.compress = compress});
    ++summary_.files;
    // Counts the size before compression, so the totals describe resource content rather than
    // space in the file.
    summary_.bytes += bytes.size();
  }

  // Call this once, after the last add; the summary is handed out only if the writer finished
  // without error.
  expected<ContainerSummary, std::string> finish() {
    if (auto done = writer_.finish(); !done) {
      return unexpected(fmt::format("write {}: {}", summary_.file_name, done.error().message()));
    }
    return summary_;
  }

 private:
  Container(testing::DatWriter writer, std::string file_name) : writer_(std::move(writer)) {
    summary_.file_name = std::move(file_name);
  }
  testing::DatWriter writer_;
  ContainerSummary summary_;
};

// The kinds have zero low bits, so OR acts as addition, and ids run without gaps from 0 to count -
// 1. For setups this gives 0x02000000 to 0x02000077, the last being index 119.
std::uint32_t pick(Rng& rng, std::uint32_t kind, std::uint32_t count) {
  return kind | rng.below(count);
}

// Builds the chain from surfaces to surface textures to textures to palettes. Each reference is
// drawn from the full range of its kind, so it resolves within the portal.
void add_textures(Container& portal, Rng& rng) {
  for (std::uint32_t i = 0; i < kPalettes; ++i)
    portal.add(kPalette | i, asset_bytes(rng, 2048), i % 3 == 0);
  static constexpr std::uint32_t kFormats[] = {0x65, 0x29, 0x14, 0x15};
  for (std::uint32_t i = 0; i < kTextures; ++i) {
    auto texture =
        testing::texture_of(kTexture | i, kFormats[i % 4], pick(rng, kPalette, kPalettes));
    // Sides are 16, 32 or 64, and the pixel data is one byte per pixel whichever format was
    // chosen.
    texture.width = texture.height = 16u << rng.below(3);
    texture.source_data = asset_bytes(rng, texture.width * texture.height);
    portal.add(kTexture | i, testing::texture_bytes(texture), i % 3 == 0);
  }
  for (std::uint32_t i = 0; i < kSurfaceTextures; ++i) {
    std::vector<std::uint32_t> textures;
    for (std::uint32_t k = 0, n = 1 + rng.below(3); k < n; ++k)
      textures.push_back(pick(rng, kTexture, kTextures));
    portal.add(kSurfaceTexture | i, testing::surface_texture_bytes(testing::surface_texture_of(
                                        kSurfaceTexture | i, textures)));
  }
  for (std::uint32_t i = 0; i < kSurfaces; ++i) {
    // Every third surface is a plain colour; the others name a surface texture, and about half of
    // those get a palette id while the rest pass 0.
    const auto surface =
        i % 3 == 0 ? testing::coloured_surface(static_cast<std::uint32_t>(rng.next()))
                   : testing::textured_surface(pick(rng, kSurfaceTexture, kSurfaceTextures),
                                               rng.chance(50) ? pick(rng, kPalette, kPalettes) : 0);
    portal.add(kSurface | i, testing::surface_bytes(surface));
  }
}

void add_models(Container& portal, Rng& rng) {
  for (std::uint32_t i = 0; i < kGfxObjs; ++i) {
    testing::GfxObjSpec object;
    object.id = kGfxObj | i;
    // The first test wins, so 50 gets 2 and only indices such as 25 and 75 get 4.
    object.count_bytes = i % 10 == 0 ? 2u : i % 25 == 0 ? 4u : 0u;  // some wider than needed
    for (std::uint32_t k = 0, n = 1 + rng.below(4); k < n; ++k)
      object.surface_ids.push_back(pick(rng, kSurface, kSurfaces));
    Bytes bytes = testing::gfx_obj_bytes(object);
    // 200 to 4199 generated bytes follow the built record, standing for the geometry after the
    // surface list.
    const Bytes geometry = asset_bytes(rng, 200 + rng.below(4000));
    bytes.insert(bytes.end(), geometry.begin(), geometry.end());
    portal.add(kGfxObj | i, bytes, i % 4 == 0);
  }
  for (std::uint32_t i = 0; i < kSetups; ++i) {
    std::vector<std::uint32_t> parts;
    // Setups 0 to 7 each hold the next one plus a GfxObj of their own, and setup 7 ends the chain
    // with its GfxObj alone.
    if (i < kDeepChain) {
      // A chain of setups nested deeper than the boot walk follows.
      if (i + 1 < kDeepChain) parts.push_back(kSetup | (i + 1));
      parts.push_back(kGfxObj | i);
    } else {
      for (std::uint32_t k = 0, n = 1 + rng.below(5); k < n; ++k) {
        // Setup 119 has no successor, so it cannot nest; the test also keeps the range in the next
        // statement above zero.
        const bool nested = rng.chance(15) && i + 1 < kSetups;
        // A nested setup always has a higher index than its owner, so the references cannot form a
        // cycle. Setup 100 draws from 101 + 0 to 18, that is 101 to 119.
        parts.push_back(nested ? kSetup | (i + 1 + rng.below(kSetups - i - 1))
                               : pick(rng, kGfxObj, kGfxObjs));
      }
      if (rng.chance(3)) parts.push_back(kGfxObj | 0xFFF00 | i);  // a part the portal lacks
    }
    const auto model = i % 10 == 0 ? testing::full_setup_model(kSetup | i, parts)
                                   : testing::setup_with_parts(kSetup | i, parts);
    portal.add(kSetup | i, testing::setup_model_bytes(model), i % 3 == 0);
  }
}

// Out of 100 rolls, 55 give a setup, 40 a GfxObj and 5 the id that is not in the portal.
std::uint32_t placed_model(Rng& rng) {
  const unsigned roll = rng.below(100);
  if (roll < 55) return pick(rng, kSetup, kSetups);
  if (roll < 95) return pick(rng, kGfxObj, kGfxObjs);
  return kSetup | 0xFFFF00;  // placed but missing from the portal
}

dat::LandblockInfo landblock_info(Rng& rng, std::uint32_t landblock, std::uint32_t cells) {
  dat::LandblockInfo info;
  // The landblock fills the upper 16 bits and 0xFFFE marks the info record, so 0xA9B4 becomes
  // 0xA9B4FFFE. add_landblocks stores the record under the same id.
  info.id = landblock << 16 | 0xFFFE;
  // Must equal the number of cell records that add_landblocks writes for this landblock.
  info.num_cells = cells;
  for (std::uint32_t k = 0, n = rng.below(7); k < n; ++k) {
    info.objects.push_back(
        dat::Stab{.id = placed_model(rng), .frame = testing::frame_at(k * 4.0f, 1, 0)});
  }
  for (std::uint32_t k = 0, n = rng.below(3); k < n; ++k) {
    dat::BuildInfo building{.model_id = pick(rng, kSetup, kSetups),
                            .frame = testing::frame_at(24, 24, 0),
                            .num_leaves = 1 + rng.below(4)};
    for (std::uint32_t p = 0, portals = rng.below(3); p < portals; ++p) {
      dat::PortalInternal portal{.flags = 1,
                                 .other_cell_id = static_cast<std::uint16_t>(0x100 + p)};
      for (std::uint32_t s = 0, stabs = rng.below(4); s < stabs; ++s)
        portal.stab_list.push_back(static_cast<std::uint16_t>(s));
      building.portals.push_back(portal);
    }
    info.buildings.push_back(building);
  }
  if (rng.chance(30)) {
    // The mask bit and the table are set together, so the record announces the table exactly when
    // it has one. The table's key is the landblock's first env cell, 0x100.
    info.pack_mask = dat::PACK_MASK_RESTRICTIONS;
    info.restriction_tables = dat::RestrictionTable{.tables = {{landblock << 16 | 0x100, 1}}};
  }
  return info;
}

// The grid of landblocks around the spawn landblock, with their records and env cells.
void add_landblocks(Container& cell, Rng& rng, std::uint32_t side, std::uint32_t cells_each,
                    std::uint64_t cell_bytes) {
  // Centres the grid but shifts it where needed so that it stays within coordinates 0 to 255. For
  // side 3, x starts at 169 - 1 = 168. For side 200, y would start at 80 and is pulled back to 256
  // - 200 = 56.
  const auto start = [&](std::uint32_t centre) {
    return std::min<std::uint32_t>(centre > side / 2 ? centre - side / 2 : 0, 256 - side);
  };
  // This one record is shared by the landblocks where x + y is divisible by 5, so the container
  // holds identical content under many ids.
  const Bytes flat_terrain = asset_bytes(rng, 252);
  const std::uint32_t x0 = start(kSpawn >> 8), y0 = start(kSpawn & 0xFF);
  for (std::uint32_t x = x0; x < x0 + side; ++x) {
    for (std::uint32_t y = y0; y < y0 + side; ++y) {
      const std::uint32_t landblock = x << 8 | y;
      cell.add(landblock << 16 | 0xFFFF, (x + y) % 5 == 0 ? flat_terrain : asset_bytes(rng, 252));
      Bytes info = testing::landblock_info_bytes(landblock_info(rng, landblock, cells_each));
      // This is landblock 0xAAB5, the diagonal neighbour of the centre. It lies inside the grid
      // because side is at least 3. Only the second half is cut off, so the record still exists
      // but ends early.
      if (landblock == kSpawn + 0x0101) info.resize(info.size() / 2);  // one damaged record
      cell.add(landblock << 16 | 0xFFFE, info);
      for (std::uint32_t k = 0; k < cells_each; ++k) {
        // Env cells are numbered from 0x100 within their landblock, below the two records at
        // 0xFFFE and 0xFFFF.
        cell.add(landblock << 16 | (0x100 + k), asset_bytes(rng, around(rng, cell_bytes)));
      }
    }
  }
}

void add_bulk_portal(Container& portal, Rng& rng, std::uint64_t count, std::uint64_t average) {
  constexpr std::uint64_t kCompressBudget = 32ull << 20;  // keeps large worlds quick to generate
  std::uint64_t compressed = 0;
  Bytes previous;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint32_t id =
        (i < 3 ? kSound : static_cast<std::uint32_t>(0x03000000 + ((i / 0x10000) << 24))) |
        static_cast<std::uint32_t>(i & 0xFFFF);
    // The first three resources are empty. Later, every fiftieth repeats the one before it, so
    // resource 50 has the same content as 49 under another id.
    Bytes bytes = i < 3                              ? Bytes{}
                  : i % 50 == 0 && !previous.empty() ? previous
                                                     : asset_bytes(rng, around(rng, average));
    // One resource in 16 is compressed until 32 MiB of input have gone through. The check comes
    // before the addition, so the last one may exceed the budget.
    const bool compress = i % 16 == 5 && compressed < kCompressBudget;
    if (compress) compressed += bytes.size();
    portal.add(id, bytes, compress);
    previous = std::move(bytes);
  }
}

void add_strings(Container& local, Rng& rng, std::uint64_t count, std::uint64_t average) {
  for (std::uint64_t i = 0; i < count; ++i) {
    std::string text = fmt::format("string {}: ", i);
    const std::size_t size = i == 0 ? 0 : around(rng, average);
    while (text.size() < size)
      text += i % 7 == 0 ? "the same words again. " : fmt::format("word{} ", rng.below(500));
    // The loop adds whole words and may overshoot, so the text is cut to the exact size. A size
    // below the prefix length shortens the prefix itself, and string 0 ends up empty.
    text.resize(size);
    local.add(kString | static_cast<std::uint32_t>(i), Bytes(text.begin(), text.end()));
  }
}

}  // namespace

expected<WorldSummary, std::string> generate_world(const WorldOptions& options) {
  Rng rng(options.seed);
  // The seed also sets the iteration numbers: seed 7 gives 2079, 989 and 1460.
  auto portal =
      Container::create(options.output, "client_portal.dat", 1024, 2072 + options.seed % 100);
  auto cell = Container::create(options.output, "client_cell_1.dat", 256, 982 + options.seed % 100);
  auto local = Container::create(options.output, "client_local_English.dat", 1024,
                                 1453 + options.seed % 100);
  if (!portal) return unexpected(portal.error());
  if (!cell) return unexpected(cell.error());
  if (!local) return unexpected(local.error());

  // Plan: about 30% of the resources are cells, 10% strings, the rest portal resources.
  const std::uint64_t structured = std::size(kFixedPortal) + kPalettes + kTextures +
                                   kSurfaceTextures + kSurfaces + kGfxObjs + kSetups;
  // A landblock is planned as about 10 records, and 90 is the minimum for the smallest grid of 3
  // by 3. With 10000 resources the budget is 3000, so side is the root of 300 rounded to 17.
  const std::uint64_t cell_budget = std::max<std::uint64_t>(options.resources * 3 / 10, 9 * 10);
  const auto side = static_cast<std::uint32_t>(
      std::clamp<double>(std::round(std::sqrt(cell_budget / 10.0)), 3, 256));
  // Two of a landblock's records are its terrain and info, and the rest are env cells: 3000 / 289
  // = 10, less 2, is 8. The lower limit of 3 keeps at least one cell and stops the unsigned
  // subtraction from wrapping.
  const std::uint32_t cells_each =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(cell_budget / (side * side), 3) - 2);
  const std::uint64_t strings = std::max<std::uint64_t>(options.resources / 10, 8);
  const std::uint64_t used = structured + std::uint64_t{side} * side * (2 + cells_each) + strings;
  // Continuing the example, 565 + 289 * 10 + 1000 = 4455 are used and 5545 remain. When the fixed
  // parts already meet the request, 16 are still added, so a small request yields more than asked
  // for.
  const std::uint64_t bulk = options.resources > used ? options.resources - used : 16;
  const std::uint64_t bulk_items = bulk + std::uint64_t{side} * side * cells_each + strings;
  // The byte total is shared only among bulk items, env cells and strings; the fixed kinds and
  // landblock records come on top, so the result is approximate. 16 MiB over 8857 items gives 1894
  // bytes each.
  const std::uint64_t average = std::max<std::uint64_t>(options.bytes / bulk_items, 16);

  for (const std::uint32_t id : kFixedPortal)
    portal->add(id, asset_bytes(rng, 512 + rng.below(4096)), id % 2 == 0);
  add_textures(*portal, rng);
  add_models(*portal, rng);
  add_bulk_portal(*portal, rng, bulk, average);
  add_landblocks(*cell, rng, side, cells_each, average);
  // Strings are capped at an average of 4096 bytes, however large the requested world is.
  add_strings(*local, rng, strings, std::min<std::uint64_t>(average, 4096));

  WorldSummary summary;
  // Pairs each container with its place in the summary. The first one that fails to finish returns
  // its error, and no summary is returned.
  for (auto [container, out] :
       {std::pair{&*portal, &summary.portal}, std::pair{&*cell, &summary.cell},
        std::pair{&*local, &summary.local}}) {
    ASSIGN_OR_RETURN(auto done, container->finish());
    *out = done;
  }
  return summary;
}

}  // namespace wendlecrow::sample_world

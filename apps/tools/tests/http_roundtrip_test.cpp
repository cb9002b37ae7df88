// The proof that a bake serves its purpose: a generated world is baked, served by a real static
// web server, and read back over HTTP the way a client reads it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/dat/archive_reader.hpp"
#include "wendlecrow/dat/dat_database.hpp"
#include "wendlecrow/manifest/catalog.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/static_host.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "world.hpp"

namespace wendlecrow::tools {
namespace {

// Replaces the first occurrence only. Without the placeholder the text comes back unchanged, so a
// wrong template shows up later as a failed fetch.
std::string replaced(std::string text, const std::string& placeholder, const std::string& value) {
  const auto at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

class HttpRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::StaticHost::available()) {
      // On CI a missing server is a failure, so the test cannot drop out unnoticed; elsewhere it
      // is skipped. Both macros return from SetUp, and the test body then does not run.
      if (std::getenv("CI") != nullptr) FAIL() << "nginx is not installed (scripts/setup.sh)";
      GTEST_SKIP() << "nginx is not installed";
    }
    auto world = sample_world::generate_world(
        {.output = dir_.path(), .seed = 3, .resources = 1500, .bytes = 3u << 20});
    ASSERT_TRUE(world) << world.error();
    auto run = testing::run_process({testing::packsplit_exe(), "--eor-portal", portal_.string(),
                                     "--eor-cell", (dir_ / "client_cell_1.dat").string(),
                                     "--eor-local", (dir_ / "client_local_English.dat").string(),
                                     "--output", out_.string()});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  nlohmann::json get_json(const testing::StaticHost& host, const std::string& path) {
    const auto response = host.get(path);
    // A non-fatal check, because the fatal ASSERT macros need a function returning void. A body
    // that is not JSON makes the parse throw.
    EXPECT_EQ(response.status, 200) << path;
    return nlohmann::json::parse(response.body);
  }

  // Must stay the first member: members are initialised in declaration order, and the two paths
  // below are built from it.
  testing::TempDir dir_;
  std::filesystem::path portal_ = dir_ / "client_portal.dat";
  std::filesystem::path out_ = dir_ / "out";
};

TEST_F(HttpRoundTrip, ClientFetchesCatalogsShardsLinksAndBootPack) {
  testing::StaticHost host(out_);
  const auto manifest_json = get_json(host, "/manifest.json");
  ASSERT_EQ(manifest_json["version"], 2);
  // Both templates come from the served manifest, as a client would learn them, so the test does
  // not fix the layout itself.
  const std::string shard_template = manifest_json["shard_url_template"];
  const std::string catalog_template = manifest_json["catalog_url_template"];
  // JSON arrays compare in order, so the namespaces must also be listed in this sorted order.
  ASSERT_EQ(manifest_json["namespaces"], (nlohmann::json{"eor/cell", "eor/local", "eor/portal"}));

  const std::map<std::string, std::string> containers = {{"eor/portal", "client_portal.dat"},
                                                         {"eor/cell", "client_cell_1.dat"},
                                                         {"eor/local", "client_local_English.dat"}};
  for (const auto& [label, file_name] : containers) {
    // The source DAT file is read directly, which gives a reference that does not depend on the
    // bake's output.
    auto database = dat::DatDatabase::new_(dir_ / file_name);
    ASSERT_TRUE(database);
    // The slug makes the label a single path segment: `eor/local` becomes `eor-local`.
    const std::string slug = manifest::namespace_slug(label);
    const auto catalog_response =
        host.get("/" + replaced(catalog_template, "{namespace_slug}", slug));
    ASSERT_EQ(catalog_response.status, 200);
    auto catalog = manifest::read_catalog(catalog_response.body);
    ASSERT_TRUE(catalog) << catalog.error();
    // The loop below only samples entries, so this count is what catches a resource missing from
    // the catalog.
    ASSERT_EQ(catalog->entries.size(), database->files().size()) << label;

    // The step grows and shrinks with the index, visiting 0, 1, 3, 7, 15, 18, 24 and so on, which
    // spreads the samples without fetching every shard.
    for (std::size_t i = 0; i < catalog->entries.size(); i += 1 + i % 13) {
      const auto& entry = catalog->entries[i];
      auto expected_bytes = database->get_file(entry.file_id);
      ASSERT_TRUE(expected_bytes) << label << " " << entry.file_id;
      EXPECT_EQ(entry.size, expected_bytes->size());

      const std::string h = common::hex_lower(entry.digest.data(), entry.digest.size());
      // The order of the two replacements does not matter: the closing brace keeps `{sha256}` from
      // matching inside `{sha256_prefix2}`.
      const std::string shard_url =
          replaced(replaced(shard_template, "{sha256_prefix2}", h.substr(0, 2)), "{sha256}", h);
      const auto shard = host.get("/" + shard_url);
      ASSERT_EQ(shard.status, 200) << shard_url;
      EXPECT_EQ(shard.body.size(), entry.size);
      // The catalog keeps a shortened digest, so the body's hash is cut to its first 32 hex
      // digits, 16 bytes, before the comparison.
      EXPECT_EQ(manifest::sha256_hex(shard.body).substr(0, 32), h);

      // The same resource is reached without the catalog, from namespace and id alone, with the id
      // padded to eight uppercase digits as in `0x06000001`. Its body is compared with the source
      // byte for byte.
      const auto by_convention =
          host.get(fmt::format("/shards/{}/0x{:08X}.bin", slug, entry.file_id));
      ASSERT_EQ(by_convention.status, 200);
      EXPECT_EQ(by_convention.body, *expected_bytes);
    }
  }

  const auto boot = host.get("/" + manifest_json["boot_pack"]["url"].get<std::string>());
  ASSERT_EQ(boot.status, 200);
  EXPECT_EQ(boot.body.size(), manifest_json["boot_pack"]["size"].get<std::uint64_t>());
  // Unlike the shard digests, this one is compared at full length.
  EXPECT_EQ(manifest::sha256_hex(boot.body), manifest_json["boot_pack"]["sha256"]);
  // The reader opens a path, so the downloaded body goes to disk first.
  testing::write_file(dir_ / "downloaded.wca", boot.body);
  auto reader = dat::WcaReader::open(dir_ / "downloaded.wca");
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_GT(reader->header().entry_count, 18u);
  for (std::uint32_t i = 0; i < reader->header().entry_count; ++i) {
    auto entry = reader->read_entry_at(i);
    ASSERT_TRUE(entry);
    // Each entry found by position must also be found by namespace and id, so an index that lists
    // an entry its lookup misses fails here.
    EXPECT_TRUE(reader->get_file_in_namespace(entry->namespace_id()->as_str(), entry->file_id));
  }
}

}  // namespace
}  // namespace wendlecrow::tools

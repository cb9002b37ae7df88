#include "wendlecrow/manifest/v2.hpp"

#include <gtest/gtest.h>

namespace wendlecrow::manifest {
namespace {

ManifestV2 sample_manifest() {
  ManifestV2 manifest;
  manifest.generated_at = "2024-05-06T07:08:09Z";
  manifest.source = {1, 2, 3};
  manifest.boot_pack =
      BootPackV2::from(BootPack{"boot.wca", 1234, std::string(64, 'e'), {"eor/cell:0x00000001"}});
  manifest.namespaces = {"eor/cell", "eor/local", "eor/portal"};
  manifest.shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  manifest.catalog_url_template = "manifest/{namespace_slug}.bin";
  return manifest;
}

const std::string HEAD = R"({
  "version": 2,
  "generated_at": "2024-05-06T07:08:09Z",
  "source": {
    "portal_dat_iteration": 1,
    "cell_dat_iteration": 2,
    "local_dat_iteration": 3
  },
  "boot_pack": {
    "url": "boot.wca",
    "size": 1234,
    "sha256": ")" + std::string(64, 'e') +
                         R"("
  },
  "catalog_version": 1,
)";

TEST(EncodeManifestV2, WritesTheDocumentInDeclaredOrderWithoutCovers) {
  auto encoded = encode_manifest_v2(sample_manifest());
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded, HEAD + R"(  "namespaces": [
    "eor/cell",
    "eor/local",
    "eor/portal"
  ],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": "manifest/{namespace_slug}.bin"
})");
}

TEST(EncodeManifestV2, WritesNoNamespacesAsEmptyListAndAnAbsentTemplateAsNull) {
  ManifestV2 manifest = sample_manifest();
  manifest.namespaces.clear();
  manifest.catalog_url_template.reset();
  auto encoded = encode_manifest_v2(manifest);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded, HEAD + R"(  "namespaces": [],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": null
})");
}

TEST(EncodeManifestV2, WritesTheDirectoryAfterThePacksOrAfterTheTemplates) {
  const std::string templates = R"(  "namespaces": [
    "eor/cell",
    "eor/local",
    "eor/portal"
  ],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": "manifest/{namespace_slug}.bin",
)";
  const std::string packs = R"(  "packs": {
    "url": "packs/)" + std::string(64, 'b') +
                            R"(.index",
    "size": 5000,
    "sha256": ")" + std::string(64, 'b') +
                            R"("
  },
)";
  const std::string directory = R"(  "directory": {
    "url": "directory/)" + std::string(64, 'c') +
                                R"(.root",
    "size": 900,
    "sha256": ")" + std::string(64, 'c') +
                                R"("
  }
})";
  ManifestV2 manifest = sample_manifest();
  manifest.directory =
      DirectoryRef{"directory/" + std::string(64, 'c') + ".root", 900, std::string(64, 'c')};
  auto without_packs = encode_manifest_v2(manifest);
  ASSERT_TRUE(without_packs) << without_packs.error();
  EXPECT_EQ(*without_packs, HEAD + templates + directory);
  manifest.packs =
      PackIndexRef{"packs/" + std::string(64, 'b') + ".index", 5000, std::string(64, 'b')};
  auto with_packs = encode_manifest_v2(manifest);
  ASSERT_TRUE(with_packs) << with_packs.error();
  EXPECT_EQ(*with_packs, HEAD + templates + packs + directory);
}

TEST(NamespaceSlug, ReplacesEverySlashAndNothingElse) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"eor/portal", "eor-portal"},       {"a/b/c", "a-b-c"},       {"plain", "plain"},
      {"/lead//trail/", "-lead--trail-"}, {"x y.é_3f", "x y.é_3f"}, {"", ""},
  };
  for (const auto& [label, slug] : cases) EXPECT_EQ(namespace_slug(label), slug) << label;
}

}  // namespace
}  // namespace wendlecrow::manifest

/*
 * Pins the exact text the version 2 manifest encoder writes, down to indentation, commas and
 * member order, and the rule that turns a namespace label into a slug. The encoder tests start
 * from one sample manifest, change a member or two, and compare the result with a shared opening
 * text plus the tail that differs. A change in layout therefore has to be made in the sample, the
 * shared text and the tails together.
 */
#include "wendlecrow/manifest/v2.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wendlecrow::manifest {
namespace {

ManifestV2 sample_manifest() {
  ManifestV2 manifest;
  manifest.generated_at = "2024-05-06T07:08:09Z";
  manifest.source = {1, 2, 3};
  // The boot pack is given a covers entry on purpose: the expected text has no covers member, so
  // the conversion or the encoder must drop it.
  manifest.boot_pack =
      BootPackV2::from(BootPack{"boot.wca", 1234, std::string(64, 'e'), {"eor/cell:0x00000001"}});
  manifest.namespaces = {"eor/cell", "eor/local", "eor/portal"};
  manifest.shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  manifest.catalog_url_template = "manifest/{namespace_slug}.bin";
  return manifest;
}

// Stops right after the comma and newline of catalog_version, so each test's tail begins with the
// two-space indent of "namespaces". The sample sets neither version nor catalog_version, yet both
// are expected here.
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
  // The comparison is byte for byte, and the document ends at the closing brace with no newline
  // after it.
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
  // An absent template is still written, as null, so the member does not vanish from the document.
  manifest.catalog_url_template.reset();
  auto encoded = encode_manifest_v2(manifest);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_EQ(*encoded, HEAD + R"(  "namespaces": [],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": null
})");
}

// A member naming a file, as the manifest lays it out; `last` leaves out the comma after it.
std::string file_member(const std::string& name, const std::string& url, int size,
                        const std::string& sha256, bool last) {
  // Doubled braces are fmt's escape for a literal brace. The newline is always written, and only
  // the comma depends on `last`.
  return fmt::format(
      "  \"{}\": {{\n    \"url\": \"{}\",\n    \"size\": {},\n    \"sha256\": \"{}\"\n  }}{}\n",
      name, url, size, sha256, last ? "" : ",");
}

TEST(EncodeManifestV2, WritesTheDirectoryAfterThePacksOrAfterTheTemplates) {
  // Ends with a comma, unlike the tail in the first test, because here another member always
  // follows the templates.
  const std::string templates = R"(  "namespaces": [
    "eor/cell",
    "eor/local",
    "eor/portal"
  ],
  "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
  "catalog_url_template": "manifest/{namespace_slug}.bin",
)";
  const DirectoryRef directory{"directory/" + std::string(64, 'c') + ".root", 900,
                               std::string(64, 'c')};
  const PackIndexRef packs{"packs/" + std::string(64, 'b') + ".index", 5000, std::string(64, 'b')};
  const std::string directory_text =
      file_member("directory", directory.url, 900, directory.sha256, true) + "}";
  ManifestV2 manifest = sample_manifest();
  manifest.directory = directory;
  auto without_packs = encode_manifest_v2(manifest);
  ASSERT_TRUE(without_packs) << without_packs.error();
  EXPECT_EQ(*without_packs, HEAD + templates + directory_text);
  // The directory was set first, but packs must still come before it: order in the text is fixed
  // by the encoder, and directory_text stays last in both cases.
  manifest.packs = packs;
  auto with_packs = encode_manifest_v2(manifest);
  ASSERT_TRUE(with_packs) << with_packs.error();
  EXPECT_EQ(*with_packs, HEAD + templates +
                             file_member("packs", packs.url, 5000, packs.sha256, false) +
                             directory_text);
}

TEST(NamespaceSlug, ReplacesEverySlashAndNothingElse) {
  // The rows cover leading, doubled and trailing slashes, each replaced one for one without
  // merging or trimming, and spaces, dots and non-ASCII bytes that must pass unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"eor/portal", "eor-portal"},       {"a/b/c", "a-b-c"},       {"plain", "plain"},
      {"/lead//trail/", "-lead--trail-"}, {"x y.é_3f", "x y.é_3f"}, {"", ""},
  };
  for (const auto& [label, slug] : cases) EXPECT_EQ(namespace_slug(label), slug) << label;
}

}  // namespace
}  // namespace wendlecrow::manifest

// Both manifest encoders against the string rules and against an independent JSON implementation.
#include <gtest/gtest.h>

#include <string>

#include "wendlecrow/manifest/manifest.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::manifest {
namespace {

using namespace std::string_literals;

// Quote, backslash, every escape class of U+0000..U+001F, then characters that stay as they
// are: U+007F, "/", and two- and three-byte UTF-8.
const std::string AWKWARD = "q\"b\\s\x01\x1f\x7f/\xC3\xA9\xE2\x9C\x93\b\t\n\f\r\0"s;
const std::string AWKWARD_JSON =
    R"("q\"b\\s\u0001\u001f)"s + "\x7f/\xC3\xA9\xE2\x9C\x93" + R"(\b\t\n\f\r\u0000")";

Manifest awkward_manifest() {
  Manifest manifest;
  manifest.generated_at = "2024-01-01T00:00:00Z";
  manifest.source = {1, 2, 3};
  // The awkward string stands first in covers, so in the output a comma and a newline follow it.
  manifest.boot_pack = {"boot.wca", 99, std::string(64, 'a'), {AWKWARD, "b:0x2"}};
  // The same string is part of an object key here, since keys and values must be escaped alike.
  // The size is 2^64 - 1, which would lose digits if it passed through a double.
  manifest.shards[AWKWARD + ":0x00000001"] = {std::string(64, 'f'), 18446744073709551615u, "u"};
  manifest.shards["z:0x00000003"] = {std::string(64, '0'), 0, "shards/0.bin"};
  return manifest;
}

ManifestV2 awkward_manifest_v2() {
  ManifestV2 manifest;
  manifest.generated_at = "2024-01-01T00:00:00Z";
  manifest.boot_pack = {"boot.wca", 5, std::string(64, '1')};
  manifest.namespaces = {AWKWARD, "eor/portal"};
  manifest.shard_url_template = "shards/{sha256_prefix2}/{sha256}.bin";
  return manifest;
}

TEST(ManifestStrings, EscapeOnlyQuoteBackslashAndC0Controls) {
  auto v1 = encode_manifest(awkward_manifest());
  ASSERT_TRUE(v1) << v1.error();
  EXPECT_NE(v1->find("      " + AWKWARD_JSON + ",\n"), std::string::npos) << *v1;  // in covers
  // The closing quote is cut off AWKWARD_JSON because the key goes on with ":0x00000001" before
  // its own closing quote.
  EXPECT_NE(
      v1->find("    " + AWKWARD_JSON.substr(0, AWKWARD_JSON.size() - 1) + R"(:0x00000001": {)"),
      std::string::npos)
      << *v1;  // as a key

  auto v2 = encode_manifest_v2(awkward_manifest_v2());
  ASSERT_TRUE(v2) << v2.error();
  EXPECT_NE(v2->find("    " + AWKWARD_JSON + ",\n    \"eor/portal\"\n"), std::string::npos) << *v2;
}

TEST(ManifestStrings, InvalidUtf8IsTheEncodersError) {
  Manifest manifest = awkward_manifest();
  manifest.generated_at = "x\xFFy";
  auto v1 = encode_manifest(manifest);
  ASSERT_FALSE(v1);
  EXPECT_EQ(v1.error(), "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");

  ManifestV2 manifest_v2 = awkward_manifest_v2();
  // 0xC3 opens a two-byte sequence and the string ends there, so the error gives the last byte and
  // not an index.
  manifest_v2.namespaces.push_back("\xC3");  // a sequence cut short
  auto v2 = encode_manifest_v2(manifest_v2);
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error(), "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0xC3");
}

// Parses `document` with Python's json module and prints it again with the same layout rules.
std::string python_reencode(const std::string& document) {
  const testing::TempDir dir;
  testing::write_file(dir / "manifest.json", document);
  // Reading and writing bytes keeps the locale and newline translation out of the comparison, and
  // ensure_ascii=False leaves the two- and three-byte characters as UTF-8.
  const char* script =
      "import json, sys\n"
      "text = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
      "out = json.dumps(json.loads(text), indent=2, ensure_ascii=False)\n"
      "sys.stdout.buffer.write(out.encode('utf-8'))\n";
  const auto result = testing::run_process(
      {"/usr/bin/env", "python3", "-c", script, (dir / "manifest.json").string()});
  // env exits with 127 when it can't find the command. The returned text then fails the caller's
  // comparison and shows the reason.
  if (result.status == 127) return "python3 missing: " + result.err;
  // ASSERT_EQ returns void and can't be used in a function that returns a string.
  EXPECT_EQ(result.status, 0) << result.err;
  return result.out;
}

// Python keeps members in the order read and collapses repeated keys, so equal bytes also show
// that no key was written twice.
TEST(ManifestStrings, PythonJsonParsesAndReencodesToTheSameBytes) {
  auto v1 = encode_manifest(awkward_manifest());
  ASSERT_TRUE(v1) << v1.error();
  EXPECT_EQ(python_reencode(*v1), *v1);

  auto v2 = encode_manifest_v2(awkward_manifest_v2());
  ASSERT_TRUE(v2) << v2.error();
  EXPECT_EQ(python_reencode(*v2), *v2);

  // Without covers or shards, this checks that empty containers are laid out as Python prints
  // them.
  Manifest empty;
  auto v1_empty = encode_manifest(empty);
  ASSERT_TRUE(v1_empty) << v1_empty.error();
  EXPECT_EQ(python_reencode(*v1_empty), *v1_empty);
}

}  // namespace
}  // namespace wendlecrow::manifest

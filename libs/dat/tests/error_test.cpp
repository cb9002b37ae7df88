/*
 * Pins the exact wording of DatError in its two renderings: message(), the display text, and
 * debug(), which names the variant and its fields. Expected strings are written out in full, so a
 * change in prefix, hex width or context format fails here.
 */
#include "wendlecrow/dat/error.hpp"

#include <gtest/gtest.h>

namespace wendlecrow::dat {
namespace {

TEST(DatError, DisplaysEachVariant) {
  // The context is added before the table copies the error, so the row sees it appended in
  // parentheses.
  ReadError read = ReadError::unexpected_eof();
  read.with_context("root_offset", "DatHeader");
  // File ids print as eight uppercase hex digits, so 0x2AB becomes 000002AB. An IoError on its own
  // gets the "IO error: " prefix, but inside PathError only its bare text follows the path.
  const std::pair<DatError, std::string> cases[] = {
      {IoError::from_errno(2), "IO error: No such file or directory (os error 2)"},
      {read, "Binary read error: failed to fill whole buffer (While parsing field 'root_offset' "
             "in DatHeader)"},
      {dat_error::NotFound{0x1F}, "File ID 0000001F not found in provider"},
      {dat_error::DuplicateNamespacedId{"eor/cell", 0x2AB},
       "Duplicate namespaced file eor/cell:000002AB detected"},
      {dat_error::InvalidMagic{"WCA"}, "Invalid magic for format: WCA"},
      {dat_error::UnsupportedVersion{3}, "Unsupported version: 3"},
      {dat_error::InvalidNamespace{"namespace label cannot be empty"},
       "Invalid namespace: namespace label cannot be empty"},
      {DatError::corruption("WCA index size overflow"),
       "Corruption detected: WCA index size overflow"},
      {dat_error::DecompressionFailed{0x6000001}, "Failed to recover compressed file 06000001"},
      {dat_error::PathError{"/no/such.dat", IoError::from_errno(2)},
       "Failed to open file at /no/such.dat: No such file or directory (os error 2)"},
      {DatError::other("BundleSource: missing eor/portal:0x0600001B"),
       "Other error: BundleSource: missing eor/portal:0x0600001B"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

// Unlike the display text, ids are decimal here: 683 is the 0x2AB used above.
TEST(DatError, DebugNamesTheVariant) {
  EXPECT_EQ(DatError(dat_error::NotFound{31}).debug(), "NotFound(31)");
  EXPECT_EQ(DatError(dat_error::DuplicateNamespacedId{"eor/cell", 683}).debug(),
            R"(DuplicateNamespacedId { namespace: "eor/cell", file_id: 683 })");
  // The quote inside the path must come out escaped, or the quoted string would appear to end
  // early.
  EXPECT_EQ(DatError(dat_error::PathError{"a\"b", IoError::from_errno(2)}).debug(),
            R"(PathError { path: "a\"b", source: Os { code: 2 } })");
  EXPECT_EQ(DatError::corruption("x").debug(), R"(Corruption("x"))");
  EXPECT_EQ(DatError(IoError::unexpected_eof()).debug(), "Io(Kind(UnexpectedEof))");
}

}  // namespace
}  // namespace wendlecrow::dat

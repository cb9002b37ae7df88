/*
 * Renders a DatError as text in two forms, both built by visiting variant_ with one lambda per
 * kind of error. message() gives a sentence for people, while debug() gives the kind's name with
 * its fields, strings passed through quoted_debug. Where an error wraps another, the inner error's
 * own text is embedded, so the cause stays visible. Neither method changes the error.
 */
#include "wendlecrow/dat/error.hpp"

#include <fmt/format.h>

#include "wendlecrow/common/text.hpp"

namespace wendlecrow::dat {
namespace {

// Merges the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the type the variant holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces F from the lambdas in the braces, whose closure types have no name that could be written
// out.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using common::quoted_debug;

}  // namespace

std::string DatError::message() const {
  using namespace dat_error;
  // There is no catch-all lambda, so a new alternative in variant_ must get its own branch here
  // and in debug() before this compiles.
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("IO error: {}", e.error.message()); },
          [](const BinRead& e) {
            return fmt::format("Binary read error: {}", e.error.to_string());
          },
          [](const NotFound& e) {
            // Ids are padded to eight uppercase hex digits without a prefix: 0x1A2B prints as
            // 00001A2B here, but as decimal 6699 in debug().
            return fmt::format("File ID {:08X} not found in provider", e.file_id);
          },
          [](const DuplicateNamespacedId& e) {
            return fmt::format("Duplicate namespaced file {}:{:08X} detected", e.namespace_,
                               e.file_id);
          },
          [](const InvalidMagic& e) {
            return fmt::format("Invalid magic for format: {}", e.format);
          },
          [](const UnsupportedVersion& e) {
            return fmt::format("Unsupported version: {}", e.version);
          },
          [](const InvalidNamespace& e) { return fmt::format("Invalid namespace: {}", e.message); },
          [](const Corruption& e) { return fmt::format("Corruption detected: {}", e.message); },
          [](const DecompressionFailed& e) {
            return fmt::format("Failed to recover compressed file {:08X}", e.file_id);
          },
          [](const PathError& e) {
            return fmt::format("Failed to open file at {}: {}", e.path.native(),
                               e.source.message());
          },
          [](const Other& e) { return fmt::format("Other error: {}", e.message); },
      },
      variant_);
}

std::string DatError::debug() const {
  using namespace dat_error;
  return std::visit(
      Overloaded{
          [](const Io& e) { return fmt::format("Io({})", e.error.debug()); },
          [](const BinRead& e) {
            // The inner error contributes the same to_string() text as in message(), here quoted
            // as a string field.
            return fmt::format("BinRead({})", quoted_debug(e.error.to_string()));
          },
          [](const NotFound& e) { return fmt::format("NotFound({})", e.file_id); },
          [](const DuplicateNamespacedId& e) {
            // Doubled braces are fmt's escape for literal ones; single braces would be parsed as a
            // placeholder.
            return fmt::format("DuplicateNamespacedId {{ namespace: {}, file_id: {} }}",
                               quoted_debug(e.namespace_), e.file_id);
          },
          [](const InvalidMagic& e) {
            return fmt::format("InvalidMagic({})", quoted_debug(e.format));
          },
          [](const UnsupportedVersion& e) {
            return fmt::format("UnsupportedVersion({})", e.version);
          },
          [](const InvalidNamespace& e) {
            return fmt::format("InvalidNamespace({})", quoted_debug(e.message));
          },
          [](const Corruption& e) {
            return fmt::format("Corruption({})", quoted_debug(e.message));
          },
          [](const DecompressionFailed& e) {
            return fmt::format("DecompressionFailed({})", e.file_id);
          },
          [](const PathError& e) {
            // The source is nested through its own debug(), unquoted, because it is a structured
            // value and not a string.
            return fmt::format("PathError {{ path: {}, source: {} }}", quoted_debug(e.path),
                               e.source.debug());
          },
          [](const Other& e) { return fmt::format("Other({})", quoted_debug(e.message)); },
      },
      variant_);
}

}  // namespace wendlecrow::dat

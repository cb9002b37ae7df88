// `packsplit cat SOURCE NAMESPACE ID`: one resource's bytes on standard output, fetched from its
// shard and checked against the listed size and digest before a byte is written.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>

#include "wendlecrow/common/io_error.hpp"
#include "wendlecrow/tools/args.hpp"
#include "wendlecrow/tools/subcommands.hpp"

namespace wendlecrow::tools {
namespace {

constexpr const char* kUsage = "Usage: wendlecrow-tools cat [OPTIONS] SOURCE NAMESPACE ID";
constexpr const char* kAbout =
    "Write one resource's bytes to standard output, after checking them against the digest the "
    "tree lists for it";

// Fetches the shard as a whole and compares it with the tree's entry before handing anything back,
// so a caller never holds unchecked bytes. The error text begins with the shard path; run_cat puts
// the source's location in front of it.
expected<std::vector<std::uint8_t>, std::string> checked_bytes(
    manifest::TreeSource& source, const manifest::TreeResource& resource) {
  auto bytes = source.fetch({resource.shard, resource.size});
  if (!bytes) return unexpected(resource.shard + ": " + bytes.error().message);
  if (!check_content(resource, *bytes).matches()) {
    return unexpected(fmt::format(
        "{}: content does not match the size {} and digest {} listed "
        "for {}:0x{:08X}",
        resource.shard, resource.size, resource.digest, resource.namespace_, resource.file_id));
  }
  return std::move(*bytes);
}

}  // namespace

int run_cat(int argc, const char* const* argv) {
  CLI::App app(kAbout, "wendlecrow-tools cat");
  std::string source_text, namespace_word, id_text;
  app.add_option("SOURCE", source_text, SOURCE_HELP)->type_name("")->required();
  app.add_option("NAMESPACE", namespace_word,
                 "The resource's namespace: its label (eor/portal) or its slug (eor-portal)")
      ->type_name("")
      ->required();
  app.add_option("ID", id_text, "The resource's file id in hexadecimal (0x0E000002 or 0E000002)")
      ->required()
      ->check(hex_u32_validator())
      ->type_name("");
  // A status here ends the run at once. Past this line id_text has been through the hex validator,
  // which the parse below relies on.
  if (auto status = parse_command_line(app, kUsage, argc, argv)) return *status;

  auto source = open_source(source_text, DEFAULT_HTTP_JOBS);
  if (!source) return 1;
  const auto tree = load_whole_tree(*source);
  if (!tree) return 1;
  const auto namespace_label = namespace_label_of(*tree, namespace_word, source->location());
  if (!namespace_label) return 1;
  // Dereferenced without a test, so hex_u32_validator must accept nothing that parse_hex_u32
  // refuses. Both 0E000002 and 0x0E000002 are meant to work, and messages print either as
  // 0x0E000002.
  const std::uint32_t file_id = *parse_hex_u32(id_text);
  const auto* resource = find_resource(*tree, *namespace_label, file_id);
  if (resource == nullptr) {
    fmt::print(stderr, "Error: no resource {}:0x{:08X} in {}\n", *namespace_label, file_id,
               source->location());
    return 1;
  }
  auto bytes = checked_bytes(*source, *resource);
  if (!bytes) {
    fmt::print(stderr, "Error: {}: {}\n", source->location(), bytes.error());
    return 1;
  }
  // With an item size of 1 the return value counts bytes, so a short write shows as a smaller
  // number, and an empty resource passes as 0 == 0. The flush belongs to the check: stdout is
  // buffered, and a full disk may only show once the buffer is written out.
  if (std::fwrite(bytes->data(), 1, bytes->size(), stdout) != bytes->size() ||
      std::fflush(stdout) != 0) {
    fmt::print(stderr, "Error: write standard output: {}\n", common::os_error_text(errno));
    return 1;
  }
  return 0;
}

}  // namespace wendlecrow::tools

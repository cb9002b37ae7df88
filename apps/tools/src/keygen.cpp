// `packsplit keygen KEY`: a new Ed25519 key pair for signed releases. KEY gets the private key
// (PKCS#8 PEM, mode 0600, as `openssl genpkey -algorithm ed25519` writes it), KEY.pub the public
// key (SPKI PEM); standard output shows the public key as a web page embeds it and its key id,
// never the private key. Existing files are never overwritten.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <iostream>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/tools/key_files.hpp"
#include "wendlecrow/tools/subcommands.hpp"

namespace wendlecrow::tools {
namespace {

constexpr const char* kUsage = "Usage: wendlecrow-tools keygen KEY";
constexpr const char* kAbout =
    "Make an Ed25519 key pair for signed releases: KEY gets the private key (PEM, mode 0600, for "
    "the bake's --sign-key), KEY.pub the public key (PEM, for verify --key). Prints the public "
    "key as base64 of its 32 bytes (for a client's publicKey) and its key id. Never overwrites "
    "a file. Exit 0 on success, 1 on failure, 2 on a usage error";
constexpr const char* kKeyHelp = "Private key file to create; the public key goes to KEY.pub";

int fail(const std::string& message) {
  std::cerr << "Error: " << message << std::endl;
  return 1;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

int run_keygen(int argc, const char* const* argv) {
  CLI::App app(kAbout, "wendlecrow-tools keygen");
  std::string key_path;
  app.add_option("KEY", key_path, kKeyHelp)->type_name("")->required();
  if (auto status = parse_command_line(app, kUsage, argc, argv)) return *status;

  forbid_core_dumps();
  const std::filesystem::path private_path = key_path;
  const std::filesystem::path public_path = key_path + ".pub";
  auto key = manifest::Ed25519PrivateKey::generate();
  if (!key) return fail(key.error());
  const manifest::Ed25519PublicKey public_key = key->public_key();
  if (std::filesystem::exists(std::filesystem::symlink_status(public_path))) {
    return fail(fmt::format("create key file {}: {}", common::quoted_debug(public_path),
                            common::os_error_text(EEXIST)));
  }
  if (auto written = write_new_key_file(private_path, key->pem().bytes(), 0600); !written) {
    return fail(written.error());
  }
  if (auto written = write_new_key_file(public_path, bytes_of(public_key.pem()), 0644); !written) {
    std::filesystem::remove(private_path);
    return fail(written.error());
  }
  std::cout << fmt::format("private key: {} (mode 0600; keep it secret)\n",
                           common::quoted_debug(private_path))
            << fmt::format("public key: {}\n", common::quoted_debug(public_path))
            << fmt::format("public key (base64 of the raw 32 bytes): {}\n", public_key.base64())
            << fmt::format("key id: {}", public_key.key_id()) << std::endl;
  return 0;
}

}  // namespace wendlecrow::tools

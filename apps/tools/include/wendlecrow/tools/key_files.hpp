// Key files of signed releases. A private key is read as ssh reads one: refused when group or
// others may access it, and never quoted in a message. A new private key file is created with
// mode 0600 from the start, so there is no moment when others could read it.
#pragma once

#include <filesystem>
#include <string>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/manifest/ed25519.hpp"

namespace wendlecrow::tools {

// The Ed25519 private key in `path`. Fails with
// `open key file "PATH": <os text>`, `key file "PATH" is not a regular file`,
// `key file "PATH" has mode 0644: a private key must not be accessible by group or others
// (chmod 600 "PATH")`, `key file "PATH" is larger than 65536 bytes: not a key` or
// `key file "PATH": <what the key parser says>`.
expected<manifest::Ed25519PrivateKey, std::string> read_private_key_file(
    const std::filesystem::path& path);

// The Ed25519 public key in `path` (PEM, or the base64 text of the 32 raw bytes). Fails with
// `open key file "PATH": <os text>`, `... is larger than 65536 bytes ...` or
// `key file "PATH": not an Ed25519 public key: ...`.
expected<manifest::Ed25519PublicKey, std::string> read_public_key_file(
    const std::filesystem::path& path);

// The public key a command-line value names (verify --key): the key file `value` when anything
// exists at that path, read as read_public_key_file reads it with all of its messages; otherwise
// `value` itself when it is the base64 text of exactly 32 bytes (standard alphabet, padded, as
// keygen prints it), the raw key. A value that names nothing fails with
// `--key "VALUE": no such file, and not the base64 text of 32 bytes` when it is made of base64
// characters only (a mistyped key text), else as a key file that cannot be opened.
expected<manifest::Ed25519PublicKey, std::string> public_key_argument(const std::string& value);

// Creates `path` (it must not exist) holding `bytes`, with permission bits `mode`; a file that
// could not be written whole is removed. Fails with `create key file "PATH": <os text>` or
// `write key file "PATH": <os text>`.
expected<void, std::string> write_new_key_file(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes, unsigned mode);

// No core file from this process from now on: it holds a private key.
void forbid_core_dumps();

}  // namespace wendlecrow::tools

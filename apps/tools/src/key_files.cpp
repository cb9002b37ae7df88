/*
 * Reads Ed25519 keys from files or from command-line text, and creates new key files. Both file
 * readers share one routine that opens the file, checks it and loads its bytes, and differ in the
 * permission check and the parser; a key given as an argument falls back to the public reader when
 * it isn't the key's own text. Failures come back as message strings for the caller to print.
 */
#include "wendlecrow/tools/key_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include "wendlecrow/common/base64.hpp"
#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/text.hpp"

namespace wendlecrow::tools {
namespace {

// Key files are a few hundred bytes; anything much larger is something else.
constexpr std::uint64_t kMaxKeyFileBytes = 65536;

// The code is a parameter because it has two origins: errno after a direct system call, or the
// error that common::File returned.
std::string os_failure(std::string_view what, const std::filesystem::path& path, int code) {
  return fmt::format("{} key file {}: {}", what, common::quoted_debug(path),
                     common::os_error_text(code));
}

// The file's bytes, kept as a secret; `private_key` adds the permission check.
expected<manifest::SecretBytes, std::string> read_key_file(const std::filesystem::path& path,
                                                           bool private_key) {
  auto file = common::File::open_read(path);
  if (!file) return unexpected(os_failure("open", path, file.error().code));
  struct stat info {};
  // Asks the open descriptor, not the path, so the checks below describe the same file that is
  // read even if the path is replaced in between.
  if (::fstat(file->fd(), &info) != 0) return unexpected(os_failure("stat", path, errno));
  const std::string quoted = common::quoted_debug(path);
  if (!S_ISREG(info.st_mode)) {
    return unexpected(fmt::format("key file {} is not a regular file", quoted));
  }
  // The mask 077 covers the group and other bits: 0640 leaves 040 and is refused, while 0600 and
  // 0400 leave 0 and pass.
  if (private_key && (info.st_mode & 077) != 0) {
    return unexpected(fmt::format(
        "key file {} has mode {:04o}: a private key must not be accessible by group or others "
        "(chmod 600 {})",
        quoted, info.st_mode & 07777, quoted));
  }
  // Checked before reading, so an oversized file is turned away without being loaded. Exactly
  // 65536 bytes still passes.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxKeyFileBytes) {
    return unexpected(
        fmt::format("key file {} is larger than {} bytes: not a key", quoted, kMaxKeyFileBytes));
  }
  manifest::SecretBytes bytes;
  auto read = file->read_all();
  if (!read) return unexpected(os_failure("read", path, read.error().code));
  bytes.storage() = std::move(*read);
  return bytes;
}

// Whether `value` holds only characters of base64 text, so that it may have been meant as a key's
// text rather than a file name.
bool base64_characters_only(std::string_view value) {
  // The cast is needed because isalnum is undefined for negative char values. A dot or a hyphen
  // fails the test, so key.pem counts as a file name.
  return std::all_of(value.begin(), value.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '/' || c == '=';
  });
}

}  // namespace

expected<manifest::Ed25519PrivateKey, std::string> read_private_key_file(
    const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(const manifest::SecretBytes bytes, read_key_file(path, true));
  auto key = manifest::Ed25519PrivateKey::parse_pem(bytes.bytes());
  if (!key)
    return unexpected(fmt::format("key file {}: {}", common::quoted_debug(path), key.error()));
  return std::move(*key);
}

expected<manifest::Ed25519PublicKey, std::string> read_public_key_file(
    const std::filesystem::path& path) {
  // No permission check, since a public key may be readable by all. `bytes` must outlive `text`,
  // which is only a view of it.
  ASSIGN_OR_RETURN(const manifest::SecretBytes bytes, read_key_file(path, false));
  const auto text = bytes.bytes();
  auto key = manifest::Ed25519PublicKey::parse(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!key)
    return unexpected(fmt::format("key file {}: {}", common::quoted_debug(path), key.error()));
  return *key;
}

expected<manifest::Ed25519PublicKey, std::string> public_key_argument(const std::string& value) {
  struct stat info {};
  // A name that exists is a file, whatever it holds; only a name of nothing can be the key's text.
  if (::lstat(value.c_str(), &info) != 0) {
    // Saved at once, because the decoding below may overwrite errno.
    const int code = errno;
    // 32 bytes is the length of a raw Ed25519 public key, which padded base64 writes as 44
    // characters ending in one =. Text that decodes to another length is not taken as a key.
    if (const auto raw = common::base64_decode(value); raw && raw->size() == 32) {
      manifest::Ed25519RawPublicKey key{};
      std::copy(raw->begin(), raw->end(), key.begin());
      return manifest::Ed25519PublicKey::from_raw(key);
    }
    if (code == ENOENT && base64_characters_only(value)) {
      return unexpected(fmt::format("--key {}: no such file, and not the base64 text of 32 bytes",
                                    common::quoted_debug(value)));
    }
  }
  return read_public_key_file(value);
}

// Never replaces anything: O_EXCL makes the call fail if the path exists, even as a symbolic link.
// Until the content is written, group and others get no access: a mode of 0644 is created as 0600
// and widened by fchmod afterwards.
expected<void, std::string> write_new_key_file(const std::filesystem::path& path,
                                               std::span<const std::uint8_t> bytes, unsigned mode) {
  // Created with its final mode (the umask can only take bits away), then set exactly.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0600);
  if (fd < 0) return unexpected(os_failure("create", path, errno));
  const common::File file(fd);
  std::string failure;
  // The first failing step decides the message, as the later ones are then skipped and errno still
  // belongs to it. fsync comes last so that success is reported only after the data has been
  // flushed.
  if (auto written = file.write_all(bytes); !written) {
    failure = written.error().message();
  } else if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    failure = common::os_error_text(errno);
  }
  // An empty text means success. Otherwise the file made above is removed, so a half-written key
  // doesn't stay behind and a retry isn't stopped by O_EXCL.
  if (failure.empty()) return {};
  ::unlink(path.c_str());
  return unexpected(fmt::format("write key file {}: {}", common::quoted_debug(path), failure));
}

// Lowers the soft and the hard limit together; an unprivileged process can't raise the hard one
// again, so this holds for the rest of the run.
void forbid_core_dumps() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace wendlecrow::tools

// Signed releases end to end, with real keys from `openssl genpkey` and `packsplit keygen`: the
// bake signs, `verify --key` accepts the release and refuses each tampering with its own line, the
// check written in docs/format.md passes with openssl alone, key files are guarded, and the
// private key's bytes appear in no output.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "baked_tree_fixture.hpp"
#include "wendlecrow/common/base64.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/static_host.hpp"

namespace wendlecrow::tools {
namespace {

namespace fs = std::filesystem;
using test::lines_of;
using testing::flip_byte;
using testing::ProcessResult;

ProcessResult shell(const std::string& script, const fs::path& dir, testing::EnvChanges env = {}) {
  return testing::run_process({"/bin/sh", "-ec", "cd \"$0\"\n" + script, dir.string()}, env, 60);
}

// The text between the lines of a PEM file, the part that holds the key's bytes.
std::string pem_body(const fs::path& pem) {
  std::string body;
  for (const std::string& line : lines_of(testing::read_text(pem))) {
    if (!line.starts_with("-----")) body += line;
  }
  return body;
}

// The key's 32-byte seed in base64, from its PKCS#8 form (16 bytes of header, then the seed).
std::string seed_base64(const fs::path& pem) {
  const auto der = common::base64_decode(pem_body(pem));
  EXPECT_TRUE(der && der->size() == 48);
  return common::base64_encode(std::span(der->data() + 16, 32));
}

std::string key_id_of(const fs::path& public_pem) {
  const std::string body = pem_body(public_pem);
  const auto der = common::base64_decode(body);
  EXPECT_TRUE(der && der->size() == 44);
  return manifest::sha256_hex(std::span(der->data() + 12, 32));
}

// The script docs/format.md gives for checking a release with openssl alone: the shell block
// after the heading "Checking a release with openssl".
std::string documented_check() {
  const std::string doc = testing::read_text(fs::path(testing::source_dir()) / "docs/format.md");
  const std::size_t heading = doc.find("### Checking a release with openssl");
  EXPECT_NE(heading, std::string::npos);
  const std::size_t start = doc.find("```sh\n", heading) + 6;
  return doc.substr(start, doc.find("```\n", start) - start);
}

std::string sha256_of(const fs::path& path) {
  return manifest::sha256_hex(testing::read_file(path));
}

class Signing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    test::generate_small_world(dir_->path());
    // A key as openssl makes it; openssl honours the umask, so it is made private afterwards.
    auto made = shell(
        "openssl genpkey -algorithm ed25519 -out openssl.key\n"
        "chmod 600 openssl.key\n"
        "openssl pkey -in openssl.key -pubout -out openssl.pub\n",
        dir_->path());
    ASSERT_EQ(made.status, 0) << made.err;
    made = shell(
        "openssl genpkey -algorithm ed25519 -out other.key\nchmod 600 other.key\n"
        "openssl pkey -in other.key -pubout -out other.pub\n",
        dir_->path());
    ASSERT_EQ(made.status, 0) << made.err;
    secrets_ = {pem_body(*dir_ / "openssl.key"), seed_base64(*dir_ / "openssl.key"),
                pem_body(*dir_ / "other.key"), seed_base64(*dir_ / "other.key")};
  }
  static void TearDownTestSuite() { delete dir_; }

  // Runs packsplit and checks that no private key's bytes show in what it printed.
  ProcessResult run(std::vector<std::string> args) {
    auto result = test::packsplit(std::move(args));
    expect_no_secret(result);
    return result;
  }

  static void expect_no_secret(const ProcessResult& result) {
    for (const std::string& secret : secrets_) {
      EXPECT_EQ(result.out.find(secret), std::string::npos) << "a private key in stdout";
      EXPECT_EQ(result.err.find(secret), std::string::npos) << "a private key in stderr";
    }
  }

  std::vector<std::string> bake_args(const fs::path& out, int version = 2) const {
    const fs::path& world = dir_->path();
    return {"--eor-portal",       (world / "client_portal.dat").string(),
            "--eor-cell",         (world / "client_cell_1.dat").string(),
            "--eor-local",        (world / "client_local_English.dat").string(),
            "--manifest-version", std::to_string(version),
            "--output",           out.string()};
  }

  ProcessResult signed_bake(const fs::path& out, const fs::path& key,
                            std::vector<std::string> extra = {}) {
    auto args = bake_args(out);
    args.insert(args.end(), {"--sign-key", key.string()});
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  ProcessResult verify(const std::string& source, const fs::path& key,
                       std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"verify", "--key", key.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(source);
    return run(args);
  }

  // The script of docs/format.md run as written, as its reader would: saved to a file and run
  // with sh in the tree's directory (without -e: the script must give its own verdict).
  ProcessResult check_as_documented(const fs::path& tree) {
    const fs::path script = scratch_ / "check-release.sh";
    testing::write_file(script, documented_check());
    const fs::path work = scratch_ / "check-work";
    fs::remove_all(work);
    fs::create_directory(work);
    auto result = testing::run_process(
        {"/bin/sh", "-c", "cd \"$1\" && exec sh \"$2\"", "sh", tree.string(), script.string()},
        {{"PUBKEY", (*dir_ / "openssl.pub").string()}, {"WORK", work.string()}}, 60);
    expect_no_secret(result);
    return result;
  }

  // Rewrites the payload of `tree`'s record with `change` and signs it with openssl alone, as
  // docs/format.md describes signing by hand.
  void resign_by_openssl(const fs::path& tree,
                         const std::function<void(nlohmann::ordered_json&)>& change) {
    auto envelope = nlohmann::json::parse(testing::read_text(tree / "release.json"));
    auto payload = nlohmann::ordered_json::parse(
        *common::base64_decode(envelope["payload"].get<std::string>()));
    change(payload);
    const std::string text = payload.dump(2);
    testing::write_file(scratch_ / "payload.json", text);
    auto signed_by_openssl = shell(
        "type=application/vnd.wendlecrow.release+json\n"
        "printf 'DSSEv1 %d %s %d ' ${#type} \"$type\" $(wc -c < payload.json) > pae.bin\n"
        "cat payload.json >> pae.bin\n"
        "openssl pkeyutl -sign -inkey \"$KEY\" -rawin -in pae.bin -out sig.bin\n",
        scratch_.path(), {{"KEY", (*dir_ / "openssl.key").string()}});
    ASSERT_EQ(signed_by_openssl.status, 0) << signed_by_openssl.err;
    expect_no_secret(signed_by_openssl);
    envelope["payload"] = common::base64_encode(std::string_view(text));
    envelope["signatures"][0]["sig"] =
        common::base64_encode(testing::read_file(scratch_ / "sig.bin"));
    testing::write_file(tree / "release.json", envelope.dump(2));
  }

  static testing::TempDir* dir_;
  static std::vector<std::string> secrets_;
  testing::TempDir scratch_;
};
testing::TempDir* Signing::dir_ = nullptr;
std::vector<std::string> Signing::secrets_;

TEST_F(Signing, KeygenWritesAPairOpensslReads) {
  const fs::path key = scratch_ / "release.key";
  auto made = test::packsplit({"keygen", key.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((scratch_ / "release.key.pub").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_TRUE(testing::read_text(key).starts_with("-----BEGIN PRIVATE KEY-----\n"));

  // openssl derives the same public key, in both of the forms keygen gives.
  auto derived = shell("openssl pkey -in release.key -pubout\n", scratch_.path());
  ASSERT_EQ(derived.status, 0) << derived.err;
  EXPECT_EQ(derived.out, testing::read_text(scratch_ / "release.key.pub"));
  auto raw = shell("openssl pkey -in release.key -pubout -outform DER | tail -c 32 | base64\n",
                   scratch_.path());
  const std::string id = key_id_of(scratch_ / "release.key.pub");
  EXPECT_EQ(made.out, fmt::format("private key: {} (mode 0600; keep it secret)\n"
                                  "public key: {}\n"
                                  "public key (base64 of the raw 32 bytes): {}"
                                  "key id: {}\n",
                                  common::quoted_debug(key),
                                  common::quoted_debug(scratch_ / "release.key.pub"), raw.out, id));
  for (const std::string& secret : {pem_body(key), seed_base64(key)}) {
    EXPECT_EQ(made.out.find(secret), std::string::npos);
  }

  // Never over an existing file; nothing of the refused pair is left behind.
  auto again = test::packsplit({"keygen", key.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, fmt::format("Error: create key file {}: File exists (os error 17)\n",
                                   common::quoted_debug(scratch_ / "release.key.pub")));
  fs::remove(scratch_ / "release.key.pub");
  again = test::packsplit({"keygen", key.string()});
  EXPECT_EQ(again.err, fmt::format("Error: create key file {}: File exists (os error 17)\n",
                                   common::quoted_debug(key)));
  EXPECT_FALSE(fs::exists(scratch_ / "release.key.pub"));

  // The pair signs and verifies a bake.
  ASSERT_TRUE(fs::remove(scratch_ / "release.key"));
  ASSERT_EQ(test::packsplit({"keygen", key.string()}).status, 0);
  secrets_.push_back(pem_body(key));
  ASSERT_EQ(signed_bake(scratch_ / "out", key).status, 0);
  auto checked = verify((scratch_ / "out").string(), scratch_ / "release.key.pub");
  EXPECT_EQ(checked.status, 0) << checked.out;
}

TEST_F(Signing, SignedBakeVerifiesWithVerifyKeyAndWithOpensslAsDocumented) {
  const fs::path out = scratch_ / "out";
  auto baked = signed_bake(out, *dir_ / "openssl.key");
  ASSERT_EQ(baked.status, 0) << baked.err;
  const auto lines = lines_of(baked.out);
  ASSERT_EQ(lines.size(), 3u) << baked.out;
  EXPECT_EQ(lines[2], "packsplit: signed release 1 with key " + key_id_of(*dir_ / "openssl.pub"));
  EXPECT_EQ(baked.err, "");

  auto checked = verify(out.string(), *dir_ / "openssl.pub");
  EXPECT_EQ(checked.status, 0) << checked.out;
  ASSERT_EQ(lines_of(checked.out).size(), 1u) << checked.out;
  EXPECT_TRUE(checked.out.ends_with("; 0 problems found\n"));

  auto by_openssl = check_as_documented(out);
  EXPECT_EQ(by_openssl.status, 0) << by_openssl.out << by_openssl.err;
  EXPECT_NE(by_openssl.out.find("Signature Verified Successfully"), std::string::npos)
      << by_openssl.out;
  EXPECT_NE(by_openssl.out.find("./manifest.json: OK\n"), std::string::npos) << by_openssl.out;
}

// The documented script's exit status is its verdict: 0 on the signed bake, 1 on each tampered
// copy, and a path or digest that would make it hash something outside the tree (or nothing) is
// refused before any file is hashed.
TEST_F(Signing, DocumentedOpensslCheckExitsWithItsVerdict) {
  const fs::path good = scratch_ / "good";
  ASSERT_EQ(signed_bake(good, *dir_ / "openssl.key").status, 0);
  // A file beside the tree, and its copy where a record naming it would have its snapshot.
  testing::write_file(scratch_ / "outside.bin", std::string("not part of the tree"));
  const std::string outside_sha = sha256_of(scratch_ / "outside.bin");
  const auto name_outside = [&](const fs::path& root, const std::string& path) {
    fs::copy_file(scratch_ / "outside.bin", root / "snapshots" / outside_sha);
    resign_by_openssl(root, [&](auto& payload) {
      payload["files"].push_back({{"path", path}, {"size", 20}, {"sha256", outside_sha}});
    });
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string expected_out;  // a line of standard output, or of standard error for `err`
    bool on_stderr = false;
  };
  const Case cases[] = {
      {"untouched", [](const fs::path&) {}, "Signature Verified Successfully"},
      {"bad signature",
       [](const fs::path& root) {
         auto envelope = nlohmann::json::parse(testing::read_text(root / "release.json"));
         auto sig = *common::base64_decode(envelope["signatures"][0]["sig"].get<std::string>());
         sig[5] ^= 1;
         envelope["signatures"][0]["sig"] = common::base64_encode(sig);
         testing::write_file(root / "release.json", envelope.dump(2));
       },
       "Signature Verification Failure"},
      {"changed catalog",
       [](const fs::path& root) { flip_byte(root / "manifest/eor-portal.bin", 20); },
       "./manifest/eor-portal.bin: FAILED"},
      {"path with ..", [&](const fs::path& root) { name_outside(root, "../outside.bin"); },
       "check-release: release.json names a path outside the tree or a malformed digest", true},
      {"absolute path",
       [&](const fs::path& root) { name_outside(root, (scratch_ / "outside.bin").string()); },
       "check-release: release.json names a path outside the tree or a malformed digest", true},
      {"digest that is not one",
       [&](const fs::path& root) {
         flip_byte(root / "boot.wca", 3);
         resign_by_openssl(root, [](auto& payload) {
           for (auto& file : payload["files"]) {
             if (file["path"] == "boot.wca") file["sha256"] = "../boot.wca";
           }
         });
       },
       "check-release: release.json names a path outside the tree or a malformed digest", true},
  };
  for (const Case& c : cases) {
    const fs::path copy = scratch_ / fmt::format("case-{}", &c - cases);
    test::copy_tree(good, copy);
    c.damage(copy);
    const auto checked = check_as_documented(copy);
    EXPECT_EQ(checked.status, &c == cases ? 0 : 1) << c.name << "\n" << checked.out << checked.err;
    const auto lines = lines_of(c.on_stderr ? checked.err : checked.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.expected_out), lines.end())
        << c.name << "\n"
        << checked.out << checked.err;
  }
}

// Signing adds release.json and snapshots/ and changes nothing else.
TEST_F(Signing, SigningOnlyAddsTheRecordAndTheCopies) {
  for (int version : {1, 2}) {
    const fs::path plain = scratch_ / fmt::format("plain{}", version);
    const fs::path sealed = scratch_ / fmt::format("signed{}", version);
    ASSERT_EQ(run(bake_args(plain, version)).status, 0);
    auto args = bake_args(sealed, version);
    args.insert(args.end(), {"--sign-key", (*dir_ / "openssl.key").string()});
    ASSERT_EQ(run(args).status, 0);
    std::set<std::string> added;
    for (auto it = fs::recursive_directory_iterator(sealed);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string relative = fs::relative(it->path(), sealed).generic_string();
      if (!fs::exists(fs::symlink_status(plain / relative))) {
        added.insert(relative.substr(0, relative.find('/')));
      } else if (it->is_regular_file() && !it->is_symlink()) {
        EXPECT_EQ(testing::read_file(it->path()), testing::read_file(plain / relative)) << relative;
      }
    }
    EXPECT_EQ(added, (std::set<std::string>{"release.json", "snapshots"})) << version;
    // One copy per named file: manifest.json, boot.wca and (v2) the three catalogs.
    const auto copies = std::distance(fs::directory_iterator(sealed / "snapshots"), {});
    EXPECT_EQ(copies, version == 1 ? 2 : 5);
    auto checked = verify(sealed.string(), *dir_ / "openssl.pub");
    EXPECT_EQ(checked.status, 0) << checked.out;
  }
}

// Each tampering, on a copy of a signed bake, and the one line verify --key prints for it.
TEST_F(Signing, EachTamperingIsCaughtWithItsOwnLine) {
  const fs::path good = scratch_ / "good";
  ASSERT_EQ(signed_bake(good, *dir_ / "openssl.key").status, 0);
  const fs::path older = scratch_ / "older";
  test::copy_tree(good, older);
  ASSERT_EQ(signed_bake(good, *dir_ / "openssl.key").status, 0);  // release 2
  const std::string id = key_id_of(*dir_ / "openssl.pub");
  const auto recorded = [&](const fs::path& root, const std::string& path) {
    const auto envelope = nlohmann::json::parse(testing::read_text(root / "release.json"));
    const auto payload =
        nlohmann::json::parse(*common::base64_decode(envelope["payload"].get<std::string>()));
    for (const auto& file : payload["files"]) {
      if (file["path"] == path) return file["sha256"].get<std::string>();
    }
    return std::string();
  };
  const auto changed_file = [&](const std::string& path) {
    return [&, path](const fs::path& root) {
      flip_byte(root / path, 3);
      return fmt::format("{}: SHA-256 {} does not match release.json's {}", path,
                         sha256_of(root / path), recorded(root, path));
    };
  };
  const auto rewrite_envelope = [](const fs::path& root, auto&& change) {
    auto envelope = nlohmann::json::parse(testing::read_text(root / "release.json"));
    change(envelope);
    testing::write_file(root / "release.json", envelope.dump(2));
  };
  const std::string no_verify = "release.json: signature does not verify with key " + id;
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> damage;  // returns the expected problem line
    std::vector<std::string> extra = {};
  };
  const Case cases[] = {
      {"catalog", changed_file("manifest/eor-portal.bin")},
      {"manifest", changed_file("manifest.json")},
      {"boot pack", changed_file("boot.wca")},
      {"snapshot copy",
       [&](const fs::path& root) {
         const std::string sha = recorded(root, "manifest/eor-cell.bin");
         flip_byte(root / "snapshots" / sha, 3);
         return fmt::format(
             "snapshots/{}: SHA-256 {} does not match release.json's {} for "
             "manifest/eor-cell.bin",
             sha, sha256_of(root / "snapshots" / sha), sha);
       }},
      {"payload",
       [&](const fs::path& root) {
         rewrite_envelope(root, [](auto& envelope) {
           auto payload = *common::base64_decode(envelope["payload"].template get<std::string>());
           std::string text(payload.begin(), payload.end());
           text.replace(text.find("\"release_version\": 2"), 20, "\"release_version\": 9");
           envelope["payload"] = common::base64_encode(std::string_view(text));
         });
         return no_verify;
       }},
      {"signature",
       [&](const fs::path& root) {
         rewrite_envelope(root, [](auto& envelope) {
           auto sig =
               *common::base64_decode(envelope["signatures"][0]["sig"].template get<std::string>());
           sig[63] ^= 0x10;
           envelope["signatures"][0]["sig"] = common::base64_encode(sig);
         });
         return no_verify;
       }},
      {"another key",
       [&](const fs::path& root) {
         EXPECT_EQ(signed_bake(root, *dir_ / "other.key", {"--release-version", "7"}).status, 0);
         return fmt::format("release.json: signed by key {}, not by the given key {}",
                            key_id_of(*dir_ / "other.pub"), id);
       }},
      {"older record replayed",
       [&](const fs::path& root) {
         fs::copy_file(older / "release.json", root / "release.json",
                       fs::copy_options::overwrite_existing);
         return std::string("release.json: release version 1 is below the minimum 2");
       },
       {"--min-version", "2"}},
      {"record missing",
       [&](const fs::path& root) {
         fs::remove(root / "release.json");
         return std::string("release.json: missing: the tree is not signed");
       }},
  };
  for (const Case& c : cases) {
    const fs::path copy = scratch_ / fmt::format("case-{}", &c - cases);
    test::copy_tree(good, copy);
    const std::string line = c.damage(copy);
    auto checked = verify(copy.string(), *dir_ / "openssl.pub", c.extra);
    EXPECT_EQ(checked.status, 1) << c.name;
    const auto out = lines_of(checked.out);
    ASSERT_EQ(out.size(), 2u) << c.name << "\n" << checked.out;
    EXPECT_EQ(out[0], line) << c.name;
    EXPECT_TRUE(out[1].ends_with("; 1 problem found")) << c.name << ": " << out[1];
  }
}

// --key takes the key's base64 text where no file has that name: the same verdict as the PEM
// file; a mistyped text is refused as such, and a missing file keeps its message.
TEST_F(Signing, VerifyKeyTakesTheBase64TextOfTheKey) {
  const fs::path out = scratch_ / "out";
  ASSERT_EQ(signed_bake(out, *dir_ / "openssl.key").status, 0);
  const auto raw_of = [](const fs::path& public_pem) {
    const auto der = common::base64_decode(pem_body(public_pem));
    EXPECT_TRUE(der && der->size() == 44);
    return std::vector<std::uint8_t>(der->begin() + 12, der->end());
  };
  const std::string text = common::base64_encode(raw_of(*dir_ / "openssl.pub"));
  const auto by_file = verify(out.string(), *dir_ / "openssl.pub");
  ASSERT_EQ(by_file.status, 0) << by_file.out;
  const auto by_text = run({"verify", "--key", text, out.string()});
  EXPECT_EQ(by_text.status, 0) << by_text.out << by_text.err;
  EXPECT_EQ(by_text.out, by_file.out);
  EXPECT_EQ(by_text.err, "");
  // A file holding the text is a key file, as before.
  testing::write_file(scratch_ / "key.txt", text + "\n");
  EXPECT_EQ(verify(out.string(), scratch_ / "key.txt").out, by_file.out);

  // Another key's text is a key, but not the one that signed.
  const auto other =
      run({"verify", "--key", common::base64_encode(raw_of(*dir_ / "other.pub")), out.string()});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(lines_of(other.out).at(0),
            fmt::format("release.json: signed by key {}, not by the given key {}",
                        key_id_of(*dir_ / "openssl.pub"), key_id_of(*dir_ / "other.pub")));
  const std::string not_text =
      "Error: --key {}: no such file, and not the base64 text of 32 bytes\n";
  const std::vector<std::uint8_t> short_key(31, 7);
  for (const std::string& wrong :
       {text.substr(0, 43), text.substr(0, 40), common::base64_encode(short_key), text + "AAAA",
        std::string()}) {
    const auto refused = run({"verify", "--key", wrong, out.string()});
    EXPECT_EQ(refused.status, 1) << wrong;
    EXPECT_EQ(refused.out, "") << wrong;
    EXPECT_EQ(refused.err, fmt::format(fmt::runtime(not_text), common::quoted_debug(wrong)));
  }
  const fs::path missing = scratch_ / "missing.pub";
  const auto no_file = verify(out.string(), missing);
  EXPECT_EQ(no_file.status, 1);
  EXPECT_EQ(no_file.err,
            fmt::format("Error: open key file {}: No such file or directory (os error 2)\n",
                        common::quoted_debug(missing)));
}

// An expired record, made by hand as docs/format.md describes and signed by openssl itself.
TEST_F(Signing, ExpiredRecordIsRefused) {
  const fs::path out = scratch_ / "out";
  ASSERT_EQ(signed_bake(out, *dir_ / "openssl.key").status, 0);
  resign_by_openssl(out, [](auto& payload) { payload["expires"] = "2020-01-01T00:00:00Z"; });
  auto checked = verify(out.string(), *dir_ / "openssl.pub");
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(lines_of(checked.out).at(0), "release.json: expired at 2020-01-01T00:00:00Z");
}

TEST_F(Signing, VersionsOnlyIncreaseAndExpiryIsRecorded) {
  const fs::path out = scratch_ / "out";
  const fs::path key = *dir_ / "openssl.key";
  const std::string id = key_id_of(*dir_ / "openssl.pub");
  ASSERT_EQ(signed_bake(out, key).status, 0);
  auto second = signed_bake(out, key);
  EXPECT_EQ(lines_of(second.out).at(2), "packsplit: signed release 2 with key " + id);
  auto refused = signed_bake(out, key, {"--release-version", "2"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");  // refused before the bake starts
  EXPECT_EQ(refused.err, fmt::format("Error: Validation({})\n",
                                     common::quoted_debug(fmt::format(
                                         "release version 2 is not above 2, the version of {}",
                                         common::quoted_debug(out / "release.json")))));
  auto jumped = signed_bake(out, key, {"--release-version", "10", "--expires", "30d"});
  ASSERT_EQ(jumped.status, 0) << jumped.err;
  // The expiry is 30 days after the bake's clock: its shape is checked, not its value.
  const std::string line = lines_of(jumped.out).at(2);
  const std::string prefix = "packsplit: signed release 10 with key " + id + ", expires ";
  ASSERT_TRUE(line.starts_with(prefix)) << jumped.out;
  const std::string stamp = line.substr(prefix.size());
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  ASSERT_EQ(stamp.size(), shape.size()) << line;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(stamp[i])) != 0;
    EXPECT_TRUE(shape[i] == 'd' ? digit : stamp[i] == shape[i]) << line;
  }
  auto checked = verify(out.string(), *dir_ / "openssl.pub", {"--min-version", "10"});
  EXPECT_EQ(checked.status, 0) << checked.out;
  // A record that cannot be read stops a signed bake before it starts.
  testing::write_file(out / "release.json", std::string("{}"));
  auto unreadable = signed_bake(out, key);
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.err.find("cannot be read: record.payloadType is missing"), std::string::npos)
      << unreadable.err;
}

// Every file of a tree with its bytes (links by their text), to tell whether anything changed.
std::map<std::string, std::string> tree_contents(const fs::path& root) {
  std::map<std::string, std::string> contents;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (it->is_symlink()) {
      contents[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      contents[relative] = testing::read_text(it->path());
    }
  }
  return contents;
}

// An unsigned bake into a directory that holds a signed release would leave the record naming
// the files it replaces: it is refused before anything is written, and the signed release stays
// whole. Removing the record by hand is the way to bake unsigned there.
TEST_F(Signing, AnUnsignedBakeOverASignedReleaseIsRefused) {
  const fs::path out = scratch_ / "out";
  ASSERT_EQ(signed_bake(out, *dir_ / "openssl.key").status, 0);
  const auto before = tree_contents(out);
  // Another spawn landblock: another boot pack and manifest, had the bake gone ahead.
  auto unsigned_args = bake_args(out);
  unsigned_args.insert(unsigned_args.end(), {"--boot-landblock", "0x0101"});
  const auto refused = run(unsigned_args);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  const std::string record = common::quoted_debug(out / "release.json");
  EXPECT_EQ(refused.err,
            fmt::format("Error: Validation({})\n",
                        common::quoted_debug(fmt::format(
                            "{} holds a signed release ({}) but this bake is not signed: a release "
                            "must not drop its signature unnoticed (bake with --sign-key, or "
                            "remove {} first to bake an unsigned release); nothing was written",
                            common::quoted_debug(out), record, record))));
  EXPECT_EQ(tree_contents(out), before);
  // A client that checks signatures reads the release the record names, and it is whole.
  auto checked = verify(out.string(), *dir_ / "openssl.pub");
  EXPECT_EQ(checked.status, 0) << checked.out;

  // With the record removed the unsigned bake goes ahead; --prune takes the copies no record
  // names, and a client that checks signatures finds no release to read.
  ASSERT_TRUE(fs::remove(out / "release.json"));
  unsigned_args.push_back("--prune");
  const auto baked = run(unsigned_args);
  ASSERT_EQ(baked.status, 0) << baked.err;
  EXPECT_FALSE(fs::exists(out / "snapshots"));
  checked = verify(out.string(), *dir_ / "openssl.pub");
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(lines_of(checked.out).at(0), "release.json: missing: the tree is not signed");
  EXPECT_EQ(run({"verify", out.string()}).status, 0);
}

TEST_F(Signing, KeyFilesAreGuarded) {
  const fs::path loose = scratch_ / "loose.key";
  fs::copy_file(*dir_ / "openssl.key", loose);
  const std::string quoted = common::quoted_debug(loose);
  for (const unsigned mode : {0644u, 0640u, 0602u}) {
    ::chmod(loose.c_str(), mode);
    auto refused = signed_bake(scratch_ / "out", loose);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              fmt::format("Error: Validation({})\n",
                          common::quoted_debug(fmt::format(
                              "key file {} has mode {:04o}: a private key must not be accessible "
                              "by group or others (chmod 600 {})",
                              quoted, mode, quoted))));
    EXPECT_FALSE(fs::exists(scratch_ / "out")) << "nothing is written";
  }
  // A public key where the private one belongs (private to its owner, so that the permission
  // check passes), and the other way round.
  fs::copy_file(*dir_ / "openssl.pub", scratch_ / "public.pem");
  ::chmod((scratch_ / "public.pem").c_str(), 0600);
  auto wrong = signed_bake(scratch_ / "out", scratch_ / "public.pem");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("not an unencrypted PEM private key"), std::string::npos) << wrong.err;
  ASSERT_EQ(run(bake_args(scratch_ / "plain")).status, 0);
  auto reversed = verify((scratch_ / "plain").string(), *dir_ / "openssl.key");
  EXPECT_EQ(reversed.status, 1);
  EXPECT_EQ(reversed.err,
            fmt::format("Error: key file {}: not an Ed25519 public key: expected a PEM public key "
                        "or the base64 text of 32 bytes\n",
                        common::quoted_debug(*dir_ / "openssl.key")));
  // The signing options need --sign-key; --min-version needs --key.
  auto args = bake_args(scratch_ / "out");
  args.insert(args.end(), {"--release-version", "3"});
  EXPECT_EQ(run(args).status, 2);
  EXPECT_EQ(run({"verify", "--min-version", "3", (scratch_ / "plain").string()}).status, 2);
}

TEST_F(Signing, PruneKeepsTheCopiesTheRecordNames) {
  const fs::path out = scratch_ / "out";
  const fs::path key = *dir_ / "openssl.key";
  ASSERT_EQ(signed_bake(out, key).status, 0);
  const auto first = std::distance(fs::directory_iterator(out / "snapshots"), {});
  // Another spawn landblock: another boot pack and manifest, so two copies go stale.
  auto rebaked = signed_bake(out, key, {"--boot-landblock", "0x0101", "--prune"});
  ASSERT_EQ(rebaked.status, 0) << rebaked.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(out / "snapshots"), {}), first);
  EXPECT_TRUE(lines_of(rebaked.out).at(3).starts_with("packsplit: pruned 2 files, "))
      << rebaked.out;
  EXPECT_EQ(verify(out.string(), *dir_ / "openssl.pub").status, 0);
}

TEST_F(Signing, VerifyKeyOverHttp) {
  if (!testing::StaticHost::available()) GTEST_SKIP() << "nginx is not installed";
  const fs::path out = scratch_ / "out";
  ASSERT_EQ(signed_bake(out, *dir_ / "openssl.key").status, 0);
  {
    testing::StaticHost host(out);
    auto checked = verify(fmt::format("http://127.0.0.1:{}/", host.port()), *dir_ / "openssl.pub");
    EXPECT_EQ(checked.status, 0) << checked.out;
  }
  flip_byte(out / "boot.wca", 1);
  testing::StaticHost host(out);
  auto checked = verify(fmt::format("http://127.0.0.1:{}", host.port()), *dir_ / "openssl.pub");
  EXPECT_EQ(checked.status, 1);
  EXPECT_TRUE(checked.out.starts_with("boot.wca: SHA-256 ")) << checked.out;
}

}  // namespace
}  // namespace wendlecrow::tools

// `packsplit verify [--key PUBKEY] SOURCE`: checks a baked tree the way a client depends on it;
// with a key, the signed release record and the files it names first (release_check). Each problem
// is one line "path: what is wrong" on standard output, in a fixed order (manifest and catalogs,
// shards, pack index and packs, the directory, convention links, boot pack; within each in bundle
// order, packs in index order, the directory as verify_directory.hpp says), whatever order
// transfers finish in; the last line sums up.
#include "wendlecrow/tools/verify.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>

#include "wendlecrow/common/file.hpp"
#include "wendlecrow/common/text.hpp"
#include "wendlecrow/common/utc_time.hpp"
#include "wendlecrow/dat/archive_reader.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/tools/key_files.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"
#include "wendlecrow/tools/subcommands.hpp"
#include "wendlecrow/tools/verify_directory.hpp"
#include "wendlecrow/tools/verify_packs.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::BakedTree;
using manifest::FetchRequest;
using manifest::FetchResult;
using manifest::TreeResource;
using manifest::TreeSource;

constexpr const char* kUsage = "Usage: wendlecrow-tools verify [OPTIONS] SOURCE";
constexpr const char* kAbout =
    "Check a baked tree (an output directory or the http:// or https:// URL it is served at) "
    "the way a client relies on it: manifest, catalogs, shards with their sizes and digests, "
    "convention links and the boot pack. One line per problem, then a summary; exit 0 when "
    "clean, 1 when a problem was found";
constexpr const char* kJobsHelp =
    "Transfers at once over HTTP (kept-alive connections). A directory is read by one thread";
constexpr const char* kKeyHelp =
    "Check the signed release first: release.json must be signed by this Ed25519 public key, not "
    "expired, and every file it names must have its size and SHA-256 under its fixed name and "
    "under snapshots/<sha256>. PUBKEY is a key file (PEM, or the base64 text of the key's 32 "
    "bytes) or, when no file has that name, the base64 text itself (as keygen prints it)";
constexpr const char* kMinVersionHelp = "Refuse a signed release whose version is below N";

// Keeps references to the source and the tree, so both must outlive it. One object serves one run:
// problems_ is not reset when run() starts.
class Verifier {
 public:
  Verifier(TreeSource& source, const BakedTree& tree) : source_(source), tree_(tree) {}

  VerifyReport run() {
    // The counts start from what loading the tree already read, so the manifest and catalogs are
    // part of the totals.
    files_ = tree_.files_read;
    bytes_ = tree_.bytes_read;
    for (const auto& problem : tree_.problems) report(problem.path, problem.message);
    // A tree of version 0 gets none of the checks below; only the problems met while loading it
    // are printed.
    if (tree_.version != 0) {
      check_catalog_listing();
      check_shards();
      // Packs come before the directory because the directory check compares locations with the
      // index read here. `packs` has to stay alive during that call, as a pointer into it is
      // passed; without an index the pointer is null and the comparison is left out.
      const PackCheck packs = tools::check_packs(source_, tree_);
      add(packs);
      add(check_directory(source_, tree_, packs.index ? &*packs.index : nullptr));
      check_links();
      check_boot_pack();
    }
    progress::clear();
    return {tree_.resources.size(), files_, bytes_, problems_};
  }

 private:
  // The checks of this class print through here, which keeps the count equal to the number of
  // lines printed.
  void report(std::string_view path, std::string_view message) {
    progress::clear();  // a problem line never shares the terminal line with the progress
    std::cout << path << ": " << message << '\n';
    ++problems_;
  }

  // Fetches `requests`, hands each body to `check` and reports what it returns, in request order.
  template <class Check>
  void fetch_and_check(const std::vector<FetchRequest>& requests, Check&& check) {
    // One slot per request holds its result until all transfers end, so completion order cannot
    // change the output. An empty string means no problem.
    std::vector<std::string> found(requests.size());
    // The counters are plain integers changed without a lock, so fetch_all must not run two of
    // these callbacks at once.
    source_.fetch_all(requests, [&](std::size_t i, FetchResult bytes) {
      progress::advance();
      if (!bytes) {
        found[i] = std::move(bytes).error().message;
        return;
      }
      // A body counts as soon as it arrives, even if `check` then rejects it; a failed transfer
      // does not count.
      ++files_;
      bytes_ += bytes->size();
      found[i] = check(i, *bytes);
    });
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!found[i].empty()) report(requests[i].path, found[i]);
    }
  }

  // Size is judged first because check_content leaves the hash unset when sizes differ. File ids
  // are padded to eight hex digits: 26 prints as 0x0000001A.
  static std::string content_mismatch(const TreeResource& resource,
                                      std::span<const std::uint8_t> bytes) {
    const ContentCheck check = check_content(resource, bytes);
    if (!check.size_matches) {
      return fmt::format("{} bytes, but {}:0x{:08X} is listed with {}", bytes.size(),
                         resource.namespace_, resource.file_id, resource.size);
    }
    if (!check.digest_matches) {
      return fmt::format("SHA-256 {} does not match the digest {} listed for {}:0x{:08X}",
                         check.sha256, resource.digest, resource.namespace_, resource.file_id);
    }
    return {};
  }

  // On disk: every catalog file in the catalogs' directory is one the manifest lists.
  void check_catalog_listing() {
    // Without this return, front() below would be called on an empty vector.
    if (tree_.catalogs.empty()) return;
    // The first catalog's directory stands for all of them. For "x/a.bin" that is "x"; for "a.bin"
    // it is empty, and the names found are then used without a slash in front.
    const std::string dir = std::filesystem::path(tree_.catalogs.front()).parent_path().string();
    const auto names = source_.list_dir(dir);
    // No listing means there is nothing to compare, so the check ends without a problem.
    if (!names) return;
    const std::set<std::string> listed(tree_.catalogs.begin(), tree_.catalogs.end());
    for (const std::string& name : *names) {
      const std::string path = dir.empty() ? name : dir + "/" + name;
      if (name.ends_with(".bin") && !listed.contains(path)) {
        report(path, "catalog not listed in manifest.json");
      }
    }
  }

  // Every distinct shard once: it exists, has the listed size and the listed digest.
  void check_shards() {
    std::vector<FetchRequest> requests;
    std::vector<const TreeResource*> owners;
    // Resources may share a shard. The first one becomes its owner, whose size and digest the
    // fetched bytes must match. The keys are views into tree_, which stays unchanged meanwhile.
    std::map<std::string_view, const TreeResource*> seen;
    for (const TreeResource& resource : tree_.resources) {
      const auto [it, first] = seen.emplace(resource.shard, &resource);
      if (first) {
        requests.push_back({resource.shard, resource.size});
        owners.push_back(&resource);
      } else if (it->second->size != resource.size) {
        // A later resource that disagrees on size is reported here, without a second request. If
        // the first lists 100 bytes and the next 120, this line is printed, and the body is later
        // compared with 100.
        report(resource.shard,
               fmt::format("listed with {} bytes for {}:0x{:08X} and {} for "
                           "{}:0x{:08X}",
                           it->second->size, it->second->namespace_, it->second->file_id,
                           resource.size, resource.namespace_, resource.file_id));
      }
    }
    progress::stage("verify shards", requests.size());
    fetch_and_check(requests, [&](std::size_t i, std::span<const std::uint8_t> bytes) {
      return content_mismatch(*owners[i], bytes);
    });
  }

  // What one of the checks of verify_packs.hpp or verify_directory.hpp found.
  void add(const FileCheck& check) {
    files_ += check.files;
    bytes_ += check.bytes;
    for (const auto& problem : check.problems) report(problem.path, problem.message);
  }

  // On disk each link's text names its resource's shard; over HTTP the link's URL serves the
  // resource's bytes.
  void check_links() {
    // Links are checked only in version 2 trees.
    if (tree_.version != 2) return;
    progress::stage("verify links", tree_.resources.size());
    std::vector<FetchRequest> requests;
    std::vector<const TreeResource*> owners;
    for (const TreeResource& resource : tree_.resources) {
      // There are three outcomes: no value, when the source cannot give link texts and the link is
      // fetched instead; a value holding an error, which is reported; or the text itself.
      auto text = source_.link_text(resource.link);
      if (!text) {
        requests.push_back({resource.link, resource.size});
        owners.push_back(&resource);
        continue;
      }
      // Links settled here advance the progress themselves; the fetched ones do so in
      // fetch_and_check, so together they reach the stage's total.
      progress::advance();
      if (!*text) {
        report(resource.link, text->error().message);
        continue;
      }
      // The path is worked out from the names alone, without touching the disk. For the shard
      // "s/ab/x" and the link "l/n/y" the text must be "../../s/ab/x".
      const std::string expected =
          std::filesystem::path(resource.shard)
              .lexically_relative(std::filesystem::path(resource.link).parent_path())
              .string();
      if (**text != expected) {
        report(resource.link, fmt::format("points at {}, expected {}", common::quoted_debug(**text),
                                          common::quoted_debug(expected)));
      }
    }
    fetch_and_check(requests, [&](std::size_t i, std::span<const std::uint8_t> bytes) {
      return content_mismatch(*owners[i], bytes);
    });
  }

  // boot.wca has the size and digest the manifest gives, reads as an archive, and each entry
  // holds its resource's bytes.
  void check_boot_pack() {
    progress::stage("verify boot pack");
    auto bytes = source_.fetch({tree_.boot_url, tree_.boot_size});
    if (!bytes) return report(tree_.boot_url, bytes.error().message);
    ++files_;
    bytes_ += bytes->size();
    // A wrong size ends the check, since the digest would then differ as well and add nothing.
    if (bytes->size() != tree_.boot_size) {
      return report(tree_.boot_url,
                    fmt::format("{} bytes, the manifest says {}", bytes->size(), tree_.boot_size));
    }
    // Unlike a wrong size, a wrong digest does not end the check: the archive is still read, so
    // later lines can name the entries that differ.
    if (const std::string sha256 = manifest::sha256_hex(*bytes); sha256 != tree_.boot_sha256) {
      report(tree_.boot_url,
             fmt::format("SHA-256 {} does not match the manifest's {}", sha256, tree_.boot_sha256));
    }
    // The reader works on a file, so the fetched bytes go into one held in memory, which the
    // reader then takes over.
    auto file = memory_file(*bytes);
    if (!file) return report(tree_.boot_url, file.error());
    auto reader = dat::WcaReader::from_source(std::move(*file));
    if (!reader) {
      return report(tree_.boot_url, "not a readable archive: " + reader.error().message());
    }
    check_boot_entries(*reader);
  }

  // Goes on past a bad entry, so each gets its own line. `keys` gathers what the pack holds for
  // the comparison with the manifest below.
  void check_boot_entries(const dat::WcaReader& reader) {
    std::set<std::string> keys;
    for (std::uint32_t i = 0; i < reader.header().entry_count; ++i) {
      const std::string problem = check_boot_entry(reader, i, keys);
      if (!problem.empty()) report(tree_.boot_url, problem);
    }
    // Only version 1 trees have their covers list compared with the pack.
    if (tree_.version != 1) return;
    // Sets drop duplicates and give a sorted, repeatable output. With covers {a, b} and keys {b,
    // c}, the first loop reports a and the second c.
    const std::set<std::string> covers(tree_.boot_covers.begin(), tree_.boot_covers.end());
    for (const std::string& key : covers) {
      if (!keys.contains(key)) {
        report(manifest::MANIFEST_PATH,
               fmt::format("boot_pack.covers names {}, which {} lacks", key, tree_.boot_url));
      }
    }
    for (const std::string& key : keys) {
      if (!covers.contains(key)) {
        report(manifest::MANIFEST_PATH,
               fmt::format("boot_pack.covers lacks {}, which {} holds", key, tree_.boot_url));
      }
    }
  }

  // Returns the first thing wrong with the entry, or an empty string.
  std::string check_boot_entry(const dat::WcaReader& reader, std::uint32_t index,
                               std::set<std::string>& keys) {
    auto entry = reader.read_entry_at(index);
    if (!entry) return fmt::format("entry {}: {}", index, entry.error().message());
    auto label = entry->namespace_id();
    if (!label) return fmt::format("entry {}: {}", index, label.error().message());
    const std::string key = manifest::format_shard_key(label->as_str(), entry->file_id);
    // Recorded before the remaining checks, so an entry with bad data still counts as held and is
    // not also reported as missing from the pack.
    keys.insert(key);
    const TreeResource* resource = find_resource(tree_, label->as_str(), entry->file_id);
    if (resource == nullptr) return fmt::format("entry {} is not a resource of the tree", key);
    auto data = reader.read_entry_data(*entry);
    if (!data) return fmt::format("entry {}: {}", key, data.error().message());
    // The comparison uses the size and digest in the catalog, so the shard need not be fetched
    // again.
    if (!check_content(*resource, *data).matches()) {
      return fmt::format("entry {} does not hold the bytes of its resource's shard {}", key,
                         resource->shard);
    }
    return {};
  }

  TreeSource& source_;
  const BakedTree& tree_;
  std::uint64_t files_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t problems_ = 0;
};

}  // namespace

VerifyReport verify_tree(manifest::TreeSource& source, const manifest::BakedTree& tree) {
  return Verifier(source, tree).run();
}

namespace {

// Prints without counting; verify_signed adds the list sizes to its report itself.
void print_problems(const std::vector<manifest::TreeProblem>& problems) {
  progress::clear();
  for (const auto& problem : problems) std::cout << problem.path << ": " << problem.message << '\n';
}

}  // namespace

SignedVerifyReport verify_signed(manifest::TreeSource& source, const ReleaseCheckOptions& options) {
  SignedTreeCheck signed_check = check_signed_tree(source, options);
  ReleaseCheck& release = signed_check.release;
  print_problems(release.problems);
  SignedVerifyReport signed_report;
  signed_report.report = {0, release.files, release.bytes, release.problems.size()};
  // Without a tree the report ends here, with no resources and only the release check's counts,
  // and the record stays unset.
  if (!signed_check.tree) return signed_report;
  // The tree moves into the report before it is checked, so the caller receives the very tree the
  // results describe.
  const manifest::BakedTree& tree = signed_report.tree.emplace(std::move(*signed_check.tree));
  const auto& coverage = signed_check.coverage;
  print_problems(coverage);
  const VerifyReport checked = verify_tree(source, tree);
  // Coverage lines were printed outside the Verifier, so their number is added by hand to the
  // problems it counted.
  signed_report.report = {checked.resources, release.files + checked.files,
                          release.bytes + checked.bytes, coverage.size() + checked.problems};
  signed_report.record = std::move(release.payload);
  return signed_report;
}

std::string problem_count(std::uint64_t problems) {
  return fmt::format("{} {}", problems, problems == 1 ? "problem" : "problems");
}

int run_verify(int argc, const char* const* argv) {
  CLI::App app(kAbout, "wendlecrow-tools verify");
  std::string source_text, key_text;
  unsigned jobs = DEFAULT_HTTP_JOBS;
  std::uint64_t min_version = 0;
  app.add_option("SOURCE", source_text, SOURCE_HELP)->type_name("")->required();
  app.add_option("--jobs", jobs, kJobsHelp)
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1u, 256u));
  auto* key_option = app.add_option("--key", key_text, kKeyHelp)->type_name("PUBKEY");
  // Zero, the default, lies outside the accepted range, so it can only mean the option was not
  // given. The option is refused without --key.
  app.add_option("--min-version", min_version, kMinVersionHelp)
      ->type_name("N")
      ->check(CLI::Range(std::uint64_t{1}, manifest::MAX_RELEASE_NUMBER).description(""))
      ->needs(key_option);
  if (auto status = parse_command_line(app, kUsage, argc, argv)) return *status;

  std::optional<manifest::Ed25519PublicKey> key;
  if (key_option->count() > 0) {  // an empty value too: it names no key, and is refused
    auto read = public_key_argument(key_text);
    if (!read) {
      std::cerr << "Error: " << read.error() << std::endl;
      return 1;
    }
    key = *read;
  }
  auto source = open_source(source_text, jobs);
  if (!source) return 1;
  progress::enable_if_terminal();
  progress::stage("verify manifest");
  // With a key the tree comes out of the signed check; otherwise it is loaded here as a temporary,
  // which lives until verify_tree has returned, long enough for the Verifier's reference to it.
  const VerifyReport report =
      key ? verify_signed(*source, {*key, min_version, common::unix_seconds_now()}).report
          : verify_tree(*source, manifest::load_tree(*source));
  std::cout << fmt::format("verify: {} resources, {} files, {} bytes checked; {} found",
                           report.resources, report.files, report.bytes,
                           problem_count(report.problems))
            << std::endl;
  // The status is 1 for problems found as well as for a refused key or a source that did not open.
  return report.problems == 0 ? 0 : 1;
}

}  // namespace wendlecrow::tools

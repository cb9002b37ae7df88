/*
 * Checks a tree against its release record, then the record against the manifest. The record has
 * to be accepted before the files it names are fetched and compared by size and SHA-256. A bad
 * file does not end the run: its problem is kept as a path and a message, and the rest are still
 * compared. check_signed_tree loads the tree and compares names only when that first stage
 * reported no problem.
 */
#include "wendlecrow/tools/release_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/manifest/layout.hpp"

namespace wendlecrow::tools {
namespace {

using manifest::FetchRequest;
using manifest::ReleaseFile;
using manifest::TreeProblem;

constexpr const char* kRecord = manifest::RELEASE_RECORD_PATH;

// What is wrong with `bytes` as the record's `file`; `copy_of` names the fixed path when the
// bytes were read under the digest name.
std::string mismatch(const ReleaseFile& file, std::span<const std::uint8_t> bytes,
                     std::string_view copy_of) {
  const std::string of = copy_of.empty() ? "" : fmt::format(" for {}", copy_of);
  // A wrong length is reported without hashing, so the digest is computed only for bytes of the
  // recorded size.
  if (bytes.size() != file.size) {
    return fmt::format("{} bytes, {} says {}{}", bytes.size(), kRecord, file.size, of);
  }
  const std::string sha256 = manifest::sha256_hex(bytes);
  if (sha256 != file.sha256) {
    return fmt::format("SHA-256 {} does not match {}'s {}{}", sha256, kRecord, file.sha256, of);
  }
  return {};
}

class ReleaseChecker {
 public:
  ReleaseChecker(manifest::TreeSource& source, const ReleaseCheckOptions& options)
      : source_(source), options_(options) {}

  ReleaseCheck run() {
    if (open_record()) check_files();
    return std::move(result_);
  }

 private:
  void problem(std::string path, std::string message) {
    result_.problems.push_back({std::move(path), std::move(message)});
  }

  // Tallies what was fetched, matching or not; the record itself counts as one file.
  void count(std::span<const std::uint8_t> bytes) {
    ++result_.files;
    result_.bytes += bytes.size();
  }

  // Returns true only with result_.payload set, which check_files dereferences without a test.
  // Each false return has added a problem first.
  bool open_record() {
    auto bytes = source_.fetch({kRecord, manifest::MAX_RECORD_BYTES});
    if (!bytes) {
      problem(kRecord,
              bytes.error().missing ? "missing: the tree is not signed" : bytes.error().message);
      return false;
    }
    count(*bytes);
    auto payload = options_.key ? manifest::open_release_record(*bytes, *options_.key)
                                : manifest::read_release_unverified(*bytes);
    if (!payload) {
      problem(kRecord, payload.error());
      return false;
    }
    // Without a key, min_version and now are not consulted.
    if (!options_.key) {
      result_.payload = std::move(*payload);
      return true;
    }
    if (auto fresh = check_release_freshness(*payload, options_.min_version, options_.now);
        !fresh) {
      problem(kRecord, fresh.error());
      return false;
    }
    // Stored only after the freshness check, so a record refused there leaves the payload unset.
    result_.payload = std::move(*payload);
    return true;
  }

  // Each named file twice: its digest-named copy, then its fixed name, in the record's order.
  void check_files() {
    const auto& files = result_.payload->files;
    std::vector<FetchRequest> requests;
    for (const ReleaseFile& file : files) {
      requests.push_back({manifest::snapshot_path(file.sha256), file.size});
      requests.push_back({file.path, file.size});
    }
    // One slot per request keeps the problems in request order, whatever order the results arrive
    // in. The callback updates the shared totals without a lock, so it must not run concurrently
    // with itself.
    std::vector<std::string> found(requests.size());
    source_.fetch_all(requests, [&](std::size_t i, manifest::FetchResult bytes) {
      if (!bytes) {
        found[i] = std::move(bytes).error().message;
        return;
      }
      count(*bytes);
      // Requests come in pairs, so i / 2 finds the file and an even i is the digest-named copy: 2
      // and 3 both belong to files[1], and only 2 gets the " for path" suffix.
      const ReleaseFile& file = files[i / 2];
      found[i] = mismatch(file, *bytes, i % 2 == 0 ? std::string_view(file.path) : "");
    });
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (!found[i].empty()) problem(requests[i].path, found[i]);
    }
  }

  manifest::TreeSource& source_;
  const ReleaseCheckOptions& options_;
  ReleaseCheck result_;
};

}  // namespace

ReleaseCheck check_release(manifest::TreeSource& source, const ReleaseCheckOptions& options) {
  return ReleaseChecker(source, options).run();
}

// Compares names in both directions, without fetching anything. The sets drop duplicates and give
// the problems a sorted order, names the record lacks coming first. Shards and links are not part
// of the comparison.
std::vector<TreeProblem> check_release_coverage(const manifest::ReleasePayload& payload,
                                                const manifest::BakedTree& tree) {
  std::set<std::string> listed = {manifest::MANIFEST_PATH};
  if (!tree.boot_url.empty()) listed.insert(tree.boot_url);
  listed.insert(tree.catalogs.begin(), tree.catalogs.end());
  std::set<std::string> named;
  for (const ReleaseFile& file : payload.files) named.insert(file.path);
  std::vector<TreeProblem> problems;
  for (const std::string& path : listed) {
    if (!named.contains(path)) {
      problems.push_back({kRecord, fmt::format("does not name {}, which {} lists", path,
                                               manifest::MANIFEST_PATH)});
    }
  }
  for (const std::string& path : named) {
    if (!listed.contains(path)) {
      problems.push_back({kRecord, fmt::format("names {}, which {} does not list", path,
                                               manifest::MANIFEST_PATH)});
    }
  }
  return problems;
}

SignedTreeCheck check_signed_tree(manifest::TreeSource& source,
                                  const ReleaseCheckOptions& options) {
  SignedTreeCheck checked{check_release(source, options), {}, {}};
  // Besides skipping the load, this guards the payload dereference below, since a record that
  // failed to open always leaves a problem.
  if (!checked.release.problems.empty()) return checked;
  checked.tree = manifest::load_tree(source);
  checked.coverage = check_release_coverage(*checked.release.payload, *checked.tree);
  return checked;
}

}  // namespace wendlecrow::tools

// Test support for `packsplit publish` against a real object store: one loopback Swift with its
// S3 API for the whole test program (started before the first test, stopped after the last), a
// bucket of its own per test, small releases baked from archives built in the test, and the
// store's own access log to count what a publish sent.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "wendlecrow/net/s3_client.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/swift_host.hpp"
#include "wendlecrow/testing/temp_dir.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace wendlecrow::tools::test {

// The store, started once for the test program.
testing::SwiftHost& store();

// A release as the input archive holds it: (namespace, file id) -> bytes.
using Resources = std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>>;

// `count` resources in eor/portal and eor/cell with distinct contents, seeded by `seed`.
Resources make_resources(int count, int seed);

// A client of `bucket` in the store, as its one user.
std::unique_ptr<net::S3Client> store_client(const std::string& bucket);
// The keys of the store's bucket under `prefix`.
std::set<std::string> keys_of(net::S3Client& client, const std::string& prefix = "");

// Writes, counted by method, and the keys they went to (relative to the bucket).
struct Writes {
  std::multiset<std::string> puts, copies, deletes;  // keys
  int posts = 0;                                     // batch deletes
  std::size_t total() const { return puts.size() + copies.size() + deletes.size() + posts; }
};

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Bakes `resources` into a fresh directory (manifest `version`, more bake options in `extra`)
  // and returns it.
  std::filesystem::path bake(const Resources& resources, int version = 2,
                             const std::vector<std::string>& extra = {});
  // Bakes `resources` over the tree at `out` (as a live directory is re-baked), with `extra`
  // options.
  void rebake(const Resources& resources, const std::filesystem::path& out,
              const std::vector<std::string>& extra = {});

  // Runs `packsplit publish` with the store's endpoint and credentials from the environment.
  testing::ProcessResult publish(const std::filesystem::path& source,
                                 std::vector<std::string> options = {},
                                 const std::string& prefix = "live",
                                 const testing::EnvChanges& env = {});
  // `packsplit verify` of what anyone reads at DEST (the store's anonymous URL).
  testing::ProcessResult verify_public(const std::string& prefix = "live");

  // The write requests the store logged for this test's bucket since the last call.
  Writes writes_since_last();
  // Every request (method and path) the store logged for this bucket since the last call.
  std::vector<testing::LoggedRequest> requests_since_last();

  // Each of `keys` (relative to the bucket) was PUT exactly once since the last look at the log,
  // before live/manifest.json, and an anonymous HEAD of it shows immutable caching.
  void expect_immutable_before_manifest(const std::set<std::string>& keys);

  // A second publish of `source` to live/ sends no write.
  void expect_unchanged_republish(const std::filesystem::path& source);
  // A dry run of `source` to elsewhere/ lists an upload of each of `keys` (under live/); returns
  // its standard output.
  std::string expect_dry_run_uploads(const std::filesystem::path& source,
                                     const std::set<std::string>& keys);

  std::string dest(const std::string& prefix = "live") const;
  testing::EnvChanges credentials() const;

  testing::TempDir dir_;
  std::string bucket_;
  int bakes_ = 0;
  std::size_t seen_requests_ = 0;
};

}  // namespace wendlecrow::tools::test

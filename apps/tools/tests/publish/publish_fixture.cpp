/*
 * Runs one object store for the whole test program and gives each test its own bucket, small baked
 * releases and checks built on the store's request log. A test bakes generated resources into a
 * tree, publishes it with packsplit as a child process, and then looks at the result through the
 * anonymous URL, a client or the log. The log helpers share one position, seen_requests_, and each
 * call moves it to the end. What a check sees therefore depends on which helper ran before it, and
 * a test that wants to count one run must first read away the earlier entries.
 */
#include "publish_fixture.hpp"

#include <algorithm>
#include <cctype>

#include "wendlecrow/testing/locations.hpp"

namespace wendlecrow::tools::test {
namespace {

// Starts the store before the first test; a store that cannot start fails every test with the
// store's log, never skips.
class StoreEnvironment : public ::testing::Environment {
 public:
  // On failure host_ stays null, which PublishTest::SetUp tests for. An exception from the
  // constructor is turned into a test failure that carries its text.
  void SetUp() override {
    ASSERT_TRUE(testing::SwiftHost::available())
        << "python3-swift and memcached are not installed (scripts/setup.sh)";
    try {
      host_ = std::make_unique<testing::SwiftHost>();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }
  void TearDown() override { host_.reset(); }
  testing::SwiftHost* host() { return host_.get(); }

 private:
  std::unique_ptr<testing::SwiftHost> host_;
};

// Registration happens during static initialization, so the environment is in place before the
// tests are run and no main of its own is needed. GoogleTest owns the object and deletes it, so it
// must not be deleted here.
StoreEnvironment* const kStore =
    static_cast<StoreEnvironment*>(::testing::AddGlobalTestEnvironment(new StoreEnvironment));

// Makes a valid bucket name from the test's name: letters in lower case, other characters as '-',
// and at most 63 characters, the S3 limit. After "t-publishdirectory-" 44 characters remain, so
// two tests of that suite with the same first 44 would share a bucket.
std::string bucket_name(const ::testing::TestInfo& info) {
  std::string name = fmt::format("t-{}-{}", info.test_suite_name(), info.name());
  std::string out;
  for (const char c : name) {
    // The casts matter because isalnum and tolower are undefined for negative char values.
    out += std::isalnum(static_cast<unsigned char>(c)) != 0
               ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
               : '-';
  }
  return out.substr(0, 63);
}

}  // namespace

// Valid only once the environment has started the store, because the host pointer is dereferenced
// unchecked.
testing::SwiftHost& store() { return *kStore->host(); }

// The same count and seed give the same bytes. Every third resource, from index 0, goes to
// eor/cell and the others to eor/portal, so 10 resources make 4 and 6. The index in the text keeps
// the contents distinct, and the padding varies the size: 40 letters at index 0, 47 at index 1,
// and 41 at index 43, where 301 % 300 is 1.
Resources make_resources(int count, int seed) {
  Resources resources;
  for (int i = 0; i < count; ++i) {
    const bool portal = i % 3 != 0;
    const std::string text =
        fmt::format("resource {} of release seed {} {}", i, seed,
                    std::string(static_cast<std::size_t>(40 + i * 7 % 300), 'r'));
    resources[{portal ? "eor/portal" : "eor/cell", static_cast<std::uint32_t>(0x06000000 + i)}] =
        std::vector<std::uint8_t>(text.begin(), text.end());
  }
  return resources;
}

std::unique_ptr<net::S3Client> store_client(const std::string& bucket) {
  net::S3Settings settings{store().endpoint(),
                           "us-east-1",
                           net::Addressing::Path,
                           {testing::SwiftHost::ACCESS_KEY, testing::SwiftHost::SECRET_KEY, ""}};
  return std::make_unique<net::S3Client>(settings, bucket, net::S3Limits{});
}

std::set<std::string> keys_of(net::S3Client& client, const std::string& prefix) {
  auto listed = client.list(prefix);
  EXPECT_TRUE(listed) << listed.error().message;
  std::set<std::string> keys;
  // A failed listing is recorded as a test failure and gives an empty set, so the caller still
  // runs on.
  if (listed) {
    for (const auto& object : *listed) keys.insert(object.key);
  }
  return keys;
}

void PublishTest::SetUp() {
  // A fatal failure in SetUp keeps the test body from running, so store() is not reached without a
  // host.
  ASSERT_NE(kStore->host(), nullptr) << "the store did not start";
  bucket_ = bucket_name(*::testing::UnitTest::GetInstance()->current_test_info());
  store().create_bucket(bucket_);
}

std::filesystem::path PublishTest::bake(const Resources& resources, int version,
                                        const std::vector<std::string>& extra) {
  // Uses bakes_ + 1 because rebake raises the counter itself. The first tree is bake-1, made from
  // input-1.wca.
  const auto out = dir_ / fmt::format("bake-{}", bakes_ + 1);
  std::vector<std::string> options = {"--manifest-version", std::to_string(version)};
  options.insert(options.end(), extra.begin(), extra.end());
  rebake(resources, out, options);
  return out;
}

void PublishTest::rebake(const Resources& resources, const std::filesystem::path& out,
                         const std::vector<std::string>& extra) {
  testing::WcaBuilder builder;
  for (const auto& [key, bytes] : resources) builder.add(key.first, key.second, bytes);
  const auto input = dir_ / fmt::format("input-{}.wca", ++bakes_);
  builder.write(input);
  std::vector<std::string> argv = {testing::packsplit_exe(), "--input", input.string(), "--output",
                                   out.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // A fixed time plus the bake number makes bakes reproducible and still gives each its own time,
  // 1700000001 for the first, since the counter was raised above.
  const auto run =
      testing::run_process(argv, {{"SOURCE_DATE_EPOCH", std::to_string(1700000000 + bakes_)}});
  EXPECT_EQ(run.status, 0) << run.err;
}

std::string PublishTest::dest(const std::string& prefix) const {
  return prefix.empty() ? "s3://" + bucket_ : "s3://" + bucket_ + "/" + prefix;
}

testing::EnvChanges PublishTest::credentials() const {
  return {{"AWS_ACCESS_KEY_ID", testing::SwiftHost::ACCESS_KEY},
          {"AWS_SECRET_ACCESS_KEY", testing::SwiftHost::SECRET_KEY},
          {"AWS_SESSION_TOKEN", std::nullopt},
          {"AWS_REGION", std::nullopt},
          {"AWS_DEFAULT_REGION", std::nullopt},
          {"AWS_ENDPOINT_URL", std::nullopt},
          {"AWS_ENDPOINT_URL_S3", std::nullopt}};
}

testing::ProcessResult PublishTest::publish(const std::filesystem::path& source,
                                            std::vector<std::string> options,
                                            const std::string& prefix,
                                            const testing::EnvChanges& env) {
  std::vector<std::string> argv = {testing::packsplit_exe(), "publish", "--endpoint",
                                   store().endpoint()};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(source.string());
  argv.push_back(dest(prefix));
  testing::EnvChanges all = credentials();
  // The caller's entries come last, so a test can name a variable again that credentials() has
  // already set.
  all.insert(all.end(), env.begin(), env.end());
  return testing::run_process(argv, all, 240);
}

testing::ProcessResult PublishTest::verify_public(const std::string& prefix) {
  std::string url = store().public_url(bucket_);
  if (!prefix.empty()) url += "/" + prefix;
  return testing::run_process({testing::packsplit_exe(), "verify", url}, {}, 240);
}

// Fetches the whole log and returns the part after the last position. With 12 entries seen and 20
// logged, the last 8 come back. The min keeps the start within the log if it is shorter than
// before.
std::vector<testing::LoggedRequest> PublishTest::requests_since_last() {
  auto all = store().requests(bucket_);
  std::vector<testing::LoggedRequest> fresh(
      all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_requests_, all.size())), all.end());
  seen_requests_ = all.size();
  return fresh;
}

void PublishTest::expect_immutable_before_manifest(const std::set<std::string>& keys) {
  std::vector<std::string> puts;
  for (const auto& request : requests_since_last()) {
    // Logged paths read "/bucket/key", so the bucket's length plus its two slashes is dropped.
    if (request.method == "PUT") puts.push_back(request.path.substr(bucket_.size() + 2));
  }
  const auto manifest = std::find(puts.begin(), puts.end(), "live/manifest.json");
  ASSERT_NE(manifest, puts.end());
  for (const std::string& key : keys) {
    // Counts only up to the first manifest upload. A key sent later gives 0 and one sent twice
    // gives 2, and both fail.
    EXPECT_EQ(std::count(puts.begin(), manifest, key), 1) << key << " once, before the manifest";
    const std::string headers = store().public_headers(bucket_, key);
    EXPECT_NE(headers.find("Cache-Control: public, max-age=31536000, immutable\r\n"),
              std::string::npos)
        << key << "\n"
        << headers;
  }
}

void PublishTest::expect_unchanged_republish(const std::filesystem::path& source) {
  // Drops what earlier runs logged, so the last check counts this publish alone. The same release
  // must already be at live/.
  writes_since_last();
  const auto again = publish(source);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("publish: 0 uploaded (0 bytes), 0 copied,"), std::string::npos)
      << again.out;
  EXPECT_EQ(writes_since_last().total(), 0u);
}

std::string PublishTest::expect_dry_run_uploads(const std::filesystem::path& source,
                                                const std::set<std::string>& keys) {
  const auto dry_run = publish(source, {"--dry-run"}, "elsewhere");
  EXPECT_EQ(dry_run.status, 0) << dry_run.err;
  for (const std::string& key : keys) {
    // substr(5) swaps "live/" for "elsewhere/". The closing " (" ends the path, so a longer name
    // with the same beginning does not match.
    const std::string line = "upload elsewhere/" + key.substr(5) + " (";
    EXPECT_NE(dry_run.out.find(line), std::string::npos) << line << "\n" << dry_run.out;
  }
  return dry_run.out;
}

Writes PublishTest::writes_since_last() {
  Writes writes;
  const std::string start = "/" + bucket_ + "/";
  for (const auto& request : requests_since_last()) {
    const std::string key =
        request.path.starts_with(start) ? request.path.substr(start.size()) : "";
    // A batch delete counts as one write however many keys it removes, and its keys are not
    // recorded.
    if (request.method == "POST") ++writes.posts;
    if (request.method == "DELETE") writes.deletes.insert(key);
    // A server-side copy is also a PUT, so the log's copy flag separates links from uploaded
    // bodies. The multisets keep repeated writes to one key.
    if (request.method == "PUT") (request.copy ? writes.copies : writes.puts).insert(key);
  }
  return writes;
}

}  // namespace wendlecrow::tools::test

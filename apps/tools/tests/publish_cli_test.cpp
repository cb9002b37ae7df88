// The command line of `packsplit publish` where no store is needed: usage errors (exit 2) and
// the failures that come before any request (exit 1).
#include <gtest/gtest.h>

#include "baked_tree_fixture.hpp"
#include "bundle_fixture.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/wca_builder.hpp"

namespace wendlecrow::tools {
namespace {

// Starts with two newlines because it is glued straight onto the message. The tests compare the
// whole of stderr for equality, so a changed usage line fails every case at once.
constexpr const char* kUsageTail =
    "\n\nUsage: wendlecrow-tools publish [OPTIONS] SOURCE DEST\n\nFor more information, try "
    "'--help'.\n";

testing::ProcessResult publish(std::vector<std::string> args, const testing::EnvChanges& env) {
  args.insert(args.begin(), {testing::packsplit_exe(), "publish"});
  return testing::run_process(args, env, 60);
}

// The credentials file is pointed at a path that does not exist, so a real file in the home
// directory of whoever runs the tests cannot supply keys.
const testing::EnvChanges kNoCredentials = {{"AWS_ACCESS_KEY_ID", std::nullopt},
                                            {"AWS_SECRET_ACCESS_KEY", std::nullopt},
                                            {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/creds"}};

TEST(PublishCommandLine, UsageErrorsExitTwoWithTheUsageLine) {
  // Each entry pairs the arguments after `publish` with the message expected between "error: " and
  // the usage tail. All run without credentials, so exit 2 instead of 1 also shows that the
  // arguments are judged before credentials are looked up.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"out", "http://host/live"},
       "DEST \"http://host/live\" is not of the form s3://BUCKET[/PREFIX]"},
      {{"out", "s3://B/live"},
       "DEST \"s3://B/live\": \"B\" is not a bucket name (3 to 63 of a-z, 0-9, '-' and '.')"},
      {{"https://cdn.example/live", "s3://assets"},
       "SOURCE must be an output directory, not a URL"},
      {{"--links", "symlink", "out", "s3://assets"}, "--links: symlink not in {copy,none}"},
      {{"--addressing", "host", "out", "s3://assets"}, "--addressing: host not in {path,virtual}"},
      {{"out"}, "DEST is required"},
      // Dot segments: the store would refuse the keys, or store them under other names.
      {{"out", "s3://assets/../live"},
       "DEST \"s3://assets/../live\": the prefix has a \"..\" path segment"},
      {{"out", "s3://assets/a/./b/"},
       "DEST \"s3://assets/a/./b/\": the prefix has a \".\" path segment"},
      {{"out", "s3://assets/live/.."},
       "DEST \"s3://assets/live/..\": the prefix has a \"..\" path segment"},
  };
  for (const auto& [args, message] : cases) {
    const auto run = publish(args, kNoCredentials);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: " + message + kUsageTail);
  }
}

TEST(PublishCommandLine, MissingCredentialsFailBeforeAnythingIsRead) {
  // SOURCE does not exist either. The error speaks of credentials alone, which pins the order of
  // the two checks.
  const auto run = publish({"no-such-dir", "s3://assets/live"}, kNoCredentials);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: no credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set and "
            "the credentials file \"/nonexistent/creds\" cannot be read\n");
}

// A SOURCE with problems is refused after verify's lines and before any request: the endpoint
// is a port where nothing listens, so a request would fail with another message.
TEST(PublishCommandLine, ASourceWithProblemsIsRefusedWithTheirCount) {
  // Three different texts make three shards. At most two get damaged, so one good shard remains in
  // both cases.
  const std::vector<std::string> texts = {"one", "two", "three"};
  testing::TempDir dir;
  testing::WcaBuilder builder;
  for (std::uint32_t id = 0; id < texts.size(); ++id) {
    builder.add("a/x", id + 1, test::bytes_of(texts[id]));
  }
  builder.write(dir / "input.wca");
  const auto baked = test::packsplit(
      {"--input", (dir / "input.wca").string(), "--output", (dir / "out").string()});
  // Both cases copy this tree, so the test stops here if the bake failed.
  ASSERT_EQ(baked.status, 0) << baked.err;
  // Made-up values that get the run past the credentials check, so that it reaches the check of
  // SOURCE.
  const testing::EnvChanges credentials = {{"AWS_ACCESS_KEY_ID", "key"},
                                           {"AWS_SECRET_ACCESS_KEY", "secret"}};
  // [shards damaged, the count as printed]
  const std::pair<std::size_t, std::string> cases[] = {{1, "1 problem"}, {2, "2 problems"}};
  for (const auto& [damaged, count] : cases) {
    // Each case damages its own copy of the baked tree, so the damage of the first case does not
    // add to the count of the second.
    const auto source = dir / fmt::format("damaged-{}", damaged);
    test::copy_tree(dir / "out", source);
    for (std::size_t i = 0; i < damaged; ++i) {
      // A shard is named by the first 32 hex digits of its content's SHA-256 and sits in a folder
      // named by the first two of them.
      const std::string h = manifest::sha256_hex(test::bytes_of(texts[i])).substr(0, 32);
      // "bad" is three bytes long, as are "one" and "two". The sizes stay right, so the damage
      // shows only in the contents.
      testing::write_file(source / "shards" / h.substr(0, 2) / (h + ".bin"), std::string("bad"));
    }
    const auto run =
        publish({"--endpoint", "http://127.0.0.1:9", source.string(), "s3://assets"}, credentials);
    EXPECT_EQ(run.status, 1);
    // One line on stdout for each damaged shard; the summary goes to stderr.
    EXPECT_EQ(test::lines_of(run.out).size(), damaged) << run.out;
    EXPECT_EQ(run.err, fmt::format("Error: SOURCE \"{}\" has {} (listed above); nothing was sent\n",
                                   source.string(), count));
  }
}

TEST(PublishCommandLine, HelpNamesEveryOptionAndTheCredentialSources) {
  const auto run = publish({"--help"}, {});
  EXPECT_EQ(run.status, 0);
  // Plain substring searches, so the help text may be reworded or wrapped differently as long as
  // these pieces stay whole.
  for (const char* word : {"--endpoint", "--region", "--addressing", "--links", "--prune",
                           "--dry-run", "--jobs", "--timeout", "AWS_ACCESS_KEY_ID",
                           "AWS_SHARED_CREDENTIALS_FILE", "never from the command line"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace wendlecrow::tools

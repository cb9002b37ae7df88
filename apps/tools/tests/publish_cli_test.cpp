// The command line of `packsplit publish` where no store is needed: usage errors (exit 2) and
// the failures that come before any request (exit 1).
#include <gtest/gtest.h>

#include "baked_tree_fixture.hpp"

namespace wendlecrow::tools {
namespace {

constexpr const char* kUsageTail =
    "\n\nUsage: wendlecrow-tools publish [OPTIONS] SOURCE DEST\n\nFor more information, try "
    "'--help'.\n";

testing::ProcessResult publish(std::vector<std::string> args, const testing::EnvChanges& env) {
  args.insert(args.begin(), {PACKSPLIT_EXE, "publish"});
  return testing::run_process(args, env, 60);
}

const testing::EnvChanges kNoCredentials = {{"AWS_ACCESS_KEY_ID", std::nullopt},
                                            {"AWS_SECRET_ACCESS_KEY", std::nullopt},
                                            {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/creds"}};

TEST(PublishCommandLine, UsageErrorsExitTwoWithTheUsageLine) {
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
  };
  for (const auto& [args, message] : cases) {
    const auto run = publish(args, kNoCredentials);
    EXPECT_EQ(run.status, 2) << message;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: " + message + kUsageTail);
  }
}

TEST(PublishCommandLine, MissingCredentialsFailBeforeAnythingIsRead) {
  const auto run = publish({"no-such-dir", "s3://assets/live"}, kNoCredentials);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: no credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set and "
            "the credentials file \"/nonexistent/creds\" cannot be read\n");
}

TEST(PublishCommandLine, HelpNamesEveryOptionAndTheCredentialSources) {
  const auto run = publish({"--help"}, {});
  EXPECT_EQ(run.status, 0);
  for (const char* word : {"--endpoint", "--region", "--addressing", "--links", "--prune",
                           "--dry-run", "--jobs", "--timeout", "AWS_ACCESS_KEY_ID",
                           "AWS_SHARED_CREDENTIALS_FILE", "never from the command line"}) {
    EXPECT_NE(run.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace wendlecrow::tools

// Where and as whom publish connects: options, then the environment, then the credentials file,
// then AWS's defaults; errors that say what is missing and never show a secret.
#include "wendlecrow/net/s3_config.hpp"

#include <gtest/gtest.h>

#include <map>

#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::net {
namespace {

// Stands in for the process environment, so a test sees only the variables it lists. The returned
// function owns the map, which lets callers pass a temporary.
Environment environment_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A complete key pair, so that the tests of endpoints and regions get past the credentials without
// a file.
const std::map<std::string, std::string> kKeyVariables = {{"AWS_ACCESS_KEY_ID", "AKID"},
                                                          {"AWS_SECRET_ACCESS_KEY", "s3cr3t"}};

// insert leaves existing entries alone, so a key variable set by the case itself wins over the one
// added here.
std::map<std::string, std::string> with_keys(std::map<std::string, std::string> vars) {
  vars.insert(kKeyVariables.begin(), kKeyVariables.end());
  return vars;
}

// Each case sets a source together with a lower-ranked one, or a single source against the
// defaults, so the expected value shows which one was used.
TEST(S3Settings, EndpointRegionAndAddressingFollowOptionsThenEnvironmentThenDefaults) {
  struct Case {
    const char* name;
    S3Options options;
    std::map<std::string, std::string> env;
    std::string endpoint, region;
    Addressing addressing;
  };
  const Case cases[] = {
      {"defaults: AWS",
       {},
       {},
       "https://s3.us-east-1.amazonaws.com",
       "us-east-1",
       Addressing::Virtual},
      {"region from AWS_DEFAULT_REGION",
       {},
       {{"AWS_DEFAULT_REGION", "eu-west-3"}},
       "https://s3.eu-west-3.amazonaws.com",
       "eu-west-3",
       Addressing::Virtual},
      {"AWS_REGION before AWS_DEFAULT_REGION",
       {},
       {{"AWS_REGION", "ap-south-1"}, {"AWS_DEFAULT_REGION", "eu-west-3"}},
       "https://s3.ap-south-1.amazonaws.com",
       "ap-south-1",
       Addressing::Virtual},
      {"option before environment",
       {.region = "auto"},
       {{"AWS_REGION", "ap-south-1"}},
       "https://s3.auto.amazonaws.com",
       "auto",
       Addressing::Virtual},
      {"AWS_ENDPOINT_URL: path style",
       {},
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:9000/"}},
       "http://127.0.0.1:9000",
       "us-east-1",
       Addressing::Path},
      {"AWS_ENDPOINT_URL_S3 before AWS_ENDPOINT_URL",
       {},
       {{"AWS_ENDPOINT_URL_S3", "https://s3.example"}, {"AWS_ENDPOINT_URL", "http://other"}},
       "https://s3.example",
       "us-east-1",
       Addressing::Path},
      {"--endpoint before both",
       {.endpoint = "http://minio:9000"},
       {{"AWS_ENDPOINT_URL_S3", "https://s3.example"}},
       "http://minio:9000",
       "us-east-1",
       Addressing::Path},
      {"--addressing virtual with an endpoint",
       {.endpoint = "https://r2.example", .addressing = Addressing::Virtual},
       {},
       "https://r2.example",
       "us-east-1",
       Addressing::Virtual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = resolve_s3_settings(c.options, environment_of(with_keys(c.env)));
    // Fatal on purpose: the lines below dereference `settings`, which holds no value after an
    // error.
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ(settings->endpoint, c.endpoint);
    EXPECT_EQ(settings->region, c.region);
    EXPECT_EQ(settings->addressing, c.addressing);
  }
}

// The four inputs break the rule in different ways: another scheme, no scheme, no host, and a path
// after the host. All give the same message, which quotes the endpoint as it was typed.
TEST(S3Settings, AnEndpointMustBeTheUrlOfAHost) {
  for (const char* endpoint : {"ftp://host", "host:9000", "http://", "http://host/path"}) {
    const auto settings =
        resolve_s3_settings({.endpoint = endpoint}, environment_of(with_keys({})));
    ASSERT_FALSE(settings) << endpoint;
    EXPECT_EQ(settings.error(), "endpoint \"" + std::string(endpoint) +
                                    "\" is not an http:// or https:// URL of a host");
  }
}

// Points the resolver at a credentials file in a temporary directory, so the result doesn't depend
// on the credentials of the user who runs the tests.
class CredentialSources : public ::testing::Test {
 protected:
  void write(const std::string& text) { testing::write_file(file_, text); }
  expected<S3Settings, std::string> resolve(std::map<std::string, std::string> env) {
    // emplace does not overwrite, so a test could still name another file in `env`.
    env.emplace("AWS_SHARED_CREDENTIALS_FILE", file_.string());
    return resolve_s3_settings({}, environment_of(std::move(env)));
  }

  testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in order of
  // declaration.
  std::filesystem::path file_ = dir_ / "credentials";
};

// Both sources are complete and differ in every value, so a mix of the two would show.
TEST_F(CredentialSources, TheEnvironmentComesBeforeTheFile) {
  write("[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n");
  const auto settings = resolve(with_keys({{"AWS_SESSION_TOKEN", "tok"}}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->credentials.access_key, "AKID");
  EXPECT_EQ(settings->credentials.secret_key, "s3cr3t");
  EXPECT_EQ(settings->credentials.session_token, "tok");
}

// The file's layout is part of the test: a comment, an empty line, blanks inside the brackets,
// before a name and after a value, and '=' with and without blanks around it. The colon in the
// staging key must survive as part of the value.
TEST_F(CredentialSources, TheFileGivesTheProfileOfAwsProfile) {
  write(
      "# keys\n[default]\naws_access_key_id=DEF\naws_secret_access_key=defsecret\n\n"
      "[ staging ]\n aws_access_key_id = test:tester \naws_secret_access_key = testing\n"
      "aws_session_token = tok\n");
  const auto by_default = resolve({});
  ASSERT_TRUE(by_default) << by_default.error();
  EXPECT_EQ(by_default->credentials.access_key, "DEF");
  // The default profile has no token; the one in the staging profile must not leak into it.
  EXPECT_EQ(by_default->credentials.session_token, "");
  const auto staging = resolve({{"AWS_PROFILE", "staging"}});
  ASSERT_TRUE(staging) << staging.error();
  EXPECT_EQ(staging->credentials.access_key, "test:tester");
  EXPECT_EQ(staging->credentials.secret_key, "testing");
  EXPECT_EQ(staging->credentials.session_token, "tok");
}

// Each profile in the file holds one half of a key pair. The halves must not be joined across
// profiles, and half a pair in the environment is an error of its own that names the other
// variable.
TEST_F(CredentialSources, ErrorsNameWhatIsMissingAndNeverASecret) {
  write("[default]\naws_access_key_id = DEF\n[other]\naws_secret_access_key = filesecret\n");
  const std::string file = "\"" + file_.string() + "\"";
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"AWS_ACCESS_KEY_ID", "AKID"}}, "AWS_ACCESS_KEY_ID is set but not AWS_SECRET_ACCESS_KEY"},
      {{{"AWS_SECRET_ACCESS_KEY", "s3cr3t"}},
       "AWS_SECRET_ACCESS_KEY is set but not AWS_ACCESS_KEY_ID"},
      {{},
       "no credentials: profile \"default\" of " + file +
           " lacks aws_access_key_id or aws_secret_access_key"},
      {{{"AWS_PROFILE", "other"}},
       "no credentials: profile \"other\" of " + file +
           " lacks aws_access_key_id or aws_secret_access_key"},
      {{{"AWS_PROFILE", "absent"}},
       "no credentials: the credentials file " + file + " has no profile \"absent\""},
  };
  for (const auto& [env, message] : cases) {
    const auto settings = resolve(env);
    ASSERT_FALSE(settings) << message;
    EXPECT_EQ(settings.error(), message);
    // The messages are compared in full above; these two checks state the rule itself, so it still
    // holds if someone rewrites an expected message.
    EXPECT_EQ(settings.error().find("s3cr3t"), std::string::npos);
    EXPECT_EQ(settings.error().find("filesecret"), std::string::npos);
  }
  // Must come after the loop, whose last three cases read the file. Now neither source is there,
  // and the message names both.
  std::filesystem::remove(file_);
  EXPECT_EQ(resolve({}).error(),
            "no credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set and the "
            "credentials file " +
                file + " cannot be read");
}

// A prefix that isn't empty comes back with exactly one slash at its end, whether or not the URL
// had it: "live" gives "live/". An empty prefix stays empty, with or without the slash after the
// bucket.
TEST(S3Url, BucketAndPrefix) {
  const std::tuple<const char*, const char*, const char*> good[] = {
      {"s3://assets", "assets", ""},
      {"s3://assets/", "assets", ""},
      {"s3://my.assets-1/live", "my.assets-1", "live/"},
      {"s3://assets/game/live/", "assets", "game/live/"},
  };
  for (const auto& [text, bucket, prefix] : good) {
    const auto location = parse_s3_url(text);
    ASSERT_TRUE(location) << text << ": " << location.error();
    EXPECT_EQ(location->bucket, bucket);
    EXPECT_EQ(location->prefix, prefix);
  }
  // "b1" fails on length alone, with two characters where three are the minimum, and "Assets" on
  // its capital. An empty segment is refused at the start of the prefix as well as inside it.
  const std::pair<const char*, const char*> bad[] = {
      {"https://assets/live", "\"https://assets/live\" is not of the form s3://BUCKET[/PREFIX]"},
      {"s3://", "\"s3://\": \"\" is not a bucket name (3 to 63 of a-z, 0-9, '-' and '.')"},
      {"s3://Assets",
       "\"s3://Assets\": \"Assets\" is not a bucket name (3 to 63 of a-z, 0-9, "
       "'-' and '.')"},
      {"s3://b1/x",
       "\"s3://b1/x\": \"b1\" is not a bucket name (3 to 63 of a-z, 0-9, '-' and '.')"},
      {"s3://assets//live", "\"s3://assets//live\": the prefix has an empty path segment"},
      {"s3://assets/a//b", "\"s3://assets/a//b\": the prefix has an empty path segment"},
  };
  for (const auto& [text, message] : bad) {
    const auto location = parse_s3_url(text);
    ASSERT_FALSE(location) << text;
    EXPECT_EQ(location.error(), message);
  }
}

}  // namespace
}  // namespace wendlecrow::net

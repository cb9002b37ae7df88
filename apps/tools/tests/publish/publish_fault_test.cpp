// Faults a publish must survive or report clearly: a run of SlowDown answers (retried), a body
// damaged on the way (the store checks it against x-amz-content-sha256), a wrong secret (the
// store's code and message, and no secret in any output), a store that stops answering (bounded
// time), an oversized error body (bounded). A small front stands between publish and the store
// where the store cannot produce the fault itself.
#include "publish_fixture.hpp"
#include "wendlecrow/testing/faulty_front.hpp"
#include "wendlecrow/testing/locations.hpp"

namespace wendlecrow::tools::test {
namespace {

using testing::Fault;
using testing::FaultyFront;

class PublishFault : public PublishTest {
 protected:
  // Does what publish() does with the same credentials and destination, except that the endpoint
  // is the front, so each request can be tampered with before the store sees it. Options go before
  // the two positional arguments.
  testing::ProcessResult publish_through(const FaultyFront& front,
                                         const std::filesystem::path& source,
                                         std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {testing::packsplit_exe(), "publish", "--endpoint",
                                     front.endpoint()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(source.string());
    argv.push_back(dest());
    return testing::run_process(argv, credentials(), 240);
  }
};

TEST_F(PublishFault, ARunOfSlowDownAnswersIsRetriedAndThePublishSucceeds) {
  const auto source = bake(make_resources(10, 31));
  // With one job the uploads go one after another, so all four faults can fall on the attempts of
  // a single PUT. That is one less than the five attempts after which the silent store test sees
  // the client give up.
  FaultyFront front(store().port(), Fault::SlowDown, 4, "PUT");
  const auto run = publish_through(front, source, {"--jobs", "1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Proves that the faults were really delivered. A publish that never met them would succeed too.
  EXPECT_EQ(front.faults(), 4u);
  const auto verified = verify_public();
  EXPECT_EQ(verified.status, 0) << verified.out;
}

TEST_F(PublishFault, ABodyDamagedOnTheWayIsRejectedByTheStoreAndNothingElseGoesUp) {
  const auto source = bake(make_resources(10, 35));
  // Only one body is damaged, so a second attempt would have gone through. Failure after a single
  // fault shows that BadDigest is not retried.
  FaultyFront front(store().port(), Fault::CorruptBody, 1, "PUT");
  const auto run = publish_through(front, source, {"--jobs", "1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(front.faults(), 1u);
  EXPECT_NE(run.err.find(" HTTP 400 BadDigest"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("(stopped before manifest.json: DEST still serves the release it served "
                         "before)"),
            std::string::npos)
      << run.err;
  // Read directly from the store, not through the front. Neither of these two files may exist
  // after the stop, so no release has gone live.
  const auto keys = keys_of(*store_client(bucket_));
  EXPECT_FALSE(keys.contains("live/manifest.json"));
  EXPECT_FALSE(keys.contains("live/boot.wca"));
}

TEST_F(PublishFault, AWrongSecretStopsThePublishWithTheStoresErrorAndNoSecretInAnyOutput) {
  const auto source = bake(make_resources(10, 32));
  const std::string secret = "wrong-secret-4f9c2a", token = "session-token-77d1e0";
  // publish() appends these entries after the regular credentials, so the wrong secret follows the
  // right one in the list and has to win for the test to work.
  const auto run = publish(source, {}, "live",
                           {{"AWS_SECRET_ACCESS_KEY", secret}, {"AWS_SESSION_TOKEN", token}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The first request is the listing of the bucket, and the publish must already fail there,
  // before it has anything to upload.
  EXPECT_NE(run.err.find(fmt::format("Error: GET s3://{}/: HTTP 403 ", bucket_)), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("SignatureDoesNotMatch: The request signature we calculated does not "
                         "match"),
            std::string::npos)
      << run.err;
  for (const std::string& text : {run.out, run.err}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(token), std::string::npos);
  }
  // No earlier call has moved the log position, so this looks at the whole log of the bucket so
  // far, and a single attempted write would fail it.
  for (const auto& request : requests_since_last()) EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(keys_of(*store_client(bucket_)).size(), 0u);
}

TEST_F(PublishFault, AStoreThatStopsAnsweringEndsInBoundedTimeWithAClearError) {
  const auto source = bake(make_resources(5, 33));
  FaultyFront front(store().port(), Fault::Silent);
  const auto run = publish_through(front, source, {"--timeout", "1"});
  EXPECT_EQ(run.status, 1);
  // All five attempts and the waits between them have to fit in this limit. Without a timeout on
  // each attempt the run would hang on the first request.
  EXPECT_LT(run.seconds, 30.0);
  EXPECT_NE(run.err.find(fmt::format("Error: GET s3://{}/: ", bucket_)), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("(gave up after 5 attempts)"), std::string::npos) << run.err;
  // Each attempt has to reach the front, so the number in the message is checked against what was
  // really sent.
  EXPECT_EQ(front.faults(), 5u);
}

TEST_F(PublishFault, AnOversizedErrorBodyIsReadOnlyInPart) {
  const auto source = bake(make_resources(5, 34));
  // For this fault the number is the size of the body, not a count of faults: 1 << 30 bytes is 1
  // GiB.
  FaultyFront front(store().port(), Fault::HugeErrorBody, 1ull << 30);
  const auto run = publish_through(front, source);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("HTTP 400 InvalidRequest"), std::string::npos) << run.err.substr(0, 500);
  EXPECT_LT(run.err.size(), 1000u);
  // 256 * 1024 KiB is 256 MiB, a quarter of the body, so a client that held all of it in memory
  // could not stay below the limit.
  EXPECT_LT(run.max_rss_kib, 256 * 1024) << "a 1 GiB error body was read whole";
}

}  // namespace
}  // namespace wendlecrow::tools::test

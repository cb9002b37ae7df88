// A publish of a second release killed with SIGKILL at several points: each time, what anyone
// reads at DEST verifies clean (the old release or the new one), and the next run completes,
// sends only what is still missing, and verifies clean.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "publish_fixture.hpp"
#include "wendlecrow/manifest/v2.hpp"
#include "wendlecrow/testing/locations.hpp"

extern char** environ;

namespace wendlecrow::tools::test {
namespace {

// Where in the publish the kill lands: once the store has logged this write.
enum class KillPoint { FirstShard, FirstLink, FirstIndexFile, Manifest };

class PublishKill : public PublishTest {
 protected:
  // Starts a publish in the background, with output to /dev/null.
  pid_t start_publish(const std::filesystem::path& source, const std::string& prefix) {
    std::vector<std::string> args = {
        testing::packsplit_exe(), "publish",       "--jobs",    "2", "--endpoint",
        store().endpoint(),       source.string(), dest(prefix)};
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    for (const auto& [name, value] : credentials()) {
      if (value) env.push_back(name + "=" + *value);
    }
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    for (auto& var : env) envp.push_back(var.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(
        ::posix_spawn(&pid, testing::packsplit_exe(), &actions, nullptr, argv.data(), envp.data()),
        0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  static bool reached(const testing::LoggedRequest& request, const std::string& prefix,
                      KillPoint point) {
    if (request.method != "PUT" || request.path.find("/" + prefix + "/") == std::string::npos) {
      return false;
    }
    const bool index =
        request.path.ends_with("/boot.wca") || request.path.find("/manifest/") != std::string::npos;
    switch (point) {
      case KillPoint::FirstShard:
        return !request.copy && !index;
      case KillPoint::FirstLink:
        return request.copy;
      case KillPoint::FirstIndexFile:
        return index;
      case KillPoint::Manifest:
        return request.path.ends_with("/manifest.json");
    }
    return false;
  }

  // Kills the publish `pid` with SIGKILL as soon as the store has logged the write of `point`
  // (the publish may just have ended by itself at the last point); returns whether the point was
  // reached.
  bool kill_at(pid_t pid, const std::string& prefix, KillPoint point) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      for (const auto& request : requests_since_last()) {
        if (reached(request, prefix, point)) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          return true;
        }
      }
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        ADD_FAILURE() << "the publish ended before the kill point";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "the publish never reached the kill point";
    return false;
  }
};

// Verify's report of DEST after a kill: nothing missing, nothing wrong, except that a convention
// link of a resource the new release changed may already serve the new bytes (links have fixed
// names, so they are replaced in place before the manifest switches; see docs/publish.md).
void expect_clean_but_replaced_links(const testing::ProcessResult& verified,
                                     const std::set<std::string>& changed_links) {
  std::istringstream lines(verified.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("verify: ")) continue;
    const std::string path = line.substr(0, line.find(':'));
    EXPECT_TRUE(changed_links.contains(path)) << line;
  }
}

TEST_F(PublishKill, EveryKillLeavesAReleaseLiveAndTheNextRunFinishesTheJob) {
  // The boot pack of these releases is the same (a changed one, like the catalogs, is replaced
  // in place just before the manifest).
  const Resources first = make_resources(40, 21);
  Resources second = first;
  int changed = 0;
  for (auto& [key, bytes] : second) {
    if (changed++ % 3 == 0) bytes.push_back('2');
  }
  second[{"eor/portal", 0x0B000001}] = {'n', 'e', 'w'};
  const auto s1 = bake(first), s2 = bake(second);
  ASSERT_EQ(testing::read_file(s1 / "boot.wca"), testing::read_file(s2 / "boot.wca"));
  std::set<std::string> changed_links;
  for (const auto& [key, bytes] : second) {
    const auto before = first.find(key);
    if (before != first.end() && before->second != bytes) {
      changed_links.insert(
          fmt::format("shards/{}/0x{:08X}.bin", manifest::namespace_slug(key.first), key.second));
    }
  }

  const std::pair<KillPoint, const char*> points[] = {{KillPoint::FirstShard, "k-shard"},
                                                      {KillPoint::FirstLink, "k-link"},
                                                      {KillPoint::FirstIndexFile, "k-index"},
                                                      {KillPoint::Manifest, "k-manifest"}};
  for (const auto& [point, prefix] : points) {
    SCOPED_TRACE(prefix);
    ASSERT_EQ(publish(s1, {}, prefix).status, 0);
    requests_since_last();
    ASSERT_TRUE(kill_at(start_publish(s2, prefix), prefix, point));

    expect_clean_but_replaced_links(verify_public(prefix), changed_links);
    const std::set<std::string> before_rerun = keys_of(*store_client(bucket_), prefix);
    requests_since_last();

    const auto rerun = publish(s2, {}, prefix);
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    for (const auto& request : requests_since_last()) {
      if (request.method != "PUT" || request.copy) continue;
      const std::string key = request.path.substr(bucket_.size() + 2);
      const bool rewritten_in_place = key.ends_with("/boot.wca") ||
                                      key.ends_with("/manifest.json") ||
                                      key.find("/manifest/") != std::string::npos;
      EXPECT_TRUE(rewritten_in_place || !before_rerun.contains(key))
          << key << " was uploaded again although the killed run had finished it";
    }
    const auto verified = verify_public(prefix);
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(publish(s2, {}, prefix).out.find("publish: 0 uploaded (0 bytes), 0 copied"), 0u);
  }
}

}  // namespace
}  // namespace wendlecrow::tools::test

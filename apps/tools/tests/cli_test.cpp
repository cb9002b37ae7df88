// The command line as a user meets it: the built executable run as a child process.
#include <gtest/gtest.h>

#include <filesystem>

#include "wendlecrow/testing/locations.hpp"
#include "wendlecrow/testing/process.hpp"
#include "wendlecrow/testing/temp_dir.hpp"

namespace wendlecrow::tools {
namespace {

using testing::ProcessResult;

ProcessResult run_cli(std::vector<std::string> args,
                      std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  // The executable's path goes first. The valueless SOURCE_DATE_EPOCH entry goes ahead of the
  // test's own entries, so that one for the same name comes after it, as
  // SourceDateEpochMustBeADecimalInteger needs.
  args.insert(args.begin(), testing::packsplit_exe());
  env.insert(env.begin(), {"SOURCE_DATE_EPOCH", std::nullopt});
  return testing::run_process(args, env);
}

TEST(Cli, HelpAndVersionGoToStdoutWithStatusZero) {
  auto help = run_cli({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Slice a wendlecrow asset bundle into content-addressable shards + a "
                          "manifest + a boot pack"),
            std::string::npos);
  for (const char* name : {"--input", "--eor-portal", "--eor-cell", "--eor-local",
                           "--boot-landblock", "--manifest-version", "--output", "0xA9B4"}) {
    EXPECT_NE(help.out.find(name), std::string::npos) << name;
  }
  EXPECT_EQ(help.err, "");

  for (const char* flag : {"--version", "-V"}) {
    auto version = run_cli({flag});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "wendlecrow-tools 0.1.0\n");
  }
}

TEST(Cli, CommandLineErrorsExitTwoBeforeTheStartingLine) {
  testing::TempDir dir;
  const std::string out = (dir / "o").string();
  // In order: --input mixed with the --eor options, no --output, an option without its value, then
  // values that do not parse and options that do not exist. 100000000 has nine hex digits and is
  // 2^32, one more than a u32 holds.
  const std::vector<std::string> cases[] = {
      {"--input", "a.wca", "--eor-cell", "b.dat", "--output", out},
      {"--input", "a.wca", "--eor-portal", "b.dat", "--output", out},
      {"--eor-portal", "p.dat"},
      {"--output"},
      {"--output", out, "--boot-landblock", "0x"},
      {"--output", out, "--boot-landblock", "100000000"},
      {"--output", out, "--manifest-version", "two"},
      {"--output", out, "--manifest-version", "-1"},
      {"--output", out, "--no-such-option", "1"},
      {"--output", out, "-o", "x"},
  };
  for (const auto& args : cases) {
    auto run = run_cli(args);
    EXPECT_EQ(run.status, 2) << args[0] << " " << args[1];
    // An empty standard output shows that the run stopped before the starting line was printed.
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage:"), std::string::npos);
    EXPECT_NE(run.err.find("--help"), std::string::npos);
  }
  // The cases share one output path, so this single check after the loop covers them all: a
  // refused command line creates no output directory.
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(Cli, BadBootLandblockNamesOptionValueAndReason) {
  auto run = run_cli({"--output", "o", "--boot-landblock", "0x"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--boot-landblock"), std::string::npos);
  // The message quotes the value as typed, while the reason speaks of an empty string because no
  // digits follow the 0x prefix.
  EXPECT_NE(run.err.find(R"(invalid hex u32 "0x": cannot parse integer from empty string)"),
            std::string::npos)
      << run.err;
}

// "--name=" gives the option the empty value; the next argument is never taken for it.
TEST(Cli, EmptyValueAfterEqualsIsTheEmptyString) {
  // In the second case A9B4 follows the empty option and would be a valid landblock, so a parser
  // that took the next argument as the value would not give this reason.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--boot-landblock=", "--output", "o"},
       R"(invalid hex u32 "": cannot parse integer from empty string)"},
      {{"--output", "o", "--boot-landblock=", "A9B4"},
       R"(invalid hex u32 "": cannot parse integer from empty string)"},
      {{"--manifest-version=", "--output", "o"}, "cannot parse integer from empty string"},
  };
  for (const auto& [args, reason] : cases) {
    auto run = run_cli(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_NE(run.err.find(reason), std::string::npos) << run.err;
    // A quoted "--output" in the message would mean that the next argument had been taken as the
    // option's value.
    EXPECT_EQ(run.err.find("\"--output\""), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// With or without --packs: the command line refuses --packs only for a version it knows lacks
// them, and leaves a version this build does not bake to the bake's own message.
TEST(Cli, UnsupportedManifestVersionFailsAfterTheStartingLine) {
  // One version above the supported range of 1 to 2 and one below it.
  for (const char* version : {"3", "0"}) {
    for (const bool packs : {false, true}) {
      testing::TempDir dir;
      const auto out = dir / "never";
      std::vector<std::string> args{"--output", out.string(), "--manifest-version", version};
      if (packs) args.emplace_back("--packs");
      auto run = run_cli(args);
      SCOPED_TRACE(packs ? "with --packs" : "without --packs");
      // Status 1 marks a failure of the bake itself, in contrast to the 2 of a command line that
      // is refused before the starting line.
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, std::string("packsplit: starting (manifest v") + version + ")...\n");
      // The run names no input and is still refused for its version, before the output directory
      // is created.
      EXPECT_EQ(run.err, std::string("Error: Validation(\"unsupported manifest version ") +
                             version + ": this build supports 1 or 2\")\n");
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
}

TEST(Cli, SourceDateEpochMustBeADecimalInteger) {
  testing::TempDir dir;
  const auto out = dir / "o";
  // This entry follows the one run_cli puts in front for the same name. A bad value in the
  // environment is treated like a bad option: status 2, nothing on standard output and no output
  // directory.
  auto run = run_cli({"--output", out.string()}, {{"SOURCE_DATE_EPOCH", "yesterday"}});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(run.err.find(R"(SOURCE_DATE_EPOCH)"), std::string::npos);
  EXPECT_NE(run.err.find(R"("yesterday")"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace wendlecrow::tools

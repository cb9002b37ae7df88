// `packsplit publish SOURCE s3://BUCKET[/PREFIX]`: the command line. SOURCE is verified as
// `verify` checks it before anything is sent; the publisher (publisher.hpp) then ships it.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <iostream>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/manifest/layout.hpp"
#include "wendlecrow/net/s3_config.hpp"
#include "wendlecrow/tools/packsplit/progress.hpp"
#include "wendlecrow/tools/publisher.hpp"
#include "wendlecrow/tools/subcommands.hpp"
#include "wendlecrow/tools/verify.hpp"

namespace wendlecrow::tools {
namespace {

// Handed to both the parser and report_usage_error, so each usage error shows the same line.
constexpr const char* kUsage = "Usage: wendlecrow-tools publish [OPTIONS] SOURCE DEST";
// Help text that promises behaviour: the sending order is carried out by the publisher, while the
// exit status 1 is also returned directly by run_publish. A change to either needs a change here.
constexpr const char* kAbout =
    "Publish a baked output directory to an S3-compatible object store, DEST = "
    "s3://BUCKET[/PREFIX]. SOURCE is verified first; then only what DEST lacks is sent, in an "
    "order that keeps DEST's manifest.json pointing at objects DEST holds: shards, convention "
    "links (server-side copies), boot.wca and catalogs, manifest.json last. Credentials come "
    "from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_SESSION_TOKEN or the shared "
    "credentials file (AWS_SHARED_CREDENTIALS_FILE, AWS_PROFILE), never from the command line. "
    "Exit 0 on success, 1 on failure, 2 on a usage error";
constexpr const char* kSourceHelp = "Output directory of a bake (manifest version 1 or 2)";
constexpr const char* kDestHelp = "s3://BUCKET[/PREFIX]";
constexpr const char* kEndpointHelp =
    "Endpoint URL of the store (default: AWS_ENDPOINT_URL_S3, AWS_ENDPOINT_URL, else AWS's "
    "regional endpoint)";
constexpr const char* kRegionHelp =
    "Signing region (default: AWS_REGION, AWS_DEFAULT_REGION, else us-east-1)";
// The default described here applies when the option is left out: run_publish then does not touch
// connection.addressing and leaves the choice to resolve_s3_settings.
constexpr const char* kAddressingHelp =
    "path: http://ENDPOINT/BUCKET/KEY, virtual: http://BUCKET.ENDPOINT/KEY (default: path when "
    "an endpoint is given, virtual for AWS)";
constexpr const char* kLinksHelp =
    "copy: each convention link becomes a server-side copy of its shard; none: no links are "
    "published (clients use the catalogs)";
constexpr const char* kPruneHelp =
    "Once the new manifest is live, delete the objects under PREFIX of the forms a bake writes "
    "that neither the new release nor the release it replaced references";
constexpr const char* kDryRunHelp =
    "Print the plan (keys to upload, copy and delete, with counts and bytes); send no write";
constexpr const char* kJobsHelp = "Transfers in flight at once (kept-alive connections)";
constexpr const char* kAllowUnsignedHelp =
    "Publish an unsigned SOURCE although DEST serves a signed release (release.json); without "
    "it that is refused, so that a release never drops its signature unnoticed";
constexpr const char* kTimeoutHelp =
    "A transfer that connects or moves no byte for this many seconds fails (and is retried)";

// A PREFIX with a "." or ".." segment names keys a store refuses or resolves to other names, so
// it is refused before any request. Empty segments are refused by parse_s3_url.
std::optional<std::string> dot_segment_error(const std::string& dest_text,
                                             std::string_view prefix) {
  for (const std::string_view name : common::split_pieces(prefix, '/')) {
    // Compares whole segments, so "a/../b" is refused because of its middle piece, while names
    // that merely contain dots, such as "v1..2" or "...", pass.
    if (name == "." || name == "..") {
      return fmt::format("DEST {}: the prefix has a {} path segment",
                         common::quoted_debug(dest_text), common::quoted_debug(name));
    }
  }
  return std::nullopt;
}

// The directory's files of the tree in `directory`, with their sizes on disk.
expected<std::vector<PlannedUpload>, std::string> directory_files(
    manifest::TreeSource& source, const std::string& directory, const manifest::DirectoryRef& ref) {
  // The names come from the tree's own directory data and the sizes from the disk. The names stay
  // relative to the directory, because the plan looks them up in DEST's listing in that form.
  auto paths = manifest::directory_file_paths(source, ref);
  if (!paths) return unexpected(std::move(paths).error());
  std::vector<PlannedUpload> files;
  for (std::string& path : *paths) {
    std::error_code error;
    // This overload reports through error instead of throwing, so a file that is missing becomes a
    // message for the caller to print.
    const std::uint64_t size =
        std::filesystem::file_size(std::filesystem::path(directory) / path, error);
    if (error) return unexpected(fmt::format("{}: {}", path, common::os_error_text(error.value())));
    // The path is moved only here, after its last uses in the size lookup and the error text.
    files.push_back({std::move(path), size});
  }
  return files;
}

// SOURCE as verify checks it on disk, a signed one with the release checks of verify --key but
// the signature (publish holds no key); its problems are verify's lines on standard output.
std::optional<SourceRelease> verified_source(const std::string& directory) {
  auto source = open_source(directory, 1);
  if (!source) return std::nullopt;
  progress::stage("publish: verify SOURCE");
  SourceRelease release;
  VerifyReport report;
  const std::filesystem::path record =
      std::filesystem::path(directory) / manifest::RELEASE_RECORD_PATH;
  // symlink_status looks at the link itself, so a dangling link at the record's path still takes
  // the signed branch instead of letting SOURCE pass as unsigned.
  if (std::filesystem::exists(std::filesystem::symlink_status(record))) {
    // verify_signed loads the tree as part of its checks, so this branch takes the tree and the
    // record from its result and does not call load_tree.
    SignedVerifyReport checked = verify_signed(*source, {});
    report = checked.report;
    release.record = std::move(checked.record);
    if (checked.tree) release.tree = std::move(*checked.tree);
  } else {
    release.tree = manifest::load_tree(*source);
    report = verify_tree(*source, release.tree);
  }
  // Stops before the pack index and the directory files are read, so those steps work on a tree
  // that verified without problems.
  if (report.problems > 0) {
    std::cerr << fmt::format("Error: SOURCE {} has {} (listed above); nothing was sent",
                             common::quoted_debug(directory), problem_count(report.problems))
              << std::endl;
    return std::nullopt;
  }
  // Packs are optional. The index is loaded here because the planner needs the digest and size of
  // each pack to compare them with DEST's listing.
  if (release.tree.packs) {
    auto index = manifest::load_pack_index(*source, *release.tree.packs);
    if (!index) {
      std::cerr << fmt::format("Error: SOURCE {}: {}: {}; nothing was sent",
                               common::quoted_debug(directory), release.tree.packs->url,
                               index.error())
                << std::endl;
      return std::nullopt;
    }
    release.packs = std::move(*index);
  }
  // Also optional; without it release.directory keeps its initial state.
  if (release.tree.directory) {
    auto files = directory_files(*source, directory, *release.tree.directory);
    if (!files) {
      std::cerr << fmt::format("Error: SOURCE {}: {}; nothing was sent",
                               common::quoted_debug(directory), files.error())
                << std::endl;
      return std::nullopt;
    }
    release.directory = std::move(*files);
  }
  return release;
}

}  // namespace

// Checks run from cheap to expensive: the command line, the form of DEST and SOURCE, the
// connection settings, and then the verification of SOURCE, which reads the tree. Publishing
// starts after all of them have passed.
int run_publish(int argc, const char* const* argv) {
  CLI::App app(kAbout, "wendlecrow-tools publish");
  PublishOptions options;
  // An empty string stands for an option that was not given. links starts as "copy" instead, so
  // that capture_default_str can show it in the help.
  std::string dest_text, endpoint, region, addressing, links = "copy";
  app.add_option("SOURCE", options.source, kSourceHelp)->type_name("")->required();
  app.add_option("DEST", dest_text, kDestHelp)->type_name("")->required();
  app.add_option("--endpoint", endpoint, kEndpointHelp)->type_name("URL");
  app.add_option("--region", region, kRegionHelp)->type_name("REGION");
  // IsMember refuses other words during parsing, so the conversions further down need to test for
  // one value only and can take the rest as the other. The same holds for --links.
  app.add_option("--addressing", addressing, kAddressingHelp)
      ->type_name("path|virtual")
      ->check(CLI::IsMember({"path", "virtual"}));
  app.add_option("--links", links, kLinksHelp)
      ->type_name("copy|none")
      ->capture_default_str()
      ->check(CLI::IsMember({"copy", "none"}));
  app.add_flag("--prune", options.prune, kPruneHelp);
  app.add_flag("--dry-run", options.dry_run, kDryRunHelp);
  app.add_flag("--allow-unsigned", options.allow_unsigned, kAllowUnsignedHelp);
  // The range refuses 0, so at least one transfer can run; the default shown in the help is the
  // initial value of options.jobs.
  app.add_option("--jobs", options.jobs, kJobsHelp)
      ->type_name("N")
      ->capture_default_str()
      ->check(CLI::Range(1u, 256u));
  // 0 is refused here too, so the timeout cannot be switched off, and the longest is one hour.
  app.add_option("--timeout", options.timeout, kTimeoutHelp)
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::Range(1L, 3600L));
  // A returned status means that the run ends here with that exit code; an empty one means carry
  // on.
  if (auto status = parse_command_line(app, kUsage, argc, argv)) return *status;

  auto dest = net::parse_s3_url(dest_text);
  if (!dest) return report_usage_error(kUsage, "DEST " + dest.error());
  if (auto error = dot_segment_error(dest_text, dest->prefix)) {
    return report_usage_error(kUsage, *error);
  }
  // verified_source looks for the record and reads file sizes through std::filesystem, which needs
  // a local path.
  if (manifest::is_url(options.source)) {
    return report_usage_error(kUsage, "SOURCE must be an output directory, not a URL");
  }
  // Moved after the prefix check, which still reads dest->prefix.
  options.dest = std::move(*dest);
  // An explicitly empty value acts like a missing option, so the environment or the default
  // decides.
  if (!endpoint.empty()) options.connection.endpoint = endpoint;
  if (!region.empty()) options.connection.region = region;
  if (!addressing.empty()) {
    options.connection.addressing =
        addressing == "path" ? net::Addressing::Path : net::Addressing::Virtual;
  }
  options.links = links == "none" ? LinkMode::None : LinkMode::Copy;

  // Done before SOURCE is verified, so that a wrong setting does not cost a full read of the tree
  // first. The result is 1 and not a usage error, because the environment can be the cause as well
  // as the command line.
  auto settings = net::resolve_s3_settings(options.connection, net::process_environment());
  if (!settings) {
    std::cerr << "Error: " << settings.error() << std::endl;
    return 1;
  }
  // Has to come before verified_source, which announces the first stage.
  progress::enable_if_terminal();
  const auto release = verified_source(options.source);
  if (!release) return 1;
  return publish(options, std::move(*settings), *release);
}

}  // namespace wendlecrow::tools

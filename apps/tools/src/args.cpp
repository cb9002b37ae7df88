/*
 * Turns the bake's command line and SOURCE_DATE_EPOCH into PacksplitOptions or an exit status, and
 * holds the number parsers, validators and usage-error printing that other commands can share.
 * define_options binds each option to a text field of RawArgs, and validators run the parsers
 * while CLI11 reads the arguments. parse_args then parses the accepted text a second time to get
 * the values, so a validator and the matching conversion must use the same parser. Rules that span
 * several options, and the environment, are checked after that.
 */
#include "wendlecrow/tools/args.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <tuple>

#include "packsplit/manifest_versions.hpp"
#include "wendlecrow/common/text.hpp"

namespace wendlecrow::tools {
namespace {

constexpr const char* kAbout =
    "Slice a wendlecrow asset bundle into content-addressable shards + a manifest + a boot pack";
constexpr const char* kVersion = "wendlecrow-tools 0.1.0";
constexpr const char* kUsage = "Usage: wendlecrow-tools [OPTIONS] --output <DIR>";

constexpr const char* kInputHelp =
    "Existing WCA bundle to shard. Mutually-exclusive with `--eor-portal` / `--eor-cell` / "
    "`--eor-local`";
constexpr const char* kPortalHelp =
    "Canonical retail `client_portal.dat`. Read into the `eor/portal` namespace";
constexpr const char* kCellHelp =
    "Canonical retail `client_cell_1.dat`. Read into the `eor/cell` namespace";
constexpr const char* kLocalHelp =
    "Canonical retail `client_local_English.dat`. Read into the `eor/local` namespace";
constexpr const char* kBootLandblockHelp =
    "Spawn-area landblock for boot-pack inclusion. Hex (`0xA9B4`, default Marrowgate). "
    "String-default rather than typed-default so the value flows through `parse_hex_u32` once — "
    "a typed default would be rendered as a decimal number and then re-parsed as hex, scrambling "
    "the value";
constexpr const char* kManifestVersionHelp =
    "Manifest schema version to emit (1 or 2). Phase 5.2 obj 5 added v2 as the new default; v1 "
    "stays available for one release cycle to drain in-flight CDN deploys. v2 emission produces a "
    "≈2 KB top-level JSON + per-namespace binary catalogs in `manifest/` + 2-level-prefix shard "
    "layout + convention-URL symlinks";
constexpr const char* kOutputHelp =
    "Output directory. Created if missing. Will contain `manifest.json`, `shards/`, `boot.wca`, "
    "and (v2 only) `manifest/<namespace>.bin` per-namespace catalogs";
constexpr const char* kPruneHelp =
    "After a successful bake, removes shards, links and catalogs of earlier bakes that this bake "
    "does not use, and prints how many files and bytes it removed";
constexpr const char* kPacksHelp =
    "Also write area packs: the shards' bytes laid out area by area in packs/<sha256>.pack files, "
    "and packs/<sha256>.index, named by manifest.json, that says where each content lies, so a "
    "client loads an area with a few range requests. Over an earlier bake with packs, its packs "
    "stay while at least half of their bytes are live; only what they lack is packed anew. "
    "Manifest version 2 only";
constexpr const char* kDirectoryHelp =
    "Also write the paged directory: directory/<sha256>.page files that list what each area of "
    "the world needs and where each resource lies (size, digest, and pack and offset or shard), "
    "below directory/<sha256>.root, named by manifest.json, so a client loads an area or one "
    "resource with a few small requests instead of the catalogs and the pack index. Pages are "
    "named by their content: a release changes only the pages of what changed. Works with and "
    "without --packs. Manifest version 2 only";
constexpr const char* kJobsHelp =
    "Worker threads for reading, hashing and writing (default: the number of online processors). "
    "1 bakes sequentially; the output is the same for any number";
constexpr const char* kSignKeyHelp =
    "Sign the release with this Ed25519 private key (PEM, as `packsplit keygen` or `openssl "
    "genpkey -algorithm ed25519` writes it; refused when group or others can access the file): "
    "after manifest.json, copies of it, every catalog and boot.wca go to snapshots/<sha256>, "
    "then release.json names them by SHA-256 and size, signed";
constexpr const char* kReleaseVersionHelp =
    "Version of the signed release (default: the version in the output directory's release.json "
    "+ 1, or 1); refused unless above that version";
constexpr const char* kExpiresHelp =
    "The signed release expires this long after the bake: a number followed by s, m, h, d or w "
    "(e.g. 30d); default: never";
constexpr const char* kEpilogue =
    "Environment:\n"
    "  PACKSPLIT_LOG       log filter, e.g. `warn` or `wendlecrow_dat::archive=warn` (default: "
    "errors only)\n"
    "  SOURCE_DATE_EPOCH   if set, `generated_at` uses these seconds since 1970 instead of the "
    "clock, for reproducible bakes\n"
    "\n"
    "Commands that read a baked tree (each has its own --help):\n"
    "  packsplit verify SOURCE             check everything a client relies on\n"
    "  packsplit ls SOURCE [NAMESPACE]     list the resources\n"
    "  packsplit cat SOURCE NAMESPACE ID   print one resource's bytes\n"
    "  packsplit diff OLD NEW              resources and files that differ between two bakes\n"
    "  packsplit report SOURCE             an HTML page of a bake (with --base: its changes)\n"
    "\n"
    "Signing key pairs for --sign-key:\n"
    "  packsplit keygen KEY                write KEY (private, mode 0600) and KEY.pub";

// The ways parse_u32 can fail. It carries no text, so parse_hex_u32 and parse_dec_u32 can each
// word their own message through describe.
enum class IntErrorKind { Empty, InvalidDigit, PosOverflow };

std::string_view describe(IntErrorKind kind) {
  switch (kind) {
    case IntErrorKind::Empty:
      return "cannot parse integer from empty string";
    case IntErrorKind::InvalidDigit:
      return "invalid digit found in string";
    case IntErrorKind::PosOverflow:
      // Leaves the switch for the return below it, so the function ends in a return on every path.
      // With no default label, a compiler can warn when a new kind is added without a text.
      break;
  }
  return "number too large to fit in target type";
}

// Value of a digit or letter in either case, up to 35 for z; other characters give 99. The caller
// needs only one test against its radix: in hex, 'g' gives 16 and is refused just as '-' is with
// 99.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Unsigned 32-bit parse in `radix`: one leading '+' allowed, '-' is an invalid digit.
expected<std::uint32_t, IntErrorKind> parse_u32(std::string_view digits, int radix) {
  if (digits.empty()) return unexpected(IntErrorKind::Empty);
  // A sign alone counts as a bad digit. Without this test, "+" would be empty once its sign is
  // removed, the loop would not run, and the result would be 0.
  if (digits == "+" || digits == "-") return unexpected(IntErrorKind::InvalidDigit);
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int digit = digit_value(c);
    if (digit >= radix) return unexpected(IntErrorKind::InvalidDigit);
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Tested after every digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // the 64-bit arithmetic cannot wrap, however long the text. "4294967296" in decimal fails at
    // its last digit, while leading zeros do no harm.
    if (value > 0xFFFFFFFFu) return unexpected(IntErrorKind::PosOverflow);
  }
  return static_cast<std::uint32_t>(value);
}

// Signed decimal seconds; a leading '-' is allowed and a '+' is not. The error is just the refused
// text, because source_date_epoch words the message itself.
expected<std::int64_t, std::string> parse_epoch(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  // Eighteen digits reach at most 999999999999999999, below the int64 limit of about 9.22e18, so
  // the loop needs no overflow test. Leading zeros count towards the eighteen.
  if (digits.empty() || digits.size() > 18) return unexpected(std::string(text));
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return unexpected(std::string(text));
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// "30d": a whole number of seconds, minutes, hours, days or weeks, at least one second and at
// most about a century.
expected<std::int64_t, std::string> parse_duration(std::string_view text) {
  // Seconds per unit; the count in front of the letter is multiplied by this.
  constexpr std::pair<char, std::int64_t> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 604800}};
  const std::string error =
      fmt::format("invalid duration {}: expected a number followed by s, m, h, d or w (e.g. 30d)",
                  common::quoted_debug(text));
  // The shortest valid text is one digit and a unit. This also keeps the back() and front() calls
  // below away from an empty text.
  if (text.size() < 2) return unexpected(error);
  const auto unit = std::find_if(std::begin(kUnits), std::end(kUnits),
                                 [&](const auto& u) { return u.first == text.back(); });
  auto count = parse_dec_u32(text.substr(0, text.size() - 1));
  // The '+' has to be refused here because parse_dec_u32 accepts one in front. The unit is tested
  // before the multiplication below dereferences it.
  if (unit == std::end(kUnits) || !count || *count == 0 || text.front() == '+') {
    return unexpected(error);
  }
  // The largest product, 4294967295 weeks, is about 2.6e15 seconds and fits in 64 bits, so the
  // limit can be tested after multiplying.
  const std::int64_t seconds = static_cast<std::int64_t>(*count) * unit->second;
  // The limit is 36600 days, or 3162240000 seconds, and is itself allowed: "36600d" passes and
  // "36601d" is refused.
  if (seconds > 100ll * 366 * 86400) {
    return unexpected(
        fmt::format("invalid duration {}: more than 100 years", common::quoted_debug(text)));
  }
  return seconds;
}

// A release version: 1 to 2^53 - 1, so that every reader holds it exactly.
expected<std::uint64_t, std::string> parse_release_version(std::string_view text) {
  std::uint64_t value = 0;
  // Sixteen digits is the length of 9007199254740991, the largest version allowed. Capping the
  // length keeps a valid value far from wrapping before the range test after the loop.
  bool valid = !text.empty() && text.size() <= 16;
  for (const char c : text) {
    valid = valid && c >= '0' && c <= '9';
    // Runs on even after a bad character or for an overlong text. The arithmetic is unsigned, so
    // wrapping is well defined, and the result is dropped because valid never becomes true again.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!valid || value == 0 || value > (1ull << 53) - 1) {
    return unexpected(
        fmt::format("invalid release version {}: expected a whole number from 1 to "
                    "9007199254740991",
                    common::quoted_debug(text)));
  }
  return value;
}

// Makes a CLI11 validator from a parser that returns a value or an error text. CLI11 takes an
// empty string as acceptance and anything else as the message to show. The parsed value is thrown
// away and the option's text is left unchanged, so parse_args has to parse it again.
template <class Parse>
CLI::Validator validator_of(Parse parse, const char* name) {
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        auto parsed = parse(value);
        return parsed ? std::string() : parsed.error();
      },
      "", name);
}

CLI::Validator dec_u32_validator() { return validator_of(parse_dec_u32, "u32"); }

// Not built with validator_of because 0 is a valid u32 but not a usable number of jobs.
CLI::Validator jobs_validator() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        auto parsed = parse_dec_u32(value);
        if (!parsed) return parsed.error();
        return *parsed == 0 ? "at least one job is needed" : std::string();
      },
      "", "jobs");
}

// The default number of jobs: one per online processor.
std::size_t online_processors() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 when it cannot tell; one job is then used, so the result is at least 1.
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

// The options' text as CLI11 stores it. define_options binds these fields by reference, so the
// object must stay alive and in place until parsing is done. The two numeric defaults must be
// texts their parsers accept, since parse_args dereferences the results without testing them. An
// empty string does not show whether an option was given; app.count does.
struct RawArgs {
  std::string input, eor_portal, eor_cell, eor_local;
  std::string boot_landblock = "0xA9B4";
  std::string manifest_version = "2";
  std::string output;
  bool prune = false;
  bool packs = false;
  bool directory = false;
  std::string jobs;
  std::string sign_key, release_version, expires;
};

void define_options(CLI::App& app, RawArgs& raw) {
  app.set_version_flag("-V,--version", kVersion);
  app.footer(kEpilogue);
  auto* input = app.add_option("--input", raw.input, kInputHelp)->type_name("WCA");
  auto* portal = app.add_option("--eor-portal", raw.eor_portal, kPortalHelp)->type_name("DAT");
  auto* cell = app.add_option("--eor-cell", raw.eor_cell, kCellHelp)->type_name("DAT");
  auto* local = app.add_option("--eor-local", raw.eor_local, kLocalHelp)->type_name("DAT");
  // capture_default_str copies the field's present text into the help, so the default has to be in
  // RawArgs before this call.
  app.add_option("--boot-landblock", raw.boot_landblock, kBootLandblockHelp)
      ->type_name("BOOT_LANDBLOCK")
      ->capture_default_str()
      ->check(hex_u32_validator());
  app.add_option("--manifest-version", raw.manifest_version, kManifestVersionHelp)
      ->type_name("VERSION")
      ->capture_default_str()
      ->check(dec_u32_validator());
  app.add_option("--output", raw.output, kOutputHelp)->type_name("DIR")->required();
  app.add_flag("--prune", raw.prune, kPruneHelp);
  app.add_flag("--packs", raw.packs, kPacksHelp);
  app.add_flag("--directory", raw.directory, kDirectoryHelp);
  app.add_option("--jobs", raw.jobs, kJobsHelp)->type_name("N")->check(jobs_validator());
  auto* sign_key = app.add_option("--sign-key", raw.sign_key, kSignKeyHelp)->type_name("FILE");
  // needs(sign_key) makes this option without --sign-key a usage error, as it does for --expires
  // below.
  app.add_option("--release-version", raw.release_version, kReleaseVersionHelp)
      ->type_name("N")
      ->check(validator_of(parse_release_version, "release version"))
      ->needs(sign_key);
  app.add_option("--expires", raw.expires, kExpiresHelp)
      ->type_name("DURATION")
      ->check(validator_of(parse_duration, "duration"))
      ->needs(sign_key);
  // CLI11 applies an exclusion in both directions, so one call per DAT is enough. The DAT options
  // do not exclude each other and can be combined.
  for (auto* dat : {portal, cell, local}) input->excludes(dat);
}

// Tells an option that was not given (nullopt) from one given an empty value (an empty path) by
// counting its occurrences, which the bound string alone cannot do.
std::optional<std::filesystem::path> given(const CLI::App& app, const char* name,
                                           const std::string& value) {
  if (app.count(name) == 0) return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

// Hands back the status it was given, so a caller can print the error and return in one
// expression.
int report_usage_error(std::string_view usage, std::string_view message, int status) {
  std::cerr << "error: " << message << "\n\n"
            << usage << "\n\nFor more information, try '--help'.\n";
  return status;
}

// nullopt means the arguments were parsed and the command should go on; a value is the exit status
// to end with, 0 after the version text. The help and version exceptions derive from
// CLI::ParseError, so their handlers must stay ahead of the general one, or asking for help would
// be reported as a usage error.
std::optional<int> parse_command_line(CLI::App& app, std::string_view usage, int argc,
                                      const char* const* argv, int usage_status) {
  try {
    app.parse(reversed_arguments(argc, argv));
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    return report_usage_error(usage, e.what(), usage_status);
  }
  return std::nullopt;
}

// CLI11's parse from a vector takes arguments from the back, so they are listed last to first,
// without argv[0]. A long option with nothing after its '=' is split into a name and an explicit
// empty value: "--output=" then "--packs" becomes "--packs", "", "--output", which is read from
// the back as --output, an empty value, --packs.
std::vector<std::string> reversed_arguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = argc - 1; i >= 1; --i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("--") && argument.size() > 3 && argument.ends_with('=')) {
      arguments.emplace_back();  // the value, empty (reversed order: it comes first)
      arguments.emplace_back(argument.substr(0, argument.size() - 1));
    } else {
      arguments.emplace_back(argument);
    }
  }
  return arguments;
}

// The prefix is optional: "0xA9B4", "0XA9B4" and "a9b4" all give 43444. "0x" alone leaves no
// digits and gets the empty-string error, with the message quoting the text as it was typed.
expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text) {
  std::string_view digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
  }
  auto value = parse_u32(digits, 16);
  if (!value) {
    return unexpected(
        fmt::format("invalid hex u32 {}: {}", common::quoted_debug(text), describe(value.error())));
  }
  return *value;
}

CLI::Validator hex_u32_validator() { return validator_of(parse_hex_u32, "hex u32"); }

// Unlike the hex parser, the error does not quote the text. parse_duration discards it and gives
// its own message.
expected<std::uint32_t, std::string> parse_dec_u32(std::string_view text) {
  auto value = parse_u32(text, 10);
  if (!value) return unexpected(std::string(describe(value.error())));
  return *value;
}

// Three outcomes: an error, no value when the variable is unset, or the seconds. A variable set to
// an empty text is an error, not the same as unset.
expected<std::optional<std::int64_t>, std::string> source_date_epoch() {
  const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
  if (epoch == nullptr) return std::nullopt;
  auto seconds = parse_epoch(epoch);
  if (!seconds) {
    return unexpected(fmt::format(
        "invalid value {} for environment variable SOURCE_DATE_EPOCH: expected decimal seconds "
        "since 1970",
        common::quoted_debug(std::string_view(epoch))));
  }
  return *seconds;
}

// The conversions below are dereferenced without a test because the validators have already run
// the same parsers on any text the user gave. Adding an option with a conversion here means adding
// its validator in define_options too.
std::variant<PacksplitOptions, ExitNow> parse_args(int argc, const char* const* argv) {
  CLI::App app(kAbout, "wendlecrow-tools");
  RawArgs raw;
  define_options(app, raw);
  if (auto status = parse_command_line(app, kUsage, argc, argv)) return ExitNow{*status};

  PacksplitOptions options;
  options.input = given(app, "--input", raw.input);
  options.eor_portal = given(app, "--eor-portal", raw.eor_portal);
  options.eor_cell = given(app, "--eor-cell", raw.eor_cell);
  options.eor_local = given(app, "--eor-local", raw.eor_local);
  // The default text goes through the same parser as a user's value.
  options.boot_landblock = *parse_hex_u32(raw.boot_landblock);
  options.manifest_version = *parse_dec_u32(raw.manifest_version);
  options.output = raw.output;
  options.prune = raw.prune;
  options.packs = raw.packs;
  options.directory = raw.directory;
  // A version this build does not bake is left to the bake, which names it.
  const std::tuple<bool, std::optional<bool>, const char*> version_2_only[] = {
      {options.packs, supports_packs(options.manifest_version), "--packs"},
      {options.directory, supports_directory(options.manifest_version), "--directory"},
  };
  for (const auto& [asked, supported, name] : version_2_only) {
    // Only a definite "not supported" stops here; an empty optional passes. The first refused row
    // ends the run, so when both flags would be refused only --packs is named.
    if (asked && supported && !*supported) {
      return ExitNow{report_usage_error(kUsage, fmt::format("{} needs manifest version 2", name))};
    }
  }
  // raw.jobs is empty when the option is absent and would not parse, so the count is tested first.
  options.jobs = app.count("--jobs") > 0 ? *parse_dec_u32(raw.jobs) : online_processors();
  options.sign_key = given(app, "--sign-key", raw.sign_key);
  if (app.count("--release-version") > 0) {
    options.release_version = *parse_release_version(raw.release_version);
  }
  if (app.count("--expires") > 0) options.expires_after = *parse_duration(raw.expires);
  // Read after the command line, so a bad SOURCE_DATE_EPOCH does not get in the way of --help or
  // --version.
  auto epoch = source_date_epoch();
  if (!epoch) return ExitNow{report_usage_error(kUsage, epoch.error())};
  // Removes only the error layer; what is assigned is still an optional, empty when the variable
  // is unset.
  options.source_date_epoch = *epoch;
  return options;
}

}  // namespace wendlecrow::tools

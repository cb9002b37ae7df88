// The command line: the bake's long options parsed into PacksplitOptions, and the parsing and usage
// errors every command line of the program shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/tools/options.hpp"

namespace CLI {
class App;
class Validator;
}  // namespace CLI

namespace wendlecrow::tools {

// Parses a 32-bit hexadecimal number with an optional "0x"/"0X" prefix and one optional '+'.
// Fails with "invalid hex u32 {quoted input}: {reason}".
expected<std::uint32_t, std::string> parse_hex_u32(std::string_view text);

// The command-line check that runs parse_hex_u32 on an option's value.
CLI::Validator hex_u32_validator();

// Parses an unsigned 32-bit decimal number (one optional '+'); fails with the reason text
// ("cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type").
expected<std::uint32_t, std::string> parse_dec_u32(std::string_view text);

// The arguments after the program name in the reversed order CLI11 parses, with "--name=" split
// into "--name" and an empty value: CLI11 would otherwise take the next argument as the value.
std::vector<std::string> reversed_arguments(int argc, const char* const* argv);

// Reports a usage error on standard error: "error: {message}", the usage line and a hint to run
// with --help. Returns `status`.
int report_usage_error(std::string_view usage, std::string_view message, int status = 2);

// Parses a command line with `app` (arguments as reversed_arguments gives them). Help goes to
// standard output (status 0), so does the version where `app` has a version flag; a usage error
// is reported with report_usage_error (status `usage_status`). nullopt when the program should
// go on.
std::optional<int> parse_command_line(CLI::App& app, std::string_view usage, int argc,
                                      const char* const* argv, int usage_status = 2);

// The process ends with this status without baking: help or version printed (0), or a
// command-line error reported (2).
struct ExitNow {
  int status;
};

// SOURCE_DATE_EPOCH as whole seconds since 1970 (nullopt when unset), or the usage-error message
// for a value that is not a decimal integer.
expected<std::optional<std::int64_t>, std::string> source_date_epoch();

// Parses the process arguments. Help, version and command-line errors are printed here.
std::variant<PacksplitOptions, ExitNow> parse_args(int argc, const char* const* argv);

}  // namespace wendlecrow::tools

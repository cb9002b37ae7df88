// The command line: seven long options parsed into PacksplitOptions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wendlecrow/common/expected.hpp"
#include "wendlecrow/tools/options.hpp"

namespace CLI {
class Validator;
}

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

// The process ends with this status without baking: help or version printed (0), or a
// command-line error reported (2).
struct ExitNow {
  int status;
};

// Parses the process arguments. Help, version and command-line errors are printed here.
std::variant<PacksplitOptions, ExitNow> parse_args(int argc, const char* const* argv);

}  // namespace wendlecrow::tools

/*
 * Loads conformance cases from disk and renders their contents in forms a test can compare. A case
 * is a directory holding expect.json beside the files of a tree; one function lists the case
 * directories, another turns a directory into a map from relative path to bytes plus the parsed
 * expectation. Files spelled as .hex text are decoded on the way in.
 */
#include "wendlecrow/testing/conformance_case.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wendlecrow::testing {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The bytes a .hex file spells: pairs of hex digits, whitespace between, '#' to the line's end
// ignored.
std::string parse_hex(const std::string& text, const fs::path& where) {
  // Digits are gathered over the whole text before pairing, so a pair may be split by a space or
  // line break: "0A # x" followed by "1 f" gives the bytes 0A and 1F.
  std::string digits;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const char c : line.substr(0, line.find('#'))) {
      if (std::isxdigit(static_cast<unsigned char>(c))) {
        digits += c;
      } else if (!std::isspace(static_cast<unsigned char>(c))) {
        throw std::runtime_error(fmt::format("{}: not a hexadecimal digit: {}", where.string(), c));
      }
    }
  }
  if (digits.size() % 2 != 0) {
    throw std::runtime_error(fmt::format("{}: odd number of hexadecimal digits", where.string()));
  }
  std::string bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace

std::vector<std::string> conformance_case_names(const fs::path& directory, bool signed_releases) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const auto expect = nlohmann::json::parse(read_text(entry.path() / "expect.json"));
    // Only the presence of the key decides the group; its value is not looked at.
    if (expect.contains("release") == signed_releases) {
      names.push_back(entry.path().filename().string());
    }
  }
  // Directory iteration has no specified order, so the names are sorted to keep the list stable.
  std::sort(names.begin(), names.end());
  return names;
}

ConformanceCase read_conformance_case(const fs::path& root) {
  ConformanceCase read;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = fs::relative(entry.path(), root).generic_string();
    const bool hex = entry.path().extension() == ".hex";
    // Drops the four characters of ".hex", so blob.bin.hex is stored as blob.bin.
    const std::string name = hex ? path.substr(0, path.size() - 4) : path;
    // What the readers must find, and the payload a signed case was signed from.
    if (name == "expect.json" || name == "payload.json") continue;
    const std::string text = read_text(entry.path());
    read.tree.files[name] = hex ? parse_hex(text, entry.path()) : text;
  }
  read.expect = nlohmann::json::parse(read_text(root / "expect.json"));
  return read;
}

std::string listed_resource(const nlohmann::json& resource) {
  return fmt::format("{} {} {} {} {}", resource["namespace"].get<std::string>(),
                     resource["id"].get<std::string>(), resource["size"].get<std::uint64_t>(),
                     resource["digest"].get<std::string>(), resource["shard"].get<std::string>());
}

// Id 0x10 becomes 0x00000010; the id in expect.json must be spelled the same way for both
// overloads to give equal lines.
std::string listed_resource(const manifest::TreeResource& resource) {
  return fmt::format("{} 0x{:08X} {} {} {}", resource.namespace_, resource.file_id, resource.size,
                     resource.digest, resource.shard);
}

std::string conformance_test_name(std::string case_name) {
  std::replace(case_name.begin(), case_name.end(), '-', '_');
  return case_name;
}

bool leaves_tree(const std::string& path) {
  // The added slashes let one search find a ".." component at the start, middle or end: "a/.."
  // becomes "/a/../" and matches, "a..b" does not.
  const std::string wrapped = "/" + path + "/";
  return path.empty() || path.front() == '/' || wrapped.find("/../") != std::string::npos;
}

}  // namespace wendlecrow::testing

/*
 * Signs a request with AWS Signature Version 4. sign fixes one timestamp, adds the headers the
 * signature needs, and builds the canonical request from the encoded path, canonical_query and
 * canonical_headers. The hash of that text goes into the string to sign, whose HMAC under the key
 * from signing_key is the signature. What is sent must match what was signed, so the caller has to
 * send the returned headers, the host and the signed request headers with the same values.
 */
#include "wendlecrow/net/sigv4.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "wendlecrow/common/text.hpp"
#include "wendlecrow/common/utc_time.hpp"
#include "wendlecrow/manifest/digest.hpp"
#include "wendlecrow/net/checksum.hpp"

namespace wendlecrow::net {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a byte above 0x7F can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Leading and trailing blanks removed, runs of blanks inside turned into one space.
std::string trimmed_value(std::string_view value) {
  std::string out;
  bool blank = false;
  for (const char c : value) {
    if (c == ' ' || c == '\t') {
      // Only remembers that a blank is due; it is written when another character follows, so
      // trailing blanks vanish, and leading ones are ignored while out is empty. " a  b " becomes
      // "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(const Hmac& mac) { return common::hex_lower(mac.data(), mac.size()); }

struct CanonicalHeaders {
  std::string lines;         // "name:value\n" per header, sorted by name
  std::string signed_names;  // "name;name"
};

// Headers of one name are joined with commas in the order given, as the protocol asks.
CanonicalHeaders canonical_headers(const HeaderList& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& [name, value] : headers) sorted.emplace_back(lower(name), trimmed_value(value));
  // The sort has to be stable, as values of one name must be joined in the order given.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  CanonicalHeaders out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0 && sorted[i].first == sorted[i - 1].first) {
      // Overwrites the newline that ended the previous value: "a:1" followed by a second a with
      // value 2 becomes "a:1,2". The name is not added to signed_names again.
      out.lines.back() = ',';
      out.lines += sorted[i].second + '\n';
      continue;
    }
    if (!out.signed_names.empty()) out.signed_names += ';';
    out.signed_names += sorted[i].first;
    out.lines += sorted[i].first + ':' + sorted[i].second + '\n';
  }
  return out;
}

// Each HMAC result is the key of the next step, so the order date, region, service is fixed. The
// outcome is valid only for that combination, which must equal the scope named in the string to
// sign.
Hmac signing_key(const Credentials& credentials, std::string_view date, std::string_view region,
                 std::string_view service) {
  const std::string secret = "AWS4" + credentials.secret_key;
  const Hmac k_date = hmac_sha256(bytes_of(secret), date);
  const Hmac k_region = hmac_sha256(k_date, region);
  const Hmac k_service = hmac_sha256(k_region, service);
  return hmac_sha256(k_service, "aws4_request");
}

}  // namespace

std::string canonical_query(const QueryList& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [name, value] : query) {
    encoded.emplace_back(percent_encode(name), percent_encode(value));
  }
  // Sorts after encoding, since encoding can change the order; equal names are ordered by value. A
  // parameter with an empty value keeps its '=', so "delete" is written as "delete=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name + '=' + value;
  }
  return out;
}

SignedRequest sign(const SignableRequest& request, const Credentials& credentials,
                   std::string_view region, std::string_view service,
                   std::chrono::system_clock::time_point time) {
  const std::string timestamp = common::format_iso_8601_basic(
      std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
  // The day part of the same timestamp, so that scope, signing key and x-amz-date cannot disagree
  // around midnight.
  const std::string date = timestamp.substr(0, 8);
  SignedRequest out;
  out.headers = {{"x-amz-date", timestamp}, {"x-amz-content-sha256", request.payload_sha256}};
  if (!credentials.session_token.empty()) {
    out.headers.emplace_back("x-amz-security-token", credentials.session_token);
  }
  HeaderList signed_headers = request.headers;
  signed_headers.emplace_back("host", request.host);
  // Copies out.headers while it does not yet hold Authorization, which carries the signature and
  // so cannot be part of what is signed.
  signed_headers.insert(signed_headers.end(), out.headers.begin(), out.headers.end());
  const CanonicalHeaders canonical = canonical_headers(signed_headers);

  // canonical.lines already ends in a newline and the format adds another, which gives the empty
  // line required between the headers and the list of their names.
  out.canonical_request =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, encode_path(request.path),
                  canonical_query(request.query), canonical.lines, canonical.signed_names,
                  request.payload_sha256);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  out.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope,
                                   manifest::sha256_hex(bytes_of(out.canonical_request)));
  out.signature =
      hex(hmac_sha256(signing_key(credentials, date, region, service), out.string_to_sign));
  out.headers.emplace_back(
      "Authorization",
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  credentials.access_key, scope, canonical.signed_names, out.signature));
  return out;
}

}  // namespace wendlecrow::net

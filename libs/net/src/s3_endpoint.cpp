/*
 * Works out where requests go: the bucket is placed in the host name or the path once, and each
 * request's path and URL derive from that.
 */
#include "s3_endpoint.hpp"

namespace wendlecrow::net {

Endpoint Endpoint::of(const S3Settings& settings, const std::string& bucket) {
  const auto scheme_end = settings.endpoint.find("://") + 3;
  const std::string scheme = settings.endpoint.substr(0, scheme_end);
  std::string authority = settings.endpoint.substr(scheme_end);
  const std::string default_port = scheme == "https://" ? ":443" : ":80";
  // https with ":443" and http with ":80" lose the port, but http with ":443" keeps it.
  if (authority.ends_with(default_port)) authority.resize(authority.size() - default_port.size());
  if (settings.addressing == Addressing::Virtual) {
    authority = bucket + "." + authority;
    return {scheme + authority, authority, ""};
  }
  return {scheme + authority, authority, "/" + bucket};
}

std::string Endpoint::path(std::string_view key) const {
  // An empty key addresses the bucket itself: "/maps" in path style, "/" in virtual-hosted style.
  if (key.empty() && !path_prefix.empty()) return path_prefix;
  return path_prefix + "/" + std::string(key);
}

std::string Endpoint::url(std::string_view key, const QueryList& query) const {
  std::string out = base + encode_path(path(key));
  if (!query.empty()) out += "?" + canonical_query(query);
  return out;
}

}  // namespace wendlecrow::net

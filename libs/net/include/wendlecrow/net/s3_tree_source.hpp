// A baked tree in an object store, read through the S3 API: the tree's files are the objects
// under a prefix of a bucket.
#pragma once

#include <memory>
#include <string>

#include "wendlecrow/manifest/tree_source.hpp"
#include "wendlecrow/net/s3_client.hpp"

namespace wendlecrow::net {

// Reads `client`'s bucket; path P of the tree is the object `prefix` + P. `client` must outlive
// the source.
std::unique_ptr<manifest::TreeSource> make_s3_tree_source(S3Client& client, std::string prefix);

}  // namespace wendlecrow::net

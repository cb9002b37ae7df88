/*
 * Serves a manifest tree from objects that share a key prefix. fetch_all turns each FetchRequest
 * into a GET through get_of, hands the batch to the S3 client, and translates each result into a
 * call of done with the same index. The client is held by reference and must outlive the source.
 */
#include "wendlecrow/net/s3_tree_source.hpp"

#include <fmt/format.h>

namespace wendlecrow::net {
namespace {

using manifest::FetchDone;
using manifest::FetchError;
using manifest::FetchRequest;

class S3TreeSource final : public manifest::TreeSource {
 public:
  S3TreeSource(S3Client& client, std::string prefix)
      : client_(client), prefix_(std::move(prefix)), location_(client.display_name(prefix_)) {}

  void fetch_all(std::span<const FetchRequest> requests, const FetchDone& done) override {
    std::vector<S3Request> gets;
    gets.reserve(requests.size());
    for (const FetchRequest& request : requests) gets.push_back(get_of(request));
    // gets is built in the order of requests, so index is valid for both.
    client_.run_all(gets, [&](std::size_t index, S3Result result) {
      if (!result) {
        done(index, unexpected(FetchError{result.error().missing(), result.error().message}));
        return true;
      }
      // max_bytes already bounds a body that is too long; this catches one that is too short, such
      // as a range reaching past the object's end. The error is not marked as missing, because the
      // object did answer.
      if (requests[index].range && result->body.size() != requests[index].range->length) {
        done(index,
             unexpected(FetchError{false, fmt::format("{}{}: {} bytes for a range of {}", location_,
                                                      requests[index].path, result->body.size(),
                                                      requests[index].range->length)}));
        return true;
      }
      done(index, std::move(result->body));
      return true;
    });
  }

  const std::string& location() const override { return location_; }

 private:
  // A GET of the object; a range is asked for with `Range` and must come back whole (an S3 store
  // answers one range per request with 206).
  S3Request get_of(const FetchRequest& request) const {
    // Prefix and path are joined without a separator, so a prefix meant as a directory must end in
    // '/'.
    if (!request.range) return {"GET", prefix_ + request.path, {}, {}, {}, request.max_bytes};
    const auto& range = *request.range;
    // Both ends of a Range are inclusive, hence the minus one: offset 100 and length 50 ask for
    // bytes=100-149.
    return {"GET",
            prefix_ + request.path,
            {},
            {{"Range", fmt::format("bytes={}-{}", range.offset, range.offset + range.length - 1)}},
            {},
            range.length};
  }

  S3Client& client_;
  // Must stay declared before location_, whose initialiser reads prefix_ after the constructor has
  // filled it.
  std::string prefix_;
  std::string location_;
};

}  // namespace

std::unique_ptr<manifest::TreeSource> make_s3_tree_source(S3Client& client, std::string prefix) {
  return std::make_unique<S3TreeSource>(client, std::move(prefix));
}

}  // namespace wendlecrow::net

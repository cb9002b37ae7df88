#include "wendlecrow/net/s3_tree_source.hpp"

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
    for (const FetchRequest& request : requests) {
      gets.push_back({"GET", prefix_ + request.path, {}, {}, {}, request.max_bytes});
    }
    client_.run_all(gets, [&](std::size_t index, S3Result result) {
      if (!result) {
        done(index, unexpected(FetchError{result.error().missing(), result.error().message}));
        return true;
      }
      done(index, std::move(result->body));
      return true;
    });
  }

  const std::string& location() const override { return location_; }

 private:
  S3Client& client_;
  std::string prefix_;
  std::string location_;
};

}  // namespace

std::unique_ptr<manifest::TreeSource> make_s3_tree_source(S3Client& client, std::string prefix) {
  return std::make_unique<S3TreeSource>(client, std::move(prefix));
}

}  // namespace wendlecrow::net

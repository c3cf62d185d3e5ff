// A fake of the packages' HTTP client that records each post in a Registro
// and answers "{}"; the Registro's hook may throw or block a post.
//
//   testing::Registro registro;
//   HttpClientFactory fabrica = [&] { return std::make_unique<testing::FakeHttpClient>(registro); };
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/os/mutex.h"

namespace jobs::scheduler::testing {

namespace http = platform::http;

struct Post {
  std::string url;
  std::string body;
  std::string content_type;
  std::chrono::milliseconds timeout{};
};

// What the fake clients of one test posted. `ao_postar` (set before any
// thread starts) runs for every post outside the lock; it may throw or block.
class Registro {
 public:
  std::function<void(const Post&)> ao_postar;

  void Add(const Post& p) {
    {
      platform::MutexLock lock(mu_);
      posts_.push_back(p);
    }
    if (ao_postar) ao_postar(p);
  }
  std::vector<Post> Posts() {
    platform::MutexLock lock(mu_);
    return posts_;
  }
  size_t Count() {
    platform::MutexLock lock(mu_);
    return posts_.size();
  }

 private:
  platform::Mutex mu_;
  std::vector<Post> posts_ GUARDED_BY(mu_);
};

class FakeHttpClient final : public http::HttpClient {
 public:
  explicit FakeHttpClient(Registro& registro) : registro_(registro) {}
  void SetTimeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }
  std::chrono::milliseconds Timeout() const override { return timeout_; }
  std::string Get(std::string_view, std::string_view, const std::optional<http::HttpAuth>&) override {
    throw http::HttpClientError("GET is not used here");
  }
  std::string PostHttps(std::string_view url, std::string_view body, std::string_view content_type,
                        const std::optional<http::HttpAuth>&) override {
    registro_.Add({std::string(url), std::string(body), std::string(content_type), timeout_});
    return "{}";
  }

 private:
  Registro& registro_;
  std::chrono::milliseconds timeout_{0};
};

}  // namespace jobs::scheduler::testing

// What the supervision and node-control tests share: a program folder with
// its own installation secret (so cipher texts are this folder's), fake
// processes, a port pool that finds every port free, the running list, and an
// HTTP client that answers from a table. Tests only.
#pragma once

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "jobs/executor/job_supervision.h"
#include "platform/http/http_client.h"
#include "platform/os/mutex.h"
#include "platform/os/ports.h"
#include "platform/os/program_paths.h"
#include "platform/os/testing/fake_clock.h"
#include "platform/os/testing/fake_process_spawner.h"
#include "platform/os/testing/fake_process_table.h"
#include "platform/os/testing/temp_dir.h"

namespace jobs::executor::testing {

// Answers each URL from its table; a URL not in it fails as an unreachable
// server. Records the calls. Safe for concurrent use.
class FakeHttpClient final : public platform::http::HttpClient {
 public:
  struct Call {
    std::string method, url, body;
  };
  struct Shared {
    platform::Mutex mu;
    std::map<std::string, std::string> answers GUARDED_BY(mu);
    std::vector<Call> calls GUARDED_BY(mu);
  };
  explicit FakeHttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  void SetTimeout(std::chrono::milliseconds t) override { timeout_ = t; }
  std::chrono::milliseconds Timeout() const override { return timeout_; }
  std::string Get(std::string_view url, std::string_view, const std::optional<platform::http::HttpAuth>&) override {
    return Answer("GET", url, {});
  }
  std::string PostHttps(std::string_view url, std::string_view body, std::string_view,
                        const std::optional<platform::http::HttpAuth>&) override {
    return Answer("POST", url, body);
  }

 private:
  std::string Answer(std::string method, std::string_view url, std::string_view body) {
    platform::MutexLock lock(shared_->mu);
    shared_->calls.push_back({std::move(method), std::string(url), std::string(body)});
    auto it = shared_->answers.find(std::string(url));
    if (it == shared_->answers.end()) throw platform::http::HttpClientError("connect refused: " + std::string(url));
    return it->second;
  }

  std::shared_ptr<Shared> shared_;
  std::chrono::milliseconds timeout_{0};
};

class JobServersFixture {
 public:
  JobServersFixture() {
    // A secret of this folder's own: the supervision deciphers Zolt.ini with it.
    std::ofstream(dir_.path() / "Orvane.ini") << "[Cripto]\nSegredoInstalacao=segredo-dos-testes-da-supervisao\n";
    platform::os::SetProgramFolderForTest(dir_.path().string());
  }
  ~JobServersFixture() { platform::os::SetProgramFolderForTest({}); }

  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  void Write(const std::string& name, const std::string& text) const { std::ofstream(dir_.path() / name) << text; }

  // The shared state of the fake HTTP client; `MakeHttp` hands out clients over it.
  std::shared_ptr<FakeHttpClient::Shared> http = std::make_shared<FakeHttpClient::Shared>();
  platform::http::HttpClientPtr MakeHttp() const { return std::make_unique<FakeHttpClient>(http); }

  platform::os::testing::TempDir dir_{"supervisao"};
  platform::os::testing::FakeClock clock;
  platform::os::testing::FakeProcessSpawner spawner{7000};
  platform::os::testing::FakeProcessTable tabela;
  platform::os::TnControlePorta portas{[](int) { return false; }};
  JobServers bases{clock, tabela, portas};
};

}  // namespace jobs::executor::testing

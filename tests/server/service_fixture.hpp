// The stand-in rendezvous service for one test: started on loopback, its
// certificate trusted through the client's explicit roots setting, and its
// test paths (scripts, recorded requests) reachable from the test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/standin.hpp"
#include "tamba-core/runtime/rt/rt.hpp"
#include "tamba-core/service/server/client.hpp"

namespace tamba::core::server::testing {

namespace json = boost::json;

// Blocks the calling thread until the task has finished on the core runtime's executor, so a test
// can use its result in the next statement.
template <class T>
T run(rt::Task<T> task) {
  return rt::block_on(rt::core_runtime().executor(), std::move(task));
}

class Service {
 public:
  // Members are initialized in the order of their declaration, so plain_ searches args before
  // standin_ moves them away. With standin_ declared first, the search would look at a moved-from
  // vector.
  explicit Service(std::vector<std::string> args = {})
      : plain_(std::find(args.begin(), args.end(), "--plain") != args.end()),
        standin_(tamba::testing::StandIn::python("standins/rendezvous.py", std::move(args))) {
    for (const auto& line : standin_.preamble()) {
      if (line.rfind("CA ", 0) == 0) {
        std::ifstream in(line.substr(3));
        std::stringstream s;
        s << in.rdbuf();
        pem_ = s.str();
      }
      if (line.rfind("PIN ", 0) == 0) pin_ = line.substr(4);
    }
    admin_ = http::HttpClient::create(
        http::HttpOptions{std::chrono::milliseconds(10'000), {}, pem_, std::nullopt});
  }

  // Has no slash at the end, so paths added to it must begin with one.
  std::string base() const {
    return std::string(plain_ ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(standin_.port());
  }
  const std::string& pem() const { return pem_; }
  const std::string& pin() const { return pin_; }

  // A failed request marks the test as failed and returns null; a body that isn't JSON returns
  // null without a failure.
  json::value admin(std::string method, std::string path,
                    std::optional<json::value> body = std::nullopt) {
    http::HttpRequest r;
    r.method = std::move(method);
    r.url = base() + path;
    if (body) {
      r.body = json::serialize(*body);
      r.headers.push_back("content-type: application/json");
    }
    auto reply = run(admin_->send(std::move(r)));
    EXPECT_TRUE(reply.ok()) << (reply.ok() ? "" : reply.error().message());
    if (!reply.ok()) return nullptr;
    json::error_code ec;
    auto v = json::parse(reply->body, ec);
    return ec ? json::value() : v;
  }
  void script(json::object entry) { admin("POST", "/__script", json::value(std::move(entry))); }
  void config(json::object c) { admin("POST", "/__config", json::value(std::move(c))); }
  // Asks the service anew on each call, so the result is a snapshot that later requests don't
  // change.
  json::array requests() {
    auto v = admin("GET", "/__requests");
    return v.is_array() ? v.get_array() : json::array{};
  }
  // "METHOD path" of every recorded request, in order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(std::string(r.at("method").as_string()) + " " +
                    std::string(r.at("path").as_string()));
    return out;
  }
  std::int64_t connections() {
    return admin("GET", "/__stats").at("connections").to_number<std::int64_t>();
  }

  // The clock is passed on as a pointer and not owned, so it must outlive the clients made with
  // these options.
  ServerClientOptions options(rt::Clock* clock) const { return ServerClientOptions{clock, pem_}; }

 private:
  bool plain_ = false;
  tamba::testing::StandIn standin_;
  std::string pem_, pin_;
  std::shared_ptr<http::HttpClient> admin_;
};

}  // namespace tamba::core::server::testing

#pragma once
// Test support: the injectable collaborators of an UpstreamConnection channel.
// A manual clock that tests move forward (so the 60-second renewal needs no
// sleeping) and a connector that counts connects, can be told to fail, and
// opens real loopback connections with short timeouts (to a FakeGameServer).
//
//   ManualClock clock;
//   TestConnector connector;
//   auto channel = UpstreamConnection::start(server.baseAddress(),
//                                            {clock.function(), connector.function()});
//   clock.advance(std::chrono::seconds(61));
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "foundation/http/upstream.h"
#include "foundation/http/upstream_connection.h"

namespace tamblor::testing {

class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const { return base_ + std::chrono::milliseconds(offset_->load()); }
  void advance(std::chrono::milliseconds step) { *offset_ += step.count(); }
  UpstreamOptions::Clock function() const {
    auto base = base_;
    auto offset = offset_;
    return [base, offset] { return base + std::chrono::milliseconds(offset->load()); };
  }

 private:
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  std::shared_ptr<std::atomic<long long>> offset_ = std::make_shared<std::atomic<long long>>(0);
};

class TestConnector {
 public:
  // Timeouts of the connections it opens: short, so a fault shows quickly.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(2)};
  std::chrono::milliseconds readTimeout{std::chrono::seconds(10)};

  int connects() const { return state_->connects.load(); }
  // While set, every connect throws std::runtime_error("connect refused by test").
  void failConnects(bool fail) { state_->fail = fail; }

  UpstreamOptions::Connector function() const {
    auto state = state_;
    auto connectTimeout = this->connectTimeout;
    auto readTimeout = this->readTimeout;
    return [state, connectTimeout, readTimeout](const std::string& server) {
      if (state->fail) throw std::runtime_error("connect refused by test");
      auto handle = openTCPConnection(server, connectTimeout, readTimeout);
      ++state->connects;
      return handle;
    };
  }

 private:
  struct State {
    std::atomic<int> connects{0};
    std::atomic<bool> fail{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tamblor::testing

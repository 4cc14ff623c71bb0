#pragma once
// The handle an application holds on one stream of a multiplexed connection. It keeps the
// connection's machinery (Owner) alive as long as the stream is in use, and gives the stream
// back when dropped: Owner decides what an unfinished stream then tells the peer.
#include <memory>
#include <span>
#include <string_view>

#include "base/stream.h"

namespace velto::transport {

template <class Owner, class State>
class StreamHandle final : public base::Stream {
 public:
  StreamHandle(std::shared_ptr<Owner> owner, std::shared_ptr<State> state)
      : owner_(std::move(owner)), state_(std::move(state)) {}
  ~StreamHandle() override { owner_->Release(*state_); }
  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  base::Result<std::size_t> Read(std::span<char> buffer) override {
    return owner_->Read(*state_, buffer);
  }
  base::Status Write(std::string_view data) override { return owner_->Write(*state_, data); }
  base::Status Close() override { return owner_->CloseWrite(*state_); }
  base::Status WriteLast(std::string_view data) override {
    return owner_->WriteLast(*state_, data);
  }
  void Abort() override { owner_->Abort(*state_); }
  std::stop_token GivenUp() const override { return owner_->GivenUp(*state_); }

 private:
  std::shared_ptr<Owner> owner_;
  std::shared_ptr<State> state_;
};

}  // namespace velto::transport

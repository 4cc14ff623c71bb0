/*
 * Counts the requests in flight per service under one mutex: Take adds one and returns a Share,
 * whose destructor gives it back, so a ServiceShares must outlive its Shares.
 */
#include "agent/service_shares.h"

#include <utility>

namespace velto::agent {

// Clearing the source's owner keeps one hold from being given back twice.
ServiceShares::Share::Share(Share&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), service_(std::move(other.service_)) {}

ServiceShares::Share::~Share() {
  if (owner_ != nullptr) owner_->GiveBack(service_);
}

std::optional<ServiceShares::Share> ServiceShares::Take(std::string_view service) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(service);
  if (it == held_.end()) {
    // A limit of 0 refuses even the first request.
    if (per_service_ == 0) return std::nullopt;
    held_.emplace(std::string(service), 1);
  } else if (it->second >= per_service_) {
    return std::nullopt;
  } else {
    ++it->second;
  }
  return Share(this, std::string(service));
}

void ServiceShares::GiveBack(const std::string& service) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(service);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

}  // namespace velto::agent

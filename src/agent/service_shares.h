#pragma once
// How many of a connection's streams the requests to one local service may hold at once. A service
// that accepts requests and never answers would otherwise gather every stream the relay may open,
// and with them the whole device: its SSH server, batch commands and every other service. Held to
// a share, it leaves the rest of the streams to them.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velto::agent {

class ServiceShares {
 public:
  explicit ServiceShares(std::size_t per_service) : per_service_(per_service) {}
  ServiceShares(const ServiceShares&) = delete;
  ServiceShares& operator=(const ServiceShares&) = delete;

  // One request's hold on its service's share, given back when destroyed.
  class Share {
   public:
    Share(Share&& other) noexcept;
    Share& operator=(Share&&) = delete;
    ~Share();

   private:
    friend class ServiceShares;
    Share(ServiceShares* owner, std::string service)
        : owner_(owner), service_(std::move(service)) {}

    ServiceShares* owner_;
    std::string service_;
  };

  // A share of service, or nothing while its requests hold per_service streams already.
  std::optional<Share> Take(std::string_view service);
  std::size_t per_service() const { return per_service_; }

 private:
  void GiveBack(const std::string& service);

  const std::size_t per_service_;
  std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> held_;  // only services with a request in flight
};

}  // namespace velto::agent

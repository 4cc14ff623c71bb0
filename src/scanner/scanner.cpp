#include "scanner/scanner.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>

#include <curl/curl.h>

#include "base/log.h"
#include "httpclient/httpclient.h"
#include "platform/net.h"

namespace velto::scanner {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 300ms;
constexpr long kProbeTimeoutMs = 2000;
constexpr std::size_t kProbeBodyLimit = 8192;
// The default redirect policy of the HTTP clients our peers use.
constexpr long kMaxRedirects = 10;

constexpr std::array<std::string_view, 2> kLoopbackHosts{"127.0.0.1", "::1"};

// How a service proves that it is what its port says.
struct identity {
  std::string_view name;
  std::string_view path;
  std::string_view marker;
};

constexpr std::array<identity, 5> kIdentities{{
    {"ollama", "/api/version", "\"version\""},
    {"lmstudio", "/v1/models", "\"data\""},
    {"comfyui", "/system_stats", "\"system\""},
    {"jupyter", "/api/status", "\"started\""},
    {"open-webui", "/health", "\"status\""},
}};

const identity* IdentityOf(std::string_view name) {
  for (const auto& id : kIdentities) {
    if (id.name == name) return &id;
  }
  return nullptr;
}

std::string HostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Keeps the first kProbeBodyLimit bytes and then stops the transfer: the rest is never read.
std::size_t KeepPrefix(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<std::string*>(user);
  const std::size_t n = size * count;
  const std::size_t take = std::min(n, kProbeBodyLimit - body.size());
  body.append(data, take);
  return take == n ? n : 0;  // 0 stops the transfer once the limit is reached
}

}  // namespace

bool listening(int port) {
  for (const auto host : kLoopbackHosts) {
    if (platform::DialTcp(HostPort(host, port), kConnectTimeout)) return true;
  }
  return false;
}

bool answersAs(int port, std::string_view path, std::string_view marker) {
  const httpclient::CurlHandle curl = httpclient::NewHandle();
  if (!curl) return false;
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  std::string body;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // loopback is never proxied
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kProbeTimeoutMs);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");  // the marker is looked for in the decoded body
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepPrefix);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(h);
  // Stopping the transfer after the first kProbeBodyLimit bytes is how a long answer ends.
  const bool read_ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body.size() == kProbeBodyLimit);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (!read_ok || status < 200 || status > 299) return false;
  return body.find(marker) != std::string::npos;
}

std::vector<Service> Scan() {
  std::vector<Service> found;
  for (auto& target : services::targets()) {
    if (!listening(target.Port)) continue;
    if (const identity* id = IdentityOf(target.Name); id && !answersAs(target.Port, id->path, id->marker)) {
      base::log::Printf("[scanner] port {} is in use but does not answer as {} — skipping", target.Port,
                        target.Name);
      continue;
    }
    found.push_back(std::move(target));
  }
  return found;
}

}  // namespace velto::scanner

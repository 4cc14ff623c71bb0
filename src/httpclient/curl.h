#pragma once
// libcurl objects owned like any other resource, for the code that drives libcurl itself.
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <curl/curl.h>

namespace velto::httpclient {

// Frees a libcurl object with the function libcurl pairs with its constructor.
template <auto Free>
struct CurlFree {
  template <class T>
  void operator()(T* object) const {
    Free(object);
  }
};
template <class T, auto Free>
using CurlPtr = std::unique_ptr<T, CurlFree<Free>>;

using CurlHandle = CurlPtr<CURL, curl_easy_cleanup>;
using CurlUrl = CurlPtr<CURLU, curl_url_cleanup>;
using CurlList = CurlPtr<curl_slist, curl_slist_free_all>;
using CurlMulti = CurlPtr<CURLM, curl_multi_cleanup>;

// A fresh easy handle (null when out of memory); libcurl is initialised once per process on first
// use.
CurlHandle NewHandle();

// An easy handle run through a multi handle of its own: the multi handle keeps the connections
// between transfers, and lets a stop from another thread end a transfer that waits on the network
// at once rather than at libcurl's next progress tick.
class Client {
 public:
  // Null when out of memory.
  static std::unique_ptr<Client> New();
  CURL* handle() const { return easy_.get(); }
  // Runs the transfer set up on handle(); CURLE_ABORTED_BY_CALLBACK once stop is requested.
  // before_wait runs each time the transfer is about to wait for the network.
  CURLcode Perform(std::stop_token stop, const std::function<void()>& before_wait = {});

 private:
  Client(CurlHandle easy, CurlMulti multi) : easy_(std::move(easy)), multi_(std::move(multi)) {}
  CURLcode Drive(const std::stop_token& stop, const std::function<void()>& before_wait);

  CurlHandle easy_;
  CurlMulti multi_;  // destroyed first: it closes the connections the easy handle used
};

// Adds line to the end of list; out of memory leaves list as it was.
void Append(CurlList& list, const std::string& line);

}  // namespace velto::httpclient

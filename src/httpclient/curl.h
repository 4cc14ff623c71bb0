#pragma once
// libcurl objects owned like any other resource, for the code that drives libcurl itself.
#include <memory>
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

// A fresh easy handle (null when out of memory); libcurl is initialised once per process on first
// use.
CurlHandle NewHandle();

// Adds line to the end of list; out of memory leaves list as it was.
void Append(CurlList& list, const std::string& line);

}  // namespace velto::httpclient

#include "transport/proxy.h"

#include <thread>

#include <gtest/gtest.h>

#include "support/tcp_pair.h"

namespace velto::transport {
namespace {

TEST(ProxyUrl, ParsesWhatPeopleWriteAndNeverRepeatsTheSecret) {
  struct Case {
    const char* url;
    std::string error;  // empty: parses to the fields below
    std::string address = {};
    std::string user = {};
    std::string password = {};
  };
  const Case cases[] = {
      {"http://proxy.corp:3128", "", "proxy.corp:3128"},
      {" HTTP://alice:p%40ss%3Aword@proxy.corp/ ", "", "proxy.corp:80", "alice", "p@ss:word"},
      {"http://bob@[::1]:8080", "", "[::1]:8080", "bob", ""},
      {"https://alice:secret@proxy.corp:3128", "proxy URL: only http:// proxies are supported"},
      {"socks5://proxy.corp:1080", "proxy URL: only http:// proxies are supported"},
      {"http://alice:secret@proxy.corp:99999", "proxy URL: bad port \"99999\" for proxy.corp"},
      {"http://alice:secret@:3128", "proxy URL: no host"},
      {"http://alice:secret@proxy.corp:3128/path", "proxy URL: a path after the host"},
      {"http://alice:secret@[::1:3128", "proxy URL: unclosed [ in the host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = ParseProxyUrl(c.url);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(parsed && *parsed) << (parsed ? "no proxy" : parsed.error().text());
    EXPECT_EQ((*parsed)->Address(), c.address);
    EXPECT_EQ((*parsed)->user, c.user);
    EXPECT_EQ((*parsed)->password, c.password);
  }
  auto none = ParseProxyUrl("  ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The proxy's side of one CONNECT: what it was asked, and what the tunnel's caller got.
struct Exchange {
  std::string request;
  base::Status outcome;
  std::string after;  // the first bytes the caller reads after the answer head
};

Exchange Connect(const HttpProxy& proxy, const std::string& answer) {
  test_support::TcpPair pair = test_support::ConnectedPair();
  Exchange exchange;
  std::thread peer([&] {
    std::string request;
    char c = 0;
    while (!request.ends_with("\r\n\r\n") && base::ReadFull(*pair.far, std::span<char>(&c, 1)))
      request += c;
    exchange.request = request;
    (void)pair.far->Write(answer + "TLS");
  });
  exchange.outcome = OpenProxyTunnel(*pair.near, proxy, "relay.test:7444");
  peer.join();
  if (exchange.outcome) exchange.after = test_support::ReadExactly(*pair.near, 3);
  return exchange;
}

TEST(ProxyTunnel, OpensOnTwoHundredAndLeavesWhatFollowsToTheCaller) {
  const HttpProxy proxy{.host = "127.0.0.1", .port = 3128, .user = "alice", .password = "s3cret"};
  const Exchange open = Connect(proxy, "HTTP/1.1 200 Connection established\r\nVia: test\r\n\r\n");
  ASSERT_TRUE(open.outcome) << open.outcome.error().text();
  EXPECT_EQ(open.request,
            "CONNECT relay.test:7444 HTTP/1.1\r\nHost: relay.test:7444\r\n"
            "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
  EXPECT_EQ(open.after, "TLS");
  const Exchange anonymous =
      Connect(HttpProxy{.host = "127.0.0.1", .port = 3128}, "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_TRUE(anonymous.outcome);
  EXPECT_EQ(anonymous.request.find("Proxy-Authorization"), std::string::npos);
}

TEST(ProxyTunnel, RefusalsNameTheProxyAndItsAnswer) {
  const HttpProxy proxy{.host = "127.0.0.1", .port = 3128, .user = "alice", .password = "s3cret"};
  const struct {
    std::string answer;
    std::string error;
  } cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "proxy 127.0.0.1:3128 refused the tunnel to relay.test:7444: HTTP 407 Proxy Authentication "
       "Required"},
      {"HTTP/1.1 403 Forbidden\r\n\r\n",
       "proxy 127.0.0.1:3128 refused the tunnel to relay.test:7444: HTTP 403 Forbidden"},
      {"HTTP/1.1 502 Bad\x1b[31m Gateway\r\n\r\n",
       "proxy 127.0.0.1:3128 refused the tunnel to relay.test:7444: HTTP 502 Bad?[31m Gateway"},
      {"SSH-2.0-OpenSSH\r\n\r\n", "proxy 127.0.0.1:3128: the answer is not HTTP"},
      {std::string(kMaxProxyAnswer, 'x'),
       "proxy 127.0.0.1:3128: answer head longer than 16384 bytes"},
  };
  for (const auto& c : cases) {
    const Exchange refused = Connect(proxy, c.answer);
    ASSERT_FALSE(refused.outcome);
    EXPECT_EQ(refused.outcome.error().text(), c.error);
    EXPECT_EQ(refused.outcome.error().text().find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace velto::transport

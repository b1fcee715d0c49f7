// The proxy's request parser: what is accepted, what is refused with which
// status, and the head forwarded to the origin server.
#include "internal/egress/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesk::egress {
namespace {

// Checks the steps a request takes through the proxy's parser. HeadLength finds where the head
// ends, counting the empty line and leaving out the body, and gives no value while that line has
// not arrived. ParseRequest turns the head into a target, path and headers, or into an error with
// an HTTP status and a reason. OriginHead then writes the head for the origin from the parsed
// request, so the tests compare its exact bytes.
TEST(HeadLength, FindsTheEmptyLine) {
  EXPECT_EQ(HeadLength("GET http://a/ HTTP/1.1\r\nHost: a\r\n\r\nbody"), 35u);
  EXPECT_EQ(HeadLength("GET http://a/ HTTP/1.1\nHost: a\n\nbody"), 32u);
  EXPECT_EQ(HeadLength("CONNECT a:443 HTTP/1.1\r\n\r\n"), 26u);
  EXPECT_FALSE(HeadLength("GET http://a/ HTTP/1.1\r\nHost: a\r\n"));
  EXPECT_FALSE(HeadLength(""));
}

TEST(ParseRequest, Connect) {
  auto r = ParseRequest("CONNECT GitHub.com:443 HTTP/1.1\r\nHost: github.com:443\r\n\r\n");
  ASSERT_TRUE(r) << r.error().Reason;
  EXPECT_TRUE(r->Connect);
  // The target is normalised to lower case, while header values are kept as they came.
  EXPECT_EQ(r->Target.Host.Name, "github.com");
  EXPECT_EQ(r->Target.Port, 443);
  ASSERT_EQ(r->Headers.size(), 1u);
  EXPECT_EQ(r->Headers[0].second, "github.com:443");
}

TEST(ParseRequest, AbsoluteURL) {
  // The fragment is dropped from the path, the blanks around "curl" are trimmed, and HTTP/1.0 is
  // carried over to the origin.
  auto r = ParseRequest(
      "GET http://Example.com:8080/a/b?q=1#frag HTTP/1.0\r\nUser-Agent:  curl \r\n"
      "Proxy-Connection: keep-alive\r\nHost: elsewhere\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(r) << r.error().Reason;
  EXPECT_FALSE(r->Connect);
  EXPECT_EQ(r->Target.Host.Name, "example.com");
  EXPECT_EQ(r->Target.Port, 8080);
  EXPECT_EQ(r->Path, "/a/b?q=1");
  // Host comes from the URL; the proxy and hop-by-hop headers are dropped.
  EXPECT_EQ(OriginHead(*r),
            "GET /a/b?q=1 HTTP/1.0\r\nHost: example.com:8080\r\nUser-Agent: curl\r\n"
            "Connection: close\r\n\r\n");

  // The scheme matches in any case. Port 80 comes from http and is left out of Host, unlike the
  // explicit 8080 above.
  r = ParseRequest("POST HTTP://a.test HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(r) << r.error().Reason;
  EXPECT_EQ(r->Target.Port, 80);
  EXPECT_EQ(OriginHead(*r), "POST / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n");
  r = ParseRequest("GET http://a.test?x HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(r);
  // A URL with a query but no path gets the "/" that a request line needs.
  EXPECT_EQ(r->Path, "/?x");
}

TEST(ParseRequest, Refused) {
  struct Case {
    std::string head;
    int status;
    std::string reason;  // a part of it
  };
  const std::string many = [] {
    std::string h = "GET http://a/ HTTP/1.1\r\n";
    // The <= makes kMaxHeaders + 1 headers, one too many. They are kept short so that the count,
    // not the size of the head, is what gets refused.
    for (size_t i = 0; i <= kMaxHeaders; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
    return h + "\r\n";
  }();
  for (const Case& c : std::vector<Case>{
           {"\r\n", 400, "empty"},
           {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 400, "not a proxy request"},
           {"GET https://a/ HTTP/1.1\r\n\r\n", 400, "CONNECT"},
           {"GET ftp://a/ HTTP/1.1\r\n\r\n", 400, "not a proxy request"},
           {"GET http://user:pw@a/ HTTP/1.1\r\n\r\n", 400, "user information"},
           {"GET http://a:99999/ HTTP/1.1\r\n\r\n", 400, "bad host"},
           {"GET http://127.1/ HTTP/1.1\r\n\r\n", 400, "bad host"},
           {"GET http://bücher.de/ HTTP/1.1\r\n\r\n", 400, "xn--"},
           {"CONNECT a HTTP/1.1\r\n\r\n", 400, "no port"},
           {"CONNECT a:443 HTTP/2.0\r\n\r\n", 505, "version"},
           {"CONNECT a:443\r\n\r\n", 400, "malformed request line"},
           {"CONNECT  a:443 HTTP/1.1\r\n\r\n", 400, "malformed request line"},
           {"CONNECT a:443 HTTP/1.1 x\r\n\r\n", 400, "malformed request line"},
           {"G(T http://a/ HTTP/1.1\r\n\r\n", 400, "method"},
           {"GET http://a/\x01 HTTP/1.1\r\n\r\n", 400, "target"},
           {"GET http://a/ HTTP/1.1\r\nNo-Colon\r\n\r\n", 400, "header line"},
           {"GET http://a/ HTTP/1.1\r\n: empty name\r\n\r\n", 400, "header line"},
           {"GET http://a/ HTTP/1.1\r\nBad Name: v\r\n\r\n", 400, "header name"},
           {"GET http://a/ HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", 400, "folded"},
           {"GET http://a/ HTTP/1.1\r\nX: a\x7f\r\n\r\n", 400, "control"},
           {"GET http://a/" + std::string(kMaxLine, 'x') + " HTTP/1.1\r\n\r\n", 414, "too long"},
           {"GET http://a/ HTTP/1.1\r\nX: " + std::string(kMaxLine, 'x') + "\r\n\r\n", 431,
            "too long"},
           {many, 431, "too many"},
           {"GET http://a/ HTTP/1.1\r\nX: " + std::string(kMaxHead, 'x') + "\r\n\r\n", 431,
            "too large"},
       }) {
    auto r = ParseRequest(c.head);
    // Some heads hold more than kMaxLine bytes, so failure messages show just the first 60.
    ASSERT_FALSE(r) << c.head.substr(0, 60);
    EXPECT_EQ(r.error().Status, c.status) << c.head.substr(0, 60);
    // Only a part of the reason is compared, which leaves the rest of the wording free to change;
    // the status must match exactly.
    EXPECT_NE(r.error().Reason.find(c.reason), std::string::npos)
        << c.head.substr(0, 60) << ": " << r.error().Reason;
  }
}

}  // namespace
}  // namespace tesk::egress

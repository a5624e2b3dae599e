#include "platform/http/mask_url.hpp"

#include <gtest/gtest.h>

namespace ovrin::http {
namespace {

TEST(MaskUrl, HidesCredentialsAndParameterValues) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const Case cases[] = {
      {"https://api.example.com/v1/chat", "https://api.example.com/v1/chat"},
      {"https://user:secret@host:8443/p", "https://***@host:8443/p"},
      {"https://user@host/", "https://***@host/"},
      {"https://a:b@c@host/x", "https://***@host/x"},
      {"http://u:p@h?q=s", "http://***@h?q=***"},
      {"https://host/p?key=sk-123&alt=json", "https://host/p?key=***&alt=***"},
      {"https://host/p?flag&empty=&a=b=c", "https://host/p?flag&empty=&a=***"},
      {"https://host/p?a=1#access_token=xyz&x", "https://host/p?a=***#access_token=***&x"},
      {"https://host/p#frag", "https://host/p#frag"},
      {"https://host/a@b/c?x=1", "https://host/a@b/c?x=***"},
      {"https://host/path?", "https://host/path?"},
      {"https://[::1]:8080/v1?token=t", "https://[::1]:8080/v1?token=***"},
      {"user:pw@host/x", "***@host/x"},
      {"/relative/path?secret=1", "/relative/path?secret=***"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace ovrin::http

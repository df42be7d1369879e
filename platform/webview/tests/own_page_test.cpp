// Which addresses are the program's own.
#include "platform/webview/own_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::webview {
namespace {

TEST(OwnPageTest, OnlyVeltoLocalhostIsOurs) {
  struct Case {
    std::string uri;
    bool own;
  };
  // The slash right after the host matters: it refuses localhost.example, a port and the bare
  // origin. A user name before the host or capitals are refused as well, while a query and a
  // fragment are accepted.
  const std::vector<Case> cases = {
      {"velto://localhost/index.html", true},
      {"velto://localhost/", true},
      {"velto://localhost/assets/index-AbCd1234.js?x#y", true},
      {"velto://localhost", false},
      {"velto://localhost.example/index.html", false},
      {"velto://localhost:8080/index.html", false},
      {"velto://user@localhost/index.html", false},
      {"velto://other/index.html", false},
      {"VELTO://LOCALHOST/index.html", false},
      {"file:///etc/passwd", false},
      {"http://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
}

// One slash joins origin and path whether or not the path brings its own. An empty path gives the
// root, which the table above accepts as ours.
TEST(OwnPageTest, PathsBecomeAddressesOfOurOrigin) {
  EXPECT_EQ(own_page_uri("index.html"), "velto://localhost/index.html");
  EXPECT_EQ(own_page_uri("/index.html"), "velto://localhost/index.html");
  EXPECT_EQ(own_page_uri(""), "velto://localhost/");
}

}  // namespace
}  // namespace velto::webview

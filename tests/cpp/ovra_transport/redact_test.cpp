#include <gtest/gtest.h>

#include "sdk/transport/redact.h"

namespace redact_test {

namespace {

using ovra::transport::Secrets;

struct UrlCase {
  const char* url;
  const char* text;
  const char* redacted;
};

class SecretsOfUrls : public ::testing::TestWithParam<UrlCase> {};

// A peer may quote a URL's secrets as sent, decoded, or as the Basic
// credentials libcurl made of them; a user name beside a password, and parts
// shorter than four bytes, are not hunted. Redacting twice changes nothing.
TEST_P(SecretsOfUrls, EveryFormOnce) {
  Secrets secrets;
  secrets.add_url(GetParam().url);
  std::string once = secrets.redact(GetParam().text);
  EXPECT_EQ(once, GetParam().redacted);
  EXPECT_EQ(secrets.redact(once), once);
}

INSTANTIATE_TEST_SUITE_P(
    Secrets, SecretsOfUrls,
    ::testing::Values(
        UrlCase{"http://agent:p%40ssWord@h/x",
                "agent p@ssWord p%40ssWord YWdlbnQ6cEBzc1dvcmQ=", "agent [redacted] [redacted] [redacted]"},
        UrlCase{"http://h/x?key=CANA%2BRY12&o=Plus+Part",
                "CANA%2BRY12 CANA+RY12 Plus+Part Plus Part key=", "[redacted] [redacted] [redacted] [redacted] key="},
        UrlCase{"http://tok3nUser@h/", "tok3nUser dG9rM25Vc2VyOg==", "[redacted] [redacted]"},
        UrlCase{"http://u:pw@h/", "Couldn't connect: user u", "Couldn't connect: user u"},
        UrlCase{"http://h/?k=redacted", "k=redacted, then redacted", "[redacted], then [redacted]"}));

}  // namespace

}  // namespace redact_test

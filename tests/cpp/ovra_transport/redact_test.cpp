#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/core/text.h"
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

struct EncodedCase {
  const char* text;
  const char* redacted;
};

class EncodedSecrets : public ::testing::TestWithParam<EncodedCase> {};

// The text is decoded before it is compared: any byte of the secret may be
// percent-encoded, in either hex case, once or twice; what is replaced is
// the encoded span as it stands in the text. Redacting twice changes nothing.
TEST_P(EncodedSecrets, EveryEncodingOnce) {
  std::vector<std::string> secrets{"sk-Key/9+z"};
  std::string once = ovra::redact_secrets(GetParam().text, secrets);
  EXPECT_EQ(once, GetParam().redacted);
  EXPECT_EQ(ovra::redact_secrets(once, secrets), once);
}

INSTANTIATE_TEST_SUITE_P(Secrets, EncodedSecrets,
                         ::testing::Values(EncodedCase{"key sk-Key/9+z.", "key [redacted]."},
                                           EncodedCase{"k=%73%6B%2D%4B%65%79%2F%39%2B%7A&", "k=[redacted]&"},
                                           EncodedCase{"k=%73%6b%2d%4b%65%79%2f%39%2b%7a&", "k=[redacted]&"},
                                           EncodedCase{"k=sk-Key%2F9%2bz&", "k=[redacted]&"},
                                           EncodedCase{"u=%2573%256B-Key%252F9%252Bz", "u=[redacted]"},
                                           EncodedCase{"a%sk-Key/9+z%", "a%[redacted]%"},
                                           EncodedCase{"%2%73k-Key/9+z %zz", "%2[redacted] %zz"},
                                           EncodedCase{"sk-Key/9+ sk-Key%2F9", "sk-Key/9+ sk-Key%2F9"}));

}  // namespace

}  // namespace redact_test

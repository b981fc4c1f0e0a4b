/*
 * Tests the strict base64 decoder and the check of an image's declared type, leading bytes and
 * decoded size. The encoder below supplies the valid input, so the decoder is held against
 * independent code.
 */
#include <string>

#include <gtest/gtest.h>

#include "sdk/core/image.h"
#include "sdk/core/limits.h"

namespace image_test {

namespace {

std::string encode(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (bytes.size() - i == 1) {
    // Eight bits fill two digits, the last four bits being zero: "f" becomes "Zg==".
    unsigned v = (unsigned char)bytes[i] << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += "=";
  }
  return out;
}

ovra::Image image(std::string mime, std::string data) {
  return ovra::Image{std::move(mime), std::make_shared<const std::string>(std::move(data)), ovra::ImageDetail::Auto};
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

TEST(Base64, DecodesOnlyTheCanonicalForm) {
  for (std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"})
    EXPECT_EQ(ovra::decode_base64(encode(bytes)), bytes);
  // "Zh==" and "Zm9=" have the right length but set bits that the padding leaves unused; the
  // canonical forms are "Zg==" and "Zm8=".
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "Z===", "=Zm9", "Zm-v"})
    EXPECT_FALSE(ovra::decode_base64(bad)) << bad;
}

TEST(ValidImage, ChecksTypeMagicAndDecodedSize) {
  EXPECT_TRUE(ovra::valid_image(image("image/png", encode(kPng)), ovra::kImageSizeLimit));
  EXPECT_TRUE(ovra::valid_image(image("Image/PNG; q=1", encode(kPng)), ovra::kImageSizeLimit));
  EXPECT_FALSE(ovra::valid_image(image("image/jpeg", encode(kPng)), ovra::kImageSizeLimit));
  EXPECT_FALSE(ovra::valid_image(image("image/bmp", encode("BM" + kPng)), ovra::kImageSizeLimit));
  // The limit counts decoded bytes: kPng has 12, and its 16 base64 characters do not count against
  // it.
  EXPECT_TRUE(ovra::valid_image(image("image/png", encode(kPng)), kPng.size()));
  EXPECT_FALSE(ovra::valid_image(image("image/png", encode(kPng)), kPng.size() - 1));
  EXPECT_FALSE(ovra::valid_image(ovra::Image{"image/png", nullptr, ovra::ImageDetail::Auto}, 100));
}

}  // namespace

}  // namespace image_test

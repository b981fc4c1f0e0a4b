#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/transport/sse.h"

namespace sse_decoder_test {

namespace {

using ovra::transport::SseDecoder;
using ovra::transport::SseEvent;
using ovra::transport::SseEventBuffer;
using ovra::transport::SseLimits;
using ovra::transport::TransportError;
using ovra::transport::TransportErrorKind;

struct Seen {
  std::string type, data, id;
  bool operator==(const Seen& o) const { return type == o.type && data == o.data && id == o.id; }
};

std::vector<Seen> decode(const std::vector<std::string>& chunks, bool* partial = nullptr, SseLimits limits = {}) {
  SseDecoder decoder(limits);
  std::vector<Seen> seen;
  for (const auto& c : chunks) {
    decoder.feed(c, [&](const SseEvent& e) {
      seen.push_back({std::string(e.type), std::string(e.data), std::string(e.id)});
    });
  }
  bool p = decoder.finish();
  if (partial) *partial = p;
  return seen;
}

// One stream exercising every line ending, comments, ids, names, retry,
// multi-line data and an event without data.
const std::string kStream =
    "\xEF\xBB\xBF: hello comment\r\n"
    "event: message_start\r\n"
    "data: {\"a\":1}\r\n"
    "\r\n"
    "data: line one\n"
    "data:line two\n"
    "data\n"
    "id: 7\n"
    "\n"
    "retry: 1500\r"
    "event: ping\r"
    "\r"
    "data:  two spaces\r"
    "unknown: field\r"
    "\r"
    "id\n"
    "data: [DONE]\n\n";

const std::vector<Seen> kExpected = {
    {"message_start", "{\"a\":1}", ""},
    {"message", "line one\nline two\n", "7"},
    {"message", " two spaces", "7"},
    {"message", "[DONE]", ""},
};

TEST(SseDecoder, DecodesEveryLineEndingWholeOrInAnySplit) {
  bool partial = true;
  EXPECT_EQ(decode({kStream}, &partial), kExpected);
  EXPECT_FALSE(partial);
  std::vector<std::string> bytes;
  for (char c : kStream) bytes.emplace_back(1, c);
  EXPECT_EQ(decode(bytes), kExpected);
  for (std::size_t cut = 1; cut < kStream.size(); ++cut) {
    ASSERT_EQ(decode({kStream.substr(0, cut), kStream.substr(cut)}), kExpected) << "split at " << cut;
  }
}

// Lines that span reads take other paths than whole ones: a data value goes
// straight to the event, comments and ignored fields are dropped as they
// come, and the optional space after "data:" may arrive in a later read.
const std::string kLongLines =
    "\xEF\xBB\xBF"
    "data:" +
    std::string(40, 'a') +
    "\r\n"
    ": a comment that is long enough to be split somewhere\n"
    "unknown-field: " +
    std::string(30, 'u') +
    "\r"
    "data\n"
    "data:\n"
    "data: \n"
    "data:  x\n"
    "\n"
    "event: " +
    std::string(20, 'e') +
    "\n"
    "retry: 1234\n"
    "data:" +
    std::string(25, 'b') +
    "\r\r"
    "id: 12\r\r"
    "data: [DONE]\n\n";

const std::vector<Seen> kLongExpected = {
    {"message", std::string(40, 'a') + "\n\n\n\n x", ""},
    {std::string(20, 'e'), std::string(25, 'b'), ""},
    {"message", "[DONE]", "12"},
};

TEST(SseDecoder, EveryThreeWaySplitDecodesTheSame) {
  for (const auto& [stream, expected] : {std::pair{kStream, kExpected}, std::pair{kLongLines, kLongExpected}}) {
    ASSERT_EQ(decode({stream}), expected);
    for (std::size_t a = 0; a <= stream.size(); ++a) {
      for (std::size_t b = a; b <= stream.size(); ++b) {
        bool partial = true;
        ASSERT_EQ(decode({stream.substr(0, a), stream.substr(a, b - a), stream.substr(b)}, &partial), expected)
            << "split at " << a << " and " << b;
        ASSERT_FALSE(partial) << "split at " << a << " and " << b;
      }
    }
  }
}

TEST(SseDecoder, LinesSpanningReadsKeepTheirLimitsAndCounts) {
  bool partial = false;
  // A line cut by the end of the stream, whatever its field, is dropped and reported.
  for (const char* cut : {"data: t", ": comm", "other: fi", "event: na", "dat"}) {
    EXPECT_EQ(decode({"data: one\n\n", cut, "x"}, &partial).size(), 1u) << cut;
    EXPECT_TRUE(partial) << cut;
  }

  SseDecoder decoder;
  decoder.feed(": split ", [](const SseEvent&) {});
  decoder.feed("comment\n", [](const SseEvent&) {});
  EXPECT_EQ(decoder.comments(), 1u);

  auto too_large = [](const std::vector<std::string>& chunks, SseLimits limits) {
    try {
      decode(chunks, nullptr, limits);
    } catch (const TransportError& e) {
      return e.kind() == TransportErrorKind::ResponseTooLarge;
    }
    return false;
  };
  SseLimits line;
  line.max_line_bytes = 16;
  EXPECT_FALSE(too_large({"data: 01234", "56789\n\n"}, line));  // exactly 16
  for (const char* head : {"data: 0123", ": 0123456", "x: 01234567"})
    EXPECT_TRUE(too_large({head, "456789abcdef", "\n\n"}, line)) << head;
  SseLimits event;
  event.max_event_bytes = 10;
  EXPECT_FALSE(too_large({"data: 1234", "5\ndata: 67", "8\n\n"}, event));  // "12345\n678\n"
  EXPECT_TRUE(too_large({"data: 1234", "5\ndata: 67", "89\n\n"}, event));
}

TEST(SseDecoder, RetryAndLastIdAreKept) {
  SseDecoder decoder;
  decoder.feed("retry: 2500\nretry: x\nid: abc\n: c\n\n", [](const SseEvent&) { FAIL() << "no data, no event"; });
  EXPECT_EQ(decoder.retry_ms(), 2500u);
  EXPECT_EQ(decoder.last_event_id(), "abc");
  EXPECT_EQ(decoder.comments(), 1u);
  EXPECT_EQ(decoder.events(), 0u);
}

TEST(SseDecoder, PartialLastEventIsDroppedAndReported) {
  bool partial = false;
  EXPECT_EQ(decode({"data: one\n\ndata: tw"}, &partial), (std::vector<Seen>{{"message", "one", ""}}));
  EXPECT_TRUE(partial);
  EXPECT_EQ(decode({"data: one\n\ndata: two\n"}, &partial).size(), 1u);
  EXPECT_TRUE(partial);
  // A stream ending in a CR has ended its line, but not its event.
  EXPECT_EQ(decode({"data: one\r\r"}, &partial).size(), 1u);
  EXPECT_FALSE(partial);
}

TEST(SseDecoder, LimitsAreEnforced) {
  auto kind_of = [](const std::vector<std::string>& chunks, SseLimits limits) {
    try {
      decode(chunks, nullptr, limits);
    } catch (const TransportError& e) {
      return e.kind();
    }
    return TransportErrorKind::Network;  // not thrown
  };
  SseLimits line;
  line.max_line_bytes = 16;
  EXPECT_EQ(kind_of({"data: 0123456789abcdef\n\n"}, line), TransportErrorKind::ResponseTooLarge);
  EXPECT_EQ(kind_of({"data: 01234567", "89abcdef"}, line), TransportErrorKind::ResponseTooLarge);
  SseLimits event;
  event.max_event_bytes = 10;
  EXPECT_EQ(kind_of({"data: 12345\ndata: 67890\n\n"}, event), TransportErrorKind::ResponseTooLarge);
  SseLimits total;
  total.max_total_bytes = 20;
  EXPECT_EQ(kind_of({"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, total), TransportErrorKind::ResponseTooLarge);
}

TEST(SseDecoder, LargeEventInSmallReads) {
  SseLimits limits;
  limits.max_line_bytes = limits.max_event_bytes = 9u << 20;
  SseDecoder decoder(limits);
  const std::string payload(8u << 20, 'x');
  std::string wire = "event: big\ndata: " + payload + "\n\n";
  std::size_t seen = 0;
  for (std::size_t at = 0; at < wire.size(); at += 1024) {
    decoder.feed(std::string_view(wire).substr(at, 1024), [&](const SseEvent& e) {
      EXPECT_EQ(e.type, "big");
      seen = e.data.size();
      EXPECT_EQ(e.data, payload);
    });
  }
  EXPECT_EQ(seen, payload.size());
  EXPECT_FALSE(decoder.finish());
}

// The event buffer grows while data arrives and is kept for the next event:
// sizes around each growth step, a huge event then small ones, every line end
// (a CRLF split between reads among them), in reads of several sizes. Each
// event's data is followed by the padding it announces.
TEST(SseDecoder, EventBufferGrowsAndIsReusedAcrossEvents) {
  SseLimits limits;
  limits.max_line_bytes = limits.max_event_bytes = 4u << 20;
  std::vector<std::string> payloads;
  for (std::size_t size : {1u, 255u, 256u, 257u, 511u, 512u, 1023u, 3u << 20, 0u, 2u, 300u, 70000u, 5u})
    payloads.push_back(std::string(size, static_cast<char>('a' + payloads.size())));
  const char* ends[] = {"\n", "\r\n", "\r"};
  std::string wire;
  std::vector<Seen> expected;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const char* end = ends[i % 3];
    // Two data lines, so the joining newline lands at a growth boundary too.
    std::string half = payloads[i].substr(0, payloads[i].size() / 2);
    std::string rest = payloads[i].substr(half.size());
    wire += "data: " + half + end + "data:" + rest + end + end;
    expected.push_back({"message", half + "\n" + rest, ""});
  }
  for (std::size_t read : {1u, 7u, 255u, 1024u, 65536u}) {
    SseDecoder decoder(limits);
    std::vector<Seen> seen;
    for (std::size_t at = 0; at < wire.size(); at += read) {
      decoder.feed(std::string_view(wire).substr(at, read), [&](const SseEvent& e) {
        ASSERT_GE(e.padding, 64u);
        for (std::size_t k = 0; k < e.padding; ++k) ASSERT_EQ(e.data.data()[e.data.size() + k], '\0');
        seen.push_back({std::string(e.type), std::string(e.data), std::string(e.id)});
      });
    }
    EXPECT_FALSE(decoder.finish()) << "reads of " << read;
    ASSERT_EQ(seen.size(), expected.size()) << "reads of " << read;
    for (std::size_t i = 0; i < seen.size(); ++i)
      EXPECT_TRUE(seen[i] == expected[i]) << "event " << i << ", reads of " << read;
  }
}

// A buffer that goes leaves its block to the thread's next growing buffer;
// what that buffer already holds, and what it takes after, stay intact.
TEST(SseDecoder, EventBufferBlockPassesToTheNextBuffer) {
  std::string big(1u << 20, 'b');
  {
    SseEventBuffer first;
    first.append(big);
  }
  SseEventBuffer second;
  SseEventBuffer third;
  std::string expected;
  for (std::size_t piece : {10u, 300u, 70000u, 900000u}) {
    std::string bytes(piece, static_cast<char>('c' + expected.size() % 7));
    second.append(bytes);
    third.append(bytes);
    expected += bytes;
  }
  second.push_back('!');
  third.push_back('!');
  expected += '!';
  EXPECT_EQ(second.padded_view(), expected);
  EXPECT_EQ(third.padded_view(), expected);
}

// Each event tells whether its data may hold a backslash, which a JSON parser
// takes as a promise that no string in it is escaped. Whatever the reads, the
// flag is exact: backslashes anywhere in the data lines count (next to a line
// end, in data that spans reads), those in other lines do not.
TEST(SseDecoder, BackslashFreeEventsAreKnown) {
  const std::vector<std::string> datas = {
      "d",
      "\\",
      "ab\\",
      "\\ab",
      std::string(40, 'd'),
      std::string(20, 'd') + "\\" + std::string(19, 'd'),
      "one\ntwo",
      "one\ntw\\o",
      "o\\ne\ntwo",
      "",
  };
  const char* ends[] = {"\n", "\r\n", "\r"};
  std::string wire;
  for (std::size_t i = 0; i < datas.size(); ++i) {
    const char* end = ends[i % 3];
    // Lines around the data hold backslashes of their own.
    wire += std::string(": c\\") + end + "event: e\\" + end;
    std::size_t from = 0;
    for (std::size_t nl; (nl = datas[i].find('\n', from)) != std::string::npos; from = nl + 1)
      wire += "data:" + datas[i].substr(from, nl - from) + end;
    wire += "data:" + datas[i].substr(from) + end + "id: \\" + end + "x-other: \\\\" + end + end;
  }
  auto check = [&](const std::vector<std::string_view>& reads, const std::string& how) {
    SseDecoder decoder;
    std::size_t i = 0;
    for (std::string_view read : reads) {
      decoder.feed(read, [&](const SseEvent& e) {
        ASSERT_LT(i, datas.size()) << how;
        ASSERT_EQ(e.data, datas[i]) << how;
        EXPECT_EQ(e.backslash_free, e.data.find('\\') == std::string_view::npos) << "event " << i << ", " << how;
        ++i;
      });
    }
    EXPECT_EQ(i, datas.size()) << how;
  };
  std::string_view all(wire);
  check({all}, "one read");
  for (std::size_t size : {1u, 3u, 16u, 64u, 100u}) {
    std::vector<std::string_view> reads;
    for (std::size_t at = 0; at < all.size(); at += size) reads.push_back(all.substr(at, size));
    check(reads, "reads of " + std::to_string(size));
  }
  for (std::size_t cut = 1; cut < all.size(); cut += 5)
    check({all.substr(0, cut), all.substr(cut)}, "cut at " + std::to_string(cut));
}

TEST(SseDecoder, HandlerExceptionPropagates) {
  SseDecoder decoder;
  EXPECT_THROW(decoder.feed("data: x\n\n", [](const SseEvent&) { throw std::logic_error("observer"); }),
               std::logic_error);
}

}  // namespace

}  // namespace sse_decoder_test

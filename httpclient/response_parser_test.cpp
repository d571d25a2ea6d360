/*
 * Tests the incremental HTTP response parser: each test feeds ResponseParser bytes through Append
 * and then checks the status line parts, unfolded header lines, entity headers and body that it
 * exposes. Feed and ExpectSame cut one response into chunks and compare every field with a parser
 * that got the same bytes in one Append. Any state the parser carries between calls, such as a
 * half line or a trailing carriage return, must therefore end in the same result. Other tests
 * check that HeadTooLong and BodyTooLong stay set once reached, and that Reset keeps the body
 * limit. A seeded mutation loop and AToI's clamping close the file.
 */
#include "httpclient/response_parser.h"

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace httpclient {
namespace {

// Feeds `bytes` in chunks cut at `cuts` (ascending offsets).
void Feed(ResponseParser& p, std::string_view bytes, const std::vector<size_t>& cuts, bool* ok) {
  // `at` is where the next chunk starts. Cuts must ascend and not pass bytes.size(): cuts {3, 5}
  // on "abcdefg" give "abc", "de", "fg".
  size_t at = 0;
  for (size_t cut : cuts) {
    *ok = p.Append(bytes.substr(at, cut - at)) && *ok;
    at = cut;
  }
  *ok = p.Append(bytes.substr(at)) && *ok;
}

// The status code is compared as text here. GetStatusCode is compared separately where it matters.
void ExpectSame(const ResponseParser& a, const ResponseParser& b, const std::string& where) {
  EXPECT_EQ(a.head_complete(), b.head_complete()) << where;
  EXPECT_EQ(a.status_code_text(), b.status_code_text()) << where;
  EXPECT_EQ(a.reason_text(), b.reason_text()) << where;
  EXPECT_EQ(a.major_version(), b.major_version()) << where;
  EXPECT_EQ(a.minor_version(), b.minor_version()) << where;
  EXPECT_EQ(a.header_lines(), b.header_lines()) << where;
  EXPECT_EQ(a.body(), b.body()) << where;
}

// The expectations show that only the first word after the code becomes reason_text ("Not"), with
// padding spaces dropped ("Oops"). A response with no recognised version reports major 0, minor 9
// and all its input as body.
TEST(ResponseParserTest, StatusLineParts) {
  const struct {
    const char* response;
    int status;
    const char* reason;
    int major, minor;
    bool head_complete;
    const char* body;
  } cases[] = {
      {"HTTP/1.1 404 Not Found\r\n\r\nx", 404, "Not", 1, 1, true, "x"},
      // No reason phrase: the head still completes on the empty line that
      // arrived in the same read.
      {"HTTP/1.0 200\r\n\r\n<a/>", 200, "", 1, 0, true, "<a/>"},
      // Bare line feeds: no character of the line is lost.
      {"HTTP/1.0 302 Found\nLocation: /x\n\nb", 302, "Found", 1, 0, true, "b"},
      {"HTTP/1.0  500   Oops  \r\n\r\n", 500, "Oops", 1, 0, true, ""},
      // No version: all bytes are body.
      {"<doc>\n</doc>", 0, "", 0, 9, true, "<doc>\n</doc>"},
      // Starts with a line feed: an empty status line, so no version.
      {"\nHTTP/1.0 200 OK\r\n\r\n", 0, "", 0, 9, true, "\nHTTP/1.0 200 OK\r\n\r\n"},
      // A head that has not ended keeps every byte as body.
      {"HTTP/1.0 200 OK\r\nA: b\r\n", 200, "OK", 1, 0, false, "HTTP/1.0 200 OK\r\nA: b\r\n"},
      // A version without a number: no status, but the head still ends.
      {"HTTP/x.1 200 OK\r\n\r\nb", 0, "", 1, 0, true, "b"},
  };
  // Every case must Append successfully, even when no status line is recognised.
  for (const auto& c : cases) {
    ResponseParser p;
    ASSERT_TRUE(p.Append(c.response)) << c.response;
    EXPECT_EQ(p.GetStatusCode(), c.status) << c.response;
    EXPECT_EQ(p.reason_text(), c.reason) << c.response;
    EXPECT_EQ(p.major_version(), c.major) << c.response;
    EXPECT_EQ(p.minor_version(), c.minor) << c.response;
    EXPECT_EQ(p.head_complete(), c.head_complete) << c.response;
    EXPECT_EQ(p.body(), c.body) << c.response;
  }
}

TEST(ResponseParserTest, HeadersContinuationsAndEntityHeaders) {
  ResponseParser p;
  ASSERT_TRUE(p.Append(
      "HTTP/1.0 200 OK\r\n"
      "Content-Type: text/xml\r\n"
      "X-A: one\r\n"
      " two\r\n"
      "\tthree\r\n"
      "content-length: 5\r\n"
      "Odd:no-blank\r\n"
      "\r\n"
      "hello"));
  ASSERT_TRUE(p.head_complete());
  // Continuation lines are joined to the line they continue with their line break removed and
  // their leading blank or tab kept.
  EXPECT_EQ(p.header_lines(),
            (std::vector<std::string_view>{"Content-Type: text/xml", "X-A: one two\tthree",
                                           "content-length: 5", "Odd:no-blank"}));
  // GetHeader matches names regardless of case and returns everything after the colon, leading
  // blank included, or "" when the header is absent. content_type() is asserted without that
  // blank.
  EXPECT_EQ(p.GetHeader("content-type"), " text/xml");
  EXPECT_EQ(p.GetHeader("X-A"), " one two\tthree");
  EXPECT_EQ(p.GetHeader("ODD"), "no-blank");
  EXPECT_EQ(p.GetHeader("Location"), "");
  EXPECT_EQ(p.content_type(), "text/xml");
  EXPECT_TRUE(p.has_content_length());
  EXPECT_EQ(p.content_length(), 5u);
  EXPECT_EQ(p.body(), "hello");
  // A continuation of the status line goes with it.
  ResponseParser folded;
  // A continuation directly after the status line never appears in header_lines.
  ASSERT_TRUE(folded.Append("HTTP/1.0 200 OK\r\n more\r\nA: 1\r\n\r\n"));
  EXPECT_EQ(folded.header_lines(), (std::vector<std::string_view>{"A: 1"}));
}

// Content-Length is read like its leading digits after spaces: "3x" gives 3, no digits or a sign
// leaves it absent at 0, and too many digits saturate at UINT64_MAX.
TEST(ResponseParserTest, ContentLengthPresentOnlyAsANumber) {
  const struct {
    const char* value;
    bool present;
    uint64_t length;
  } cases[] = {
      {"12", true, 12},   {"  7", true, 7},  {"3x", true, 3}, {"x", false, 0},
      {"-1", false, 0},   {"", false, 0},    {"99999999999999999999999", true, UINT64_MAX},
  };
  for (const auto& c : cases) {
    ResponseParser p;
    // This lifts the body limit, so the huge announced length is recorded instead of refused with
    // BodyTooLong as in BodyLimit.
    p.SetMaxBodyLength(SIZE_MAX);
    ASSERT_TRUE(p.Append(std::string("HTTP/1.0 200 OK\r\nContent-Length: ") + c.value + "\r\n\r\n"))
        << c.value;
    EXPECT_EQ(p.has_content_length(), c.present) << c.value;
    EXPECT_EQ(p.content_length(), c.length) << c.value;
  }
}

TEST(ResponseParserTest, EverySplitParsesLikeTheWhole) {
  const std::string response =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/xml\r\n"
      "X-A: one\r\n"
      " two\r\n"
      "Content-Length: 6\r\n"
      "\r\n"
      "<a/>\r\n";
  ResponseParser whole;
  ASSERT_TRUE(whole.Append(response));
  ASSERT_TRUE(whole.head_complete());
  ASSERT_EQ(whole.body(), "<a/>\r\n");

  // Cuts run from 1 to size-1, so both chunks are non-empty and every boundary, including inside
  // "\r\n", is tried.
  for (size_t cut = 1; cut < response.size(); ++cut) {
    ResponseParser p;
    bool ok = true;
    Feed(p, response, {cut}, &ok);
    ASSERT_TRUE(ok);
    ExpectSame(whole, p, "cut at " + std::to_string(cut));
  }
  std::vector<size_t> every;
  for (size_t i = 1; i < response.size(); ++i) every.push_back(i);
  ResponseParser bytewise;
  bool ok = true;
  Feed(bytewise, response, every, &ok);
  ASSERT_TRUE(ok);
  ExpectSame(whole, bytewise, "one byte at a time");
}

TEST(ResponseParserTest, CrAsLastByteWaitsForItsLineFeed) {
  ResponseParser p;
  // A trailing '\r' must not end the line yet: the empty line that closes the head arrives split
  // as "\r" and "\n".
  ASSERT_TRUE(p.Append("HTTP/1.0 200 OK\r\nA: 1\r"));
  EXPECT_FALSE(p.head_complete());
  ASSERT_TRUE(p.Append("\nB: 2\r"));
  ASSERT_TRUE(p.Append("\n\r"));
  EXPECT_FALSE(p.head_complete());
  ASSERT_TRUE(p.Append("\nbody"));
  ASSERT_TRUE(p.head_complete());
  EXPECT_EQ(p.header_lines(), (std::vector<std::string_view>{"A: 1", "B: 2"}));
  EXPECT_EQ(p.body(), "body");
}

TEST(ResponseParserTest, HeadLongerThanTheLimitFails) {
  ResponseParser p;
  ASSERT_TRUE(p.Append("HTTP/1.0 200 OK\r\n"));
  const std::string line = std::string("X: ").append(1000, 'v').append("\r\n");
  bool ok = true;
  // Each line is 1005 bytes, and the loop allows twice the head limit in bytes, so it must fail
  // before the loop ends. It stops at the first failure.
  for (size_t i = 0; ok && i < 2 * kMaxResponseHeadLength / line.size(); ++i) ok = p.Append(line);
  EXPECT_FALSE(ok);
  EXPECT_EQ(p.error(), ResponseParser::Error::HeadTooLong);
  // An error is sticky: even the empty line that would finish the head is refused.
  EXPECT_FALSE(p.Append("\r\n")) << "a failed response stays failed";
}

// Lines are counted apart from bytes: a head of many tiny lines is held as a
// string per line. Continuation lines count as the lines they are.
TEST(ResponseParserTest, HeadOfMoreLinesThanTheLimitFails) {
  // Both plain header lines and continuation lines count toward the line limit.
  for (const char* line : {"X: y\r\n", " y\r\n"}) {
    SCOPED_TRACE(line);
    std::string head = "HTTP/1.0 200 OK\r\nA: 1\r\n";
    // The status line plus "A: 1" plus kMaxResponseHeaderLines-1 more puts exactly the limit in
    // header lines, since the status line is not counted.
    for (size_t i = 1; i < kMaxResponseHeaderLines; ++i) head += line;
    ResponseParser at_limit;
    ASSERT_TRUE(at_limit.Append(head + "\r\nbody"));
    EXPECT_TRUE(at_limit.head_complete());
    EXPECT_EQ(at_limit.body(), "body");

    ResponseParser past;
    EXPECT_FALSE(past.Append(head + line + "\r\nbody"));
    EXPECT_EQ(past.error(), ResponseParser::Error::HeadTooLong);
    // A failed head never reports complete.
    EXPECT_FALSE(past.head_complete());
  }
}

TEST(ResponseParserTest, BodyLimit) {
  {
    ResponseParser p;
    p.SetMaxBodyLength(10);
    ASSERT_TRUE(p.Append("HTTP/1.0 200 OK\r\n\r\n12345"));
    ASSERT_TRUE(p.Append("67890"));
    // Five plus five bytes fill the limit of 10. The eleventh fails, and the body keeps the first
    // ten.
    EXPECT_FALSE(p.Append("1"));
    EXPECT_EQ(p.error(), ResponseParser::Error::BodyTooLong);
    EXPECT_EQ(p.body().size(), 10u);
  }
  {
    // Over the limit in the same read that completes the head.
    ResponseParser p;
    p.SetMaxBodyLength(3);
    // The four body bytes arrive in the read that ends the head and already exceed 3.
    EXPECT_FALSE(p.Append("HTTP/1.0 200 OK\r\n\r\n1234"));
    EXPECT_EQ(p.error(), ResponseParser::Error::BodyTooLong);
  }
  {
    // An announced length above the default limit is refused before any body arrives.
    ResponseParser p;
    EXPECT_FALSE(p.Append("HTTP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n"));
    EXPECT_EQ(p.error(), ResponseParser::Error::BodyTooLong);
  }
}

TEST(ResponseParserTest, ResetForgetsTheResponseButNotTheLimit) {
  ResponseParser p;
  p.SetMaxBodyLength(2);
  EXPECT_FALSE(p.Append("HTTP/1.0 200 OK\r\nA: b\r\n\r\nabc"));
  // The failed Append above exceeded the limit of 2. Reset clears the error and response but keeps
  // the limit, as the "c" below shows.
  p.Reset();
  EXPECT_EQ(p.GetStatusCode(), 0);
  EXPECT_TRUE(p.header_lines().empty());
  EXPECT_TRUE(p.body().empty());
  EXPECT_TRUE(p.Append("HTTP/1.0 204 No\r\n\r\nab"));
  EXPECT_FALSE(p.Append("c"));
}

// Mutated responses fed whole and in random pieces: never a crash or a read
// past the data (ASan), the same outcome however the bytes are cut, and the
// body always the bytes after the head (or every byte while it is open).
TEST(ResponseParserTest, MutatedResponsesInRandomPiecesParseLikeTheWhole) {
  const std::string seeds[] = {
      "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 6\r\n\r\n<a/>\r\n",
      "HTTP/1.0 302 Found\r\nLocation: http://h:81/x\r\nX-A: one\r\n two\r\n\r\nmoved",
      "HTTP/1.0 200\nA: b\n\nbody",
      "<doc>\n</doc>",
  };
  // The mutation alphabet favours bytes that steer line and header parsing, plus NUL and 0xFF.
  static constexpr char kInteresting[] = {'\r', '\n', ' ', '\t', ':', '\0', '\xFF', '.', '/', '9'};
  // A fixed seed makes every round reproducible by its number.
  std::mt19937 rng(20240611);
  // below(n) is uniform in [0, n-1]. Every call site passes n of at least 1.
  auto below = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 4000; ++round) {
    std::string r = seeds[below(std::size(seeds))];
    for (size_t edits = 1 + below(4); edits > 0 && !r.empty(); --edits) {
      const size_t at = below(r.size());
      const char c = below(2) ? kInteresting[below(std::size(kInteresting))]
                              : static_cast<char>(below(256));
      // The edit is a replace, insert, erase of 1 to 4 bytes (clipped at the end) or truncation at
      // `at`.
      switch (below(4)) {
        case 0: r[at] = c; break;
        case 1: r.insert(at, 1, c); break;
        case 2: r.erase(at, 1 + below(4)); break;
        default: r.resize(at); break;
      }
    }
    ResponseParser whole;
    const bool whole_ok = whole.Append(r);
    ASSERT_TRUE(whole_ok) << "round " << round;
    if (!whole.head_complete()) {
      EXPECT_EQ(whole.body(), r) << "round " << round;
    } else {
      ASSERT_LE(whole.body().size(), r.size());
      EXPECT_EQ(whole.body(), r.substr(r.size() - whole.body().size())) << "round " << round;
    }
    (void)whole.GetStatusCode();
    (void)whole.GetHeader("LOCATION");

    std::vector<size_t> cuts;
    // Strides of 1 to size/4+1 keep the cuts ascending and inside the input, as Feed requires.
    for (size_t at = 1 + below(r.size() / 4 + 1); at < r.size();
         at += 1 + below(r.size() / 4 + 1)) {
      cuts.push_back(at);
    }
    ResponseParser pieces;
    bool ok = true;
    Feed(pieces, r, cuts, &ok);
    ASSERT_TRUE(ok) << "round " << round;
    ExpectSame(whole, pieces, "round " + std::to_string(round));
    EXPECT_EQ(whole.GetStatusCode(), pieces.GetStatusCode()) << "round " << round;
    EXPECT_EQ(whole.content_length(), pieces.content_length()) << "round " << round;
    // Stops at the first failing round so one fault does not flood the output.
    if (HasFailure()) break;
  }
}

TEST(AToITest, BehavesLikeAtoiWithoutOverflow) {
  const struct {
    const char* s;
    int v;
  } cases[] = {{"42", 42}, {"  -7x", -7}, {"+3", 3}, {"x1", 0}, {"", 0},
               {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}};
  for (const auto& c : cases) EXPECT_EQ(AToI(c.s), c.v) << c.s;
}

}  // namespace
}  // namespace httpclient

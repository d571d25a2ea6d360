/*
 * Tests for the request-side parsing, run in the order a connection uses it: header block
 * gathering (fed whole and in arbitrary splits), the request line, the fields, the body analysis,
 * URL decoding and the endpoint lookup. FeedInSteps, Lines and ParseFields build the readers and
 * headers the tests inspect. Headers from ParseFields hold views into the caller's reader, so that
 * reader has to outlive them and not be fed or reset while they are read.
 */
#include "server/http/http_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

namespace server {
namespace {

// Feeds `input` in chunks of `step` bytes (0: whole) and returns the last result.
HeaderBlockReader::Result FeedInSteps(HeaderBlockReader& reader, std::string_view input,
                                      size_t step) {
  // Reset first so a reader left over from another case starts empty.
  reader.Reset();
  if (step == 0) return reader.Feed(input);
  HeaderBlockReader::Result r = HeaderBlockReader::Result::NeedMore;
  // substr clamps the last chunk, so 16 bytes in steps of 7 arrive as 7, 7 and 2; the result
  // returned is that of the last Feed, which repeats once Complete or TooLarge is reached.
  for (size_t i = 0; i < input.size(); i += step) r = reader.Feed(input.substr(i, step));
  return r;
}

std::vector<std::string> Lines(const HeaderBlockReader& reader) {
  std::vector<std::string> out;
  // Copies each line, because Line views die at the reader's next Feed or Reset.
  for (size_t i = 0; i < reader.LineCount(); ++i) out.emplace_back(reader.Line(i));
  return out;
}

TEST(HeaderBlockReaderTest, SameLinesWholeAndByteByByte) {
  struct Case {
    std::string input;
    HeaderBlockReader::Result result;
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\nbody",
       HeaderBlockReader::Result::Complete,
       {"GET / HTTP/1.0", "Host: a", ""},
       "body"},
      // A carriage return followed by another byte keeps that byte.
      {"GET / HTTP/1.0\rX: 1\r\n\r\n",
       HeaderBlockReader::Result::Complete,
       {"GET / HTTP/1.0", "X: 1", ""},
       ""},
      // Bare line feeds do not end lines.
      {"GET / HTTP/1.0\r\nA: 1\nB: 2\r\n\r\n",
       HeaderBlockReader::Result::Complete,
       {"GET / HTTP/1.0", "A: 1\nB: 2", ""},
       ""},
      {"GET / HTTP/1.0\r\nHost: a\r\n",
       HeaderBlockReader::Result::NeedMore,
       {"GET / HTTP/1.0", "Host: a"},
       ""},
      {"GET / HTTP/1.0\r", HeaderBlockReader::Result::NeedMore, {}, ""},
  };
  for (const Case& c : cases) {
    // Step 0 is one receive; 1, 2 and 7 split lines and CR/LF pairs at different places, and each
    // split must give the same lines as the whole feed.
    for (size_t step : {size_t{0}, size_t{1}, size_t{2}, size_t{7}}) {
      SCOPED_TRACE(c.input + " step " + std::to_string(step));
      HeaderBlockReader reader;
      EXPECT_EQ(FeedInSteps(reader, c.input, step), c.result);
      EXPECT_EQ(Lines(reader), c.lines);
      // Bytes after the completing chunk are the body's, not the reader's.
      if (step == 0) {
        EXPECT_EQ(reader.Rest(), c.rest);
      }
    }
  }
}

TEST(HeaderBlockReaderTest, CarriageReturnAtEndOfReceiveWaitsForNextByte) {
  HeaderBlockReader reader;
  // The trailing carriage return may still be followed by a line feed, so only the request line is
  // cut so far.
  EXPECT_EQ(reader.Feed("GET / HTTP/1.0\r\nHost: a\r"), HeaderBlockReader::Result::NeedMore);
  EXPECT_EQ(Lines(reader), (std::vector<std::string>{"GET / HTTP/1.0"}));
  // "\n" completes "Host: a", and the new trailing carriage return waits again; the next "\n" then
  // ends the empty line and "XY" becomes the body's start.
  EXPECT_EQ(reader.Feed("\n\r"), HeaderBlockReader::Result::NeedMore);
  EXPECT_EQ(Lines(reader), (std::vector<std::string>{"GET / HTTP/1.0", "Host: a"}));
  EXPECT_EQ(reader.Feed("\nXY"), HeaderBlockReader::Result::Complete);
  EXPECT_EQ(reader.Rest(), "XY");

  // A line feed inside the first line: no line yet, but one is pending.
  reader.Reset();
  // The bare line feed does not end the line, but it sets SawLineFeed, so the final carriage
  // return is now pending.
  EXPECT_EQ(reader.Feed("GET / HTTP/1.0\nX\r"), HeaderBlockReader::Result::NeedMore);
  EXPECT_EQ(reader.LineCount(), 0u);
  EXPECT_TRUE(reader.SawLineFeed() && reader.CarriageReturnPending());
  reader.Reset();
  EXPECT_EQ(reader.Feed("GET / HTTP/1.0\n"), HeaderBlockReader::Result::NeedMore);
  EXPECT_TRUE(reader.SawLineFeed() && !reader.CarriageReturnPending());
}

TEST(HeaderBlockReaderTest, NothingIsCutBeforeALineFeed) {
  HeaderBlockReader reader;
  // The carriage return is followed by "A", which it keeps, but without any line feed yet nothing
  // may be cut.
  EXPECT_EQ(reader.Feed("GET / HTTP/1.0\rA"), HeaderBlockReader::Result::NeedMore);
  EXPECT_FALSE(reader.SawLineFeed());
  EXPECT_EQ(reader.LineCount(), 0u);
  // A bare line feed arriving later releases the cut of the earlier carriage return line, while
  // "A\n" stays ungathered.
  reader.Feed("\n");
  EXPECT_TRUE(reader.SawLineFeed());
  EXPECT_EQ(Lines(reader), (std::vector<std::string>{"GET / HTTP/1.0"}));
}

TEST(HeaderBlockReaderTest, OversizedBlockIsRefused) {
  HeaderBlockReader reader;
  const std::string line = std::string("X-Filler: ").append(1000, 'a').append("\r\n");
  HeaderBlockReader::Result r = reader.Feed("GET / HTTP/1.0\r\n");
  // Each filler line is 1012 bytes, so the 64 KiB cap is crossed at about the 65th line; the loop
  // stops at the first result that is not NeedMore.
  for (int i = 0; i < 70 && r == HeaderBlockReader::Result::NeedMore; ++i) r = reader.Feed(line);
  EXPECT_EQ(r, HeaderBlockReader::Result::TooLarge);
  // One line that never ends, a byte at a time, fails as soon as it passes the cap.
  reader.Reset();
  r = HeaderBlockReader::Result::NeedMore;
  size_t fed = 0;
  // The bound lets the loop run one feed past the cap; fed == kMaxHeaderBlockBytes + 1 shows byte
  // 65537 is the first refused and no earlier byte is.
  while (r == HeaderBlockReader::Result::NeedMore && fed <= kMaxHeaderBlockBytes) {
    r = reader.Feed("a");
    ++fed;
  }
  EXPECT_EQ(r, HeaderBlockReader::Result::TooLarge);
  EXPECT_EQ(fed, kMaxHeaderBlockBytes + 1);
  // Too many short lines.
  reader.Reset();
  r = reader.Feed("GET / HTTP/1.0\r\n");
  // Up to 1001 "A: b" lines after the request line; together they pass kMaxHeaderLines long before
  // the byte cap.
  for (size_t i = 0; i <= kMaxHeaderLines && r == HeaderBlockReader::Result::NeedMore; ++i) {
    r = reader.Feed("A: b\r\n");
  }
  EXPECT_EQ(r, HeaderBlockReader::Result::TooLarge);
}

// The outcome for a byte sequence does not depend on how it is split into
// receives: the shapes that once did (a carriage return ending a receive that
// the next receive, without a line feed, follows; a block whose end arrives in
// the receive that crosses the cap), and random ones, fed whole, byte by byte
// and at random splits.
TEST(HeaderBlockReaderTest, OutcomeIsTheSameHoweverTheBytesAreSplit) {
  const std::string filler = std::string("X-Filler: ").append(1000, 'a').append("\r\n");
  // Pads with 1012-byte fillers, then sizes the "Y" line to hit `size` exactly: "Y: " plus the b's
  // plus "\r\n\r\n" is 7 + n bytes. For kMaxHeaderBlockBytes, the 16-byte request line and 64
  // fillers leave 752 bytes, so n is 745.
  auto block_of = [&](size_t size) {  // a complete block of exactly `size` bytes
    std::string block = "GET / HTTP/1.0\r\n";
    while (block.size() + filler.size() + 2 <= size) block += filler;
    block += "Y: " + std::string(size - block.size() - 7, 'b') + "\r\n\r\n";
    return block;
  };
  // The first input ends its empty line with a carriage return followed by "<", the second with
  // "\r\r", both Complete; the third ends in "\r\r" whose second carriage return is the last byte,
  // so it stays NeedMore.
  std::vector<std::string> inputs = {
      "POST /svc HTTP/1.0\r\nContent-Length: 4\r\n\r<a/>",
      "POST /svc HTTP/1.0\r\nA: 1\r\rB: 2\r\r",
      "GET / HTTP/1.0\r\nA\rB\rC\r\r",
      block_of(kMaxHeaderBlockBytes),
      block_of(kMaxHeaderBlockBytes) + "body",
      block_of(kMaxHeaderBlockBytes + 1),
      block_of(kMaxHeaderBlockBytes + 10) + "body",
  };
  // Fixed seeds make any failing split reproducible; the alphabet repeats carriage returns to
  // favour line-end shapes.
  std::mt19937 rng(7);
  const std::string alphabet = "\r\n\r\rab: ";
  for (int i = 0; i < 300; ++i) {
    std::string input = "GET / HTTP/1.0\r\n";
    for (size_t n = rng() % 40; n > 0; --n) input.push_back(alphabet[rng() % alphabet.size()]);
    inputs.push_back(input);
  }
  for (size_t k = 0; k < inputs.size(); ++k) {
    const std::string& input = inputs[k];
    SCOPED_TRACE(k);
    HeaderBlockReader whole;
    // The whole-feed result is the reference every split must match; lines are compared only when
    // the block was not refused.
    const HeaderBlockReader::Result expected = FeedInSteps(whole, input, 0);
    const std::vector<std::string> lines =
        expected == HeaderBlockReader::Result::TooLarge ? std::vector<std::string>{} : Lines(whole);
    using R = HeaderBlockReader::Result;
    // Expected outcomes for the seven hand-built inputs: a block of exactly the cap is accepted
    // even with a body behind it, while one byte more is refused.
    const R shapes[] = {R::Complete, R::Complete, R::NeedMore, R::Complete,
                        R::Complete, R::TooLarge, R::TooLarge};
    if (k < std::size(shapes)) {
      EXPECT_EQ(expected, shapes[k]);
    }
    for (int split = 0; split < 12; ++split) {
      HeaderBlockReader reader;
      HeaderBlockReader::Result r = HeaderBlockReader::Result::NeedMore;
      for (size_t at = 0; at < input.size();) {
        // Receives of one byte to a full receive buffer.
        const size_t n = split == 0 ? 1 : 1 + rng() % std::min(input.size() - at, kMaxReceiveBytes);
        r = reader.Feed(std::string_view(input).substr(at, n));
        at += n;
      }
      // ASSERT stops the test at the first split that diverges, so one fault is not reported
      // hundreds of times.
      ASSERT_EQ(r, expected) << "split " << split;
      if (expected != HeaderBlockReader::Result::TooLarge) {
        EXPECT_EQ(Lines(reader), lines) << "split " << split;
      }
    }
  }
}

// Random bytes from an alphabet rich in line ends, fed at random splits and
// carried through every parsing step. Lines never hold a carriage return,
// and a complete block ends with its empty line.
TEST(HeaderBlockReaderTest, RandomInputKeepsItsInvariants) {
  std::mt19937 rng(20240611);
  const std::string alphabet = "\r\n\r\n: %+-;=\"aZ0/.HTP";
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    const size_t length = rng() % 200;
    for (size_t i = 0; i < length; ++i) input.push_back(alphabet[rng() % alphabet.size()]);
    // Every third round starts with a valid request line, so the later steps also see realistic
    // first lines.
    if (round % 3 == 0) input = "POST /x HTTP/1.1\r\n" + input;
    HeaderBlockReader reader;
    HeaderBlockReader::Result r = HeaderBlockReader::Result::NeedMore;
    // Feeding stops at the first final result, since further input would only repeat it.
    for (size_t i = 0; i < input.size() && r == HeaderBlockReader::Result::NeedMore;) {
      const size_t n = 1 + rng() % 9;
      r = reader.Feed(std::string_view(input).substr(i, n));
      i += n;
    }
    for (size_t i = 0; i < reader.LineCount(); ++i) {
      // Carriage returns are always line ends, so none may survive inside a cut line.
      ASSERT_EQ(reader.Line(i).find('\r'), std::string_view::npos) << input;
    }
    if (reader.LineCount() > 0) {
      RequestLine line;
      (void)ParseRequestLine(reader.Line(0), &line);
    }
    if (r != HeaderBlockReader::Result::Complete) continue;
    // A Complete block always ends with the empty line that completed it, so the last line is
    // empty.
    ASSERT_TRUE(reader.Line(reader.LineCount() - 1).empty()) << input;
    RequestHeaders headers;
    headers.Parse(reader);
    BodyInfo body;
    (void)AnalyseBody(headers, &body);
    std::string path, query;
    // The whole request line is passed as a URI so that splitting and decoding see arbitrary
    // bytes.
    SplitRequestUri(reader.Line(0), &path, &query);
  }
}

TEST(RequestLineTest, Table) {
  struct Case {
    const char* line;
    RequestLineResult event;
    Method method;
    const char* uri;
    int major, minor;
  } cases[] = {
      {"GET /a?b HTTP/1.1", RequestLineResult::Versioned, Method::Get, "/a?b", 1, 1},
      {"HEAD / HTTP/1.0", RequestLineResult::Versioned, Method::Head, "/", 1, 0},
      {"POST /x HTTP/2.0", RequestLineResult::Versioned, Method::Post, "/x", 2, 0},
      {"get / HTTP/1.0", RequestLineResult::Versioned, Method::None, "/", 1, 0},
      {"PUT / HTTP/1.0", RequestLineResult::Versioned, Method::None, "/", 1, 0},
      {"GET /", RequestLineResult::NoVersion, Method::Get, "/", 0, 9},
      {"GET  / HTTP/1.0", RequestLineResult::Versioned, Method::Get, "", 1, 0},  // empty token
      {"GET", RequestLineResult::Bad, Method::Get, "", 0, 0},
      {"", RequestLineResult::Bad, Method::None, "", 0, 0},
      {"GET / HTTP/1", RequestLineResult::Bad, Method::Get, "", 0, 0},
      {"GET / HTTP/", RequestLineResult::Bad, Method::Get, "", 0, 0},
      {"GET / HTTP/99999999999.1", RequestLineResult::Bad, Method::Get, "", 0, 0},
      {"GET / HTTP/x.y", RequestLineResult::Versioned, Method::Get, "/", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RequestLine line;
    EXPECT_EQ(ParseRequestLine(c.line, &line), c.event);
    // After Bad, *out is filled only as far as parsing got, so its fields are not checked.
    if (c.event == RequestLineResult::Bad) continue;
    EXPECT_EQ(line.method, c.method);
    EXPECT_EQ(line.uri, c.uri);
    EXPECT_EQ(line.major, c.major);
    EXPECT_EQ(line.minor, c.minor);
  }
  const std::pair<std::pair<int, int>, const char*> versions[] = {
      {{1, 1}, "HTTP/1.1"}, {{1, 0}, "HTTP/1.0"}, {{0, 9}, "HTTP/0.9"},
      {{1, 2}, "HTTP/1.2"}, {{2, 0}, "HTTP/2.0"}, {{10, 11}, "HTTP/10.11"},
  };
  // Versions are printed as numbers, so 10.11 keeps both digits.
  for (auto [version, text] : versions) EXPECT_EQ(VersionText(version.first, version.second), text);
}

TEST(ParseDecimalIntTest, AtoiToleranceWithOverflowCaught) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  } cases[] = {
      {"42", true, 42},
      {"  17abc", true, 17},
      {"-5", true, -5},
      {"abc", true, 0},
      {"", true, 0},
      {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN},
      {"2147483648", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int v = -1;
    // "2147483648" is INT_MAX + 1 and fails; on failure *value is not promised to be set, so v is
    // checked only when ok.
    EXPECT_EQ(ParseDecimalInt(c.text, &v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// Parses a header block given as lines after a request line.
RequestHeaders ParseFields(HeaderBlockReader& reader, const std::string& fields) {
  reader.Reset();
  // The final "\r\n" supplies the empty line; with no fields the block is just the request line
  // and that empty line.
  EXPECT_EQ(reader.Feed("POST / HTTP/1.0\r\n" + fields + "\r\n"),
            HeaderBlockReader::Result::Complete);
  RequestHeaders headers;
  headers.Parse(reader);
  return headers;
}

TEST(RequestHeadersTest, NamesIgnoreCaseRepeatsJoinAndFoldsAppend) {
  HeaderBlockReader reader;
  // "NoBlank:x" lacks ": " and is ignored; the tab and blank continuation lines fold onto X-Long
  // with their leading whitespace kept.
  RequestHeaders h = ParseFields(
      reader,
      "Accept: a\r\naccept: b\r\nNoBlank:x\r\nX-Long: one\r\n\ttwo\r\n  three\r\nHost: h\r\n");
  EXPECT_EQ(h.Get("ACCEPT"), "a,b");
  EXPECT_EQ(h.Find("NOBLANK"), nullptr);
  EXPECT_EQ(h.Get("X-LONG"), "one\ttwo  three");
  EXPECT_EQ(h.Get("host"), "h");
  // Three names remain: Accept (joined "a,b"), X-Long and Host.
  EXPECT_EQ(h.Count(), 3u);
}

// A header block at its line limit, every line the same name: the joined
// value is built in place, so what the fields hold stays near the block's
// size instead of growing with the square of the line count.
TEST(RequestHeadersTest, ManyRepeatsOfOneNameStayLinearInMemory) {
  const std::string value(50, 'v');
  std::string fields;
  size_t lines = 0;
  // 998 field lines plus the request line and the empty line make exactly kMaxHeaderLines; at 59
  // bytes each they total 58882 bytes, under the byte cap.
  while (lines + 2 < kMaxHeaderLines) {
    fields += "X-Rep: " + value + "\r\n";
    ++lines;
  }
  ASSERT_LT(fields.size(), kMaxHeaderBlockBytes);
  HeaderBlockReader reader;
  RequestHeaders h = ParseFields(reader, fields);
  const std::string_view joined = h.Get("X-REP");
  // 998 values of 50 bytes joined by 997 commas is 50897 bytes.
  EXPECT_EQ(joined.size(), lines * value.size() + lines - 1);
  EXPECT_EQ(joined.substr(0, value.size() + 2), value + "," + value[0]);
  // 4 × 64 KiB is 262144 bytes; copying the joined value afresh on each repeat would hold far
  // more.
  EXPECT_LT(h.OwnedBytesForTest(), 4 * kMaxHeaderBlockBytes);
}

TEST(AnalyseBodyTest, Table) {
  struct Case {
    const char* fields;
    BodyResult event;
    ContentKind kind;
    uint64_t length;
    const char* action;
  } cases[] = {
      {"", BodyResult::NoBody, ContentKind::None, 0, ""},
      {"Content-Length: 0\r\n", BodyResult::NoBody, ContentKind::None, 0, ""},
      {"Content-Length: 10\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: \"urn:x\"\r\n",
       BodyResult::Body, ContentKind::SoapXml, 10, "\"urn:x\""},
      {"Content-Length: 10\r\nContent-Type: text/xml; charset=iso-8859-1\r\n", BodyResult::Bad,
       ContentKind::SoapXml, 10, ""},
      {"Content-Length: 10\r\nContent-Type: application/soap+xml; action=urn:a\r\n",
       BodyResult::Body, ContentKind::Soap12Xml, 10, "urn:a"},
      {"Content-Length: 10\r\nContent-Type: application/dime; charset=latin1\r\n", BodyResult::Body,
       ContentKind::Dime, 10, ""},
      {"Content-Length: 10\r\n", BodyResult::Bad, ContentKind::None, 10, ""},
      {"Content-Length: 10\r\nContent-Type: text/plain\r\n", BodyResult::Bad, ContentKind::None, 10,
       ""},
      {"Content-Length: 10\r\nContent-Type: text/xml; broken\r\n", BodyResult::Bad,
       ContentKind::None, 10, ""},
      {"Content-Length: -1\r\nContent-Type: text/xml\r\n", BodyResult::Bad, ContentKind::None, 0,
       ""},
      {"Content-Length: 4294967306\r\nContent-Type: text/xml\r\n", BodyResult::Bad,
       ContentKind::None, 0, ""},
      // Memory-held bodies have a lower cap than streamed DIME ones.
      {"Content-Length: 100000000\r\nContent-Type: text/xml\r\n", BodyResult::Bad,
       ContentKind::SoapXml, 100000000, ""},
      {"Content-Length: 100000000\r\nContent-Type: application/dime\r\n", BodyResult::Body,
       ContentKind::Dime, 100000000, ""},
      {"Content-Length: 5 apples\r\nContent-Type: text/xml\r\n", BodyResult::Body,
       ContentKind::SoapXml, 5, ""},
  };
  HeaderBlockReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // Each call resets the shared reader, which leaves the previous case's headers stale, but they
    // are already replaced here.
    RequestHeaders h = ParseFields(reader, c.fields);
    BodyInfo info;
    EXPECT_EQ(AnalyseBody(h, &info), c.event);
    // After Bad the output fields are not specified, so only Body and NoBody rows check them.
    if (c.event == BodyResult::Bad) continue;
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.content_length, c.length);
    EXPECT_EQ(info.soap_action, c.action);
  }
  RequestHeaders h =
      ParseFields(reader, "Content-Length: 3\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n");
  BodyInfo info;
  ASSERT_EQ(AnalyseBody(h, &info), BodyResult::Body);
  EXPECT_EQ(info.charset, "UTF-8");
}

TEST(UrlDecodeTest, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"%41%42", "AB"},
      {"a+b", "a b"},
      {"%%", "%"},
      {"%4a%4A", "JJ"},
      {"/a%zzb", "/ab"},  // a bad escape drops itself and two characters
      {"/a%", "/a"},      // cut short at the end
      {"/a%4", "/a"},
      {"/a.txt%00.htm", std::string("/a.txt\0.htm", 11)},
      {"plain/path", "plain/path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    UrlDecode(c.in, &out);
    EXPECT_EQ(out, c.out);
  }
  std::string out;
  // 3000 plain bytes are cut at the default limit of 2000.
  UrlDecode(std::string(3000, 'x'), &out);
  EXPECT_EQ(out.size(), kMaxDecodedPathBytes);

  std::string path, query;
  // Only the first "?" splits, so the second one stays in the query.
  SplitRequestUri("/a%20b?x=1?y", &path, &query);
  EXPECT_EQ(path, "/a b");
  EXPECT_EQ(query, "x=1?y");
}

TEST(FindEndpointTest, ExactThenSlashBoundedWildcardPrefixes) {
  EndpointTable table;
  auto add = [&](const std::string& key, bool enabled, bool wildcard) {
    EndpointInfo e;
    e.request_uri = key;
    e.enabled = enabled;
    e.wildcard = wildcard;
    table[key] = e;
  };
  // "/svc" is an enabled wildcard, "/svc/x" a disabled exact key, "/plain" enabled but not
  // wildcard, and "/off" a disabled wildcard.
  add("/svc", true, true);
  add("/svc/x", false, false);
  add("/plain", true, false);
  add("/off", false, true);

  struct Case {
    const char* path;
    const char* found;  // null: none
    const char* uri;
    const char* extra;
  } cases[] = {
      {"/svc", "/svc", "/svc", ""},
      {"/svc/a/b", "/svc", "/svc", "/a/b"},
      {"/svc/x/y", nullptr, "/svc/x", ""},  // a disabled longer key decides
      {"/svc/x", nullptr, "/svc/x", ""},
      {"/svcx", nullptr, "", ""},  // not "/"-bounded
      {"/plain", "/plain", "/plain", ""},
      {"/plain/more", nullptr, "/plain", ""},  // not a wildcard
      {"/off/a", nullptr, "/off", ""},
      {"/nothing", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Outputs start as "stale" to show FindEndpoint overwrites them even when nothing matches.
    std::string uri = "stale", extra = "stale";
    const EndpointInfo* e = FindEndpoint(table, c.path, &uri, &extra);
    if (c.found == nullptr) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->request_uri, c.found);
      // extra_path is checked only on a match, since it is defined only behind a found wildcard
      // endpoint.
      EXPECT_EQ(extra, c.extra);
    }
    // endpoint_uri names the deciding key even when the lookup fails, as in "/svc/x/y", where the
    // disabled "/svc/x" stops the fallback to "/svc".
    EXPECT_EQ(uri, c.uri);
  }

  // "/*" is the empty key and catches whatever nothing longer takes.
  add("", true, true);
  std::string uri, extra;
  const EndpointInfo* e = FindEndpoint(table, "/other/x", &uri, &extra);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->request_uri, "");
  EXPECT_EQ(extra, "/other/x");
  // The path has "/svc" as a "/"-bounded prefix, yet the NUL inside it makes the lookup fail
  // outright.
  EXPECT_EQ(FindEndpoint(table, std::string("/svc\0/a", 7), &uri, &extra), nullptr);
}

}  // namespace
}  // namespace server

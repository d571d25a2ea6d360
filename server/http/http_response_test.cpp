/*
 * Checks the reply builders byte for byte, and checks the date, file-name and MIME helpers against
 * fixed cases. Every reply uses a ReplyContext from Reply, whose clock is pinned to kRfcExample so
 * each Date line is one known text. MIME lookups go through a MimeIndex built from a MimeMap. The
 * last case follows a ConfigStore as it publishes snapshots, which rebuilds their indexes.
 */
#include "server/http/http_response.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "server/http/config_store.h"

namespace server {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr time_t kRfcExample = 784111777;

// The version text is "HTTP/1.1" only for 1.1, and "HTTP/1.0" for every other pair. `now` is fixed
// so Date lines can be compared as text.
ReplyContext Reply(int major, int minor, bool head = false) {
  ReplyContext r;
  r.version_text = major == 1 && minor == 1 ? "HTTP/1.1" : "HTTP/1.0";
  r.major = major;
  r.minor = minor;
  r.head_only = head;
  r.now = kRfcExample;
  return r;
}

TEST(HttpDateTest, FormatsInEnglishUtc) {
  EXPECT_EQ(FormatHttpDate(kRfcExample), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Second 0 checks the epoch itself: 1 January 1970 was a Thursday.
  EXPECT_EQ(FormatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Each second its own text, however the calls follow one another.
  const std::pair<time_t, const char*> seconds[] = {
      {kRfcExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {kRfcExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {kRfcExample + 1, "Sun, 06 Nov 1994 08:49:38 GMT"},
      {kRfcExample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {kRfcExample + 86400, "Mon, 07 Nov 1994 08:49:37 GMT"},
  };
  // Going back to kRfcExample after kRfcExample + 1 checks that the per-thread cache is refreshed,
  // not kept from the first call.
  for (auto [t, text] : seconds) EXPECT_EQ(FormatHttpDate(t), text) << t;
}

TEST(HttpDateTest, ParsesTheThreeFormsAndRefusesBrokenOnes) {
  // The unknown-month case expects 304 days earlier: January to October of 1994 hold
  // 31+28+31+30+31+30+31+31+30+31 = 304 days. The leap-day value 825552000 is 9555 days: 26 years
  // of 365 days, plus 6 leap days, plus 59 days up to 29 February.
  struct Case {
    const char* text;
    bool ok;
    time_t value;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, kRfcExample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, kRfcExample},
      {"Sun Nov  6 08:49:37 1994", true, kRfcExample},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", true, kRfcExample - 304 * 86400},  // January
      {"Sun, 32 Nov 1994 08:49:37 GMT", true, 0},                          // day outside 1-31: 1970
      {"Sun, 00 Nov 1994 08:49:37 GMT", true, 0},
      {"x", false, 0},
      {"Sun, 06 Nov 1994 GMT", false, 0},  // tokens missing
      {"", false, 0},
      {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:00:60 GMT", false, 0},
      {"Sun, 31 Nov 1994 08:00:00 GMT", false, 0},  // no 31st of November
      {"Sun, 29 Feb 1995 08:00:00 GMT", false, 0},
      {"Sun, 29 Feb 1996 00:00:00 GMT", true, 825552000},
      {"Sun, 06 Nov 99999999999 08:49:37 GMT", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -1, and the value is compared only for accepted cases, since a refusal need not
    // set it.
    time_t t = -1;
    EXPECT_EQ(ParseHttpDate(c.text, &t), c.ok);
    if (c.ok) {
      EXPECT_EQ(t, c.value);
    }
  }
}

// Reply(1,1) and Reply(2,1) add the Connection line; 1.0 does not. 500 is not in the status table,
// so it comes back as the SOAP fault naming 500. The 304 case has its Date and Server lines after
// Content-Type and no body.
TEST(StatusPageTest, ExactBytes) {
  struct Case {
    int status;
    const char* argument;
    int major, minor;
    std::string expected;
  } cases[] = {
      {400, "", 1, 0,
       "HTTP/1.0 400 Bad Request\r\nContent-Type: text/html\r\n\r\n<HEAD><TITLE>400 Badly Formed "
       "Request</TITLE></HEAD>\n<BODY><H1>400 Badly Formed Request</H1>\nThe request had bad "
       "syntax or was inherently impossible to be satisfied.<BR>\n</BODY>\r\n"},
      {403, "", 1, 1,
       "HTTP/1.0 403 Forbidden\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<HEAD>"
       "<TITLE>403 Forbidden</TITLE></HEAD>\n<BODY><H1>403 Forbidden</H1><BODY>The request could "
       "not be serviced because Authentication with server failed.<BR>\n</BODY>\r\n"},
      {404, "/a<b>&'\"", 1, 0,
       "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n<HEAD><TITLE>404 Not "
       "Found</TITLE></HEAD>\n<BODY><H1>404 Not Found</H1>\nThe requested resource "
       "/a&lt;b&gt;&amp;&#39;&quot; was not found.<BR>\n</BODY>\r\n"},
      {405, "PUT", 1, 0,
       "HTTP/1.0 405 Method Not Allowed\r\nContent-Type: text/html\r\n\r\n<HEAD><TITLE>405 Method "
       "Not Allowed</TITLE></HEAD>\n<BODY><H1>405 Method Not Allowed</H1>\nMethod PUT not "
       "allowed.<BR>\n</BODY>\r\n"},
      {505, "HTTP/2.1", 2, 1,
       "HTTP/1.0 505 HTTP Version Not Supported\r\nContent-Type: text/html\r\nConnection: "
       "close\r\n\r\n<HEAD><TITLE>505 HTTP Version Not Supported </TITLE></HEAD>\n<BODY><H1>505 "
       "HTTP Version  HTTP/2.1 not supported.<BR>\n</BODY>\r\n"},
      {304, "", 1, 0,
       "HTTP/1.0 304 Not Modified\r\nContent-Type: text/html\r\nDate: Sun, 06 Nov 1994 08:49:37 "
       "GMT\r\nServer: Quorvel SOAP Server/3.2\r\n\r\n"},
      {500, "", 1, 0,
       "HTTP/1.0 500 Internal Server Error\r\nContent-Type: text/xml\r\n\r\n<?xml version=\"1.0\" "
       "encoding=\"UTF-8\"?>\r\n<SOAP-ENV:Envelope "
       "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n<SOAP-ENV:Body>\r\n"
       "<SOAP-ENV:Fault>\r\n<faultcode>SOAP-ENV:Server</faultcode>\r\n<faultstring>Unexpected "
       "Error 500</faultstring>\r\n</SOAP-ENV:Fault>\r\n</SOAP-ENV:Body>\r\n</SOAP-ENV:Envelope>"
       "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string out;
    AppendStatusPage(&out, c.status, c.argument, Reply(c.major, c.minor));
    EXPECT_EQ(out, c.expected);
  }
}

TEST(StatusPageTest, HeadGetsHeaderBlockOnlyAndLongPagesAreCut) {
  std::string out;
  AppendStatusPage(&out, 404, "/x", Reply(1, 1, /*head=*/true));
  // HEAD drops Content-Type and the page, keeping only the Connection line and the closing blank
  // line.
  EXPECT_EQ(out, "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\n");

  out.clear();
  AppendStatusPage(&out, 404, std::string(3000, 'a'), Reply(1, 0));
  // The page starts with "\r\n", so the header counted here stops before it, and the cut page is
  // exactly kMaxPageChars long.
  const size_t header = std::string("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n").size();
  EXPECT_EQ(out.size(), header + kMaxPageChars);
  // A NUL ends the argument as a C string would.
  out.clear();
  // Built with an explicit length so the NUL stays inside the string. From a bare literal, the
  // string would already end at "/a".
  AppendStatusPage(&out, 404, std::string("/a\0<script>", 11), Reply(1, 0));
  EXPECT_NE(out.find("resource /a was not found"), std::string::npos);
}

TEST(ReplyHeaderTest, SoapNoContentAndEndpointPage) {
  std::string out;
  ReplyContext r = Reply(1, 1);
  // 12 is only a length to echo; the header builder writes no body.
  AppendSoapReplyHeader(&out, 200, ContentKind::SoapXml, 12, r);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: Quorvel SOAP "
            "Server/3.2\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: "
            "12\r\nConnection: close\r\n\r\n");
  out.clear();
  // 418 is not one of the four named statuses, and five billion checks that Content-Length is not
  // cut to 32 bits. Reply(1,0) gives no Connection line.
  AppendSoapReplyHeader(&out, 418, ContentKind::Dime, 5000000000ull, Reply(1, 0));
  EXPECT_EQ(out,
            "HTTP/1.0 418 Unexpected\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: Quorvel "
            "SOAP Server/3.2\r\nContent-Type: application/dime\r\nContent-Length: "
            "5000000000\r\n\r\n");
  out.clear();
  AppendNoContent(&out, r);
  EXPECT_EQ(out,
            "HTTP/1.1 204 No Content\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: Quorvel "
            "SOAP Server/3.2\r\nConnection: close\r\n\r\n");
  out.clear();
  // The expected Content-Length is the size of the escaped page with "/svc&lt;x&gt;", not of the
  // raw path.
  AppendEndpointPage(&out, "/svc<x>", Reply(1, 0));
  const std::string page =
      "<html><head><title>SOAP Endpoint Found</title></head><body><h2>Resource '/svc&lt;x&gt;' "
      "is a SOAP Endpoint.</h2><h3>The SOAP service available here is normally accessed using "
      "HTTP POST.</h3><h3>Quorvel SOAP Server v3.1</h3></body></html>";
  EXPECT_EQ(out,
            "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: Quorvel SOAP "
            "Server/3.2\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\n\r\n" + page);
}

TEST(StaticFileTest, HeaderNamesTypeDateAndSixtyFourBitLength) {
  std::string out;
  // kRfcExample converts to the optional, so Last-Modified appears. A 1.1 reply still gets an
  // HTTP/1.0 status line.
  AppendStaticFileHeader(&out, "text/plain", kRfcExample, 6000000000ull, Reply(1, 1));
  EXPECT_EQ(out,
            "HTTP/1.0 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nServer: Quorvel SOAP "
            "Server/3.2\r\nMIME-version: 1.0\r\nContent-Type: text/plain\r\nLast-Modified: Sun, 06 "
            "Nov 1994 08:49:37 GMT\r\nContent-Length: 6000000000\r\nConnection: close\r\n\r\n");
}

// Each refused path holds "..", "%" or a NUL, which StaticFileName rejects anywhere in the path.
TEST(StaticFileTest, FileNamesStayUnderTheRoot) {
  ConfigSnapshot config;
  config.doc_base_path = "/srv/www";
  config.default_document = "index.htm";
  struct Case {
    std::string path;
    std::string file;
  } cases[] = {
      {"/", "/srv/www/index.htm"},
      {"/a/b.txt", "/srv/www/a/b.txt"},
      {"/-old/x", "/srv/www/-old/x"},  // never the sibling /srv/www-old
      {"rel.txt", "/srv/www/rel.txt"},
      {"/../etc/passwd", ""},
      {"/a/..", ""},
      {"/100%", ""},
      {std::string("/a.txt\0.htm", 11), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(StaticFileName(config, c.path), c.file);
  }
  // A root that already ends in "/" is not given a second one.
  config.doc_base_path = "/srv/www/";
  EXPECT_EQ(StaticFileName(config, "/x"), "/srv/www/x");
}

TEST(StaticFileTest, MimeTypesByExtensionIgnoringCase) {
  // The cases for .htm, .html, .txt and .gif rely on the rows BuiltInMimeMap supplies.
  MimeMap map = BuiltInMimeMap();
  map[".Svg"] = "image/svg+xml";  // stored as a management call gave it
  map[".BAD"] = "text/html\r\nSet-Cookie: x";
  map[".del"] = std::string("a/b\x7F", 4);
  map[".TAB"] = "text/plain\t";
  // Folding to one extension, in map order: ".DUP" < ".Dup" < ".dup". The
  // first row wins even when its type is refused.
  map[".DUP"] = "x/upper";
  // Both "a.dup" and "a.DUP" reach the ".DUP" row, as the cases below expect.
  map[".Dup"] = "x/mixed";
  map[".dup"] = "x/lower";
  // ".BADFIRST" sorts before ".BadFirst", so its refused type wins and "a.badfirst" falls to the
  // default.
  map[".BADFIRST"] = "x/\n";
  map[".BadFirst"] = "x/clean";
  // An empty type is returned as it is, since it holds no control character.
  map[".EMPTY"] = "";
  map[".\xC3\x89"] = "x/e-acute-upper";  // only ASCII letters fold
  map[".TAR.GZ"] = "x/never";               // only the last dot counts
  map[".GZ"] = "application/gzip";
  // A key of "." matches a name that ends in a dot. "HTM" without a dot never matches, since every
  // looked-up extension keeps its dot.
  map["."] = "x/dot";
  map["HTM"] = "x/no-dot";
  MimeIndex index;
  // The lookups below read this index, not the map.
  index.Build(map);
  struct Case {
    const char* file;
    std::string_view type;
  } cases[] = {
      {"/r/a.htm", "text/html"},
      {"/r/A.HTML", "text/html"},
      {"/r/a.Txt", "text/plain"},
      {"/r/pic.svg", "image/svg+xml"},
      {"/r/PIC.SVG", "image/svg+xml"},
      {"/r/noext", kDefaultMimeType},
      {"/r.htm/noext", kDefaultMimeType},  // a dot in a folder names no type
      {"/r.d/x.gif", "image/gif"},
      {"noslash.gif", "image/gif"},
      {"/r/a.unknown", kDefaultMimeType},
      {"/r/a.bad", kDefaultMimeType},
      {"/r/a.DEL", kDefaultMimeType},
      {"/r/a.tab", kDefaultMimeType},
      {"/r/a.dup", "x/upper"},
      {"/r/a.DUP", "x/upper"},
      {"/r/a.badfirst", kDefaultMimeType},
      {"/r/a.empty", ""},
      {"/r/a.\xC3\x89", "x/e-acute-upper"},
      {"/r/a.\xC3\xA9", kDefaultMimeType},
      {"/r/a.tar.gz", "application/gzip"},
      {"/r/trailing.", "x/dot"},
      {"/r/.htm", "text/html"},  // a hidden file's name is all extension
      {"/r/a.htm ", kDefaultMimeType},
      {"/r/HTM", kDefaultMimeType},
      {"/r/a.h", kDefaultMimeType},
      {"/r/a.htmx", kDefaultMimeType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(MimeTypeFor(index, c.file), c.type);
  }

  // Another map: the index holds only what it was last built from.
  const MimeMap other = {{".qvx", "application/x-qv"}};
  index.Build(other);
  EXPECT_EQ(MimeTypeFor(index, "/r/a.QVX"), "application/x-qv");
  EXPECT_EQ(MimeTypeFor(index, "/r/a.htm"), kDefaultMimeType);
  // A default-constructed index finds nothing.
  EXPECT_EQ(MimeTypeFor(MimeIndex(), "/r/a.htm"), kDefaultMimeType);
}

// A copy of a snapshot leaves its index behind (its rows are the copy's own),
// and publishing builds it again from the map as changed.
TEST(StaticFileTest, PublishedSnapshotIndexesItsOwnMimeMap) {
  ConfigStore store;
  // A new store's current snapshot already has its index built from its map.
  EXPECT_TRUE(store.Current()->mime_index.Indexes(store.Current()->mime_map));
  auto first = std::make_shared<ConfigSnapshot>();
  first->mime_map = {{".HTM", "text/html"}};
  {
    // Publish is called with store.Lock() held, here and below.
    std::lock_guard<std::mutex> lock(store.Lock());
    store.Publish(first);
  }
  const ConfigSnapshotPtr before = store.Current();
  // Copying a snapshot gives the copy the same map, but an index that does not index it.
  auto next = std::make_shared<ConfigSnapshot>(*before);
  EXPECT_FALSE(next->mime_index.Indexes(next->mime_map));
  EXPECT_EQ(*next, *before) << "the index takes no part in a snapshot's settings";
  next->mime_map[".HTM"] = "x/changed";
  next->mime_map[".qvx"] = "application/x-qv";
  {
    std::lock_guard<std::mutex> lock(store.Lock());
    // Publishing rebuilds the index from the changed map, as the checks after it show.
    store.Publish(std::move(next));
  }
  const ConfigSnapshotPtr after = store.Current();
  EXPECT_TRUE(after->mime_index.Indexes(after->mime_map));
  EXPECT_EQ(MimeTypeFor(after->mime_index, "/a.htm"), "x/changed");
  EXPECT_EQ(MimeTypeFor(after->mime_index, "/a.QVX"), "application/x-qv");
  // The reader still holding the old snapshot sees it as it was.
  EXPECT_EQ(MimeTypeFor(before->mime_index, "/a.htm"), "text/html");
  // ".qvx" was added only to the new snapshot, so the old one gives the default.
  EXPECT_EQ(MimeTypeFor(before->mime_index, "/a.qvx"), kDefaultMimeType);
}

}  // namespace
}  // namespace server

/*
 * Tests the management object against a live SoapServer, started from kConfig written into a fresh
 * directory. It covers statistics and start-up parameters, the endpoint list as arrays of
 * ISoapStruct, the HTTP settings with their 2 x n MIME array, and the log settings. Each setter is
 * checked for the snapshot it publishes, for the file it rewrites, and, through Start, for what a
 * restarted server reads back. Refused input must leave both the published snapshot pointer and
 * the file text unchanged. The suite registers the SoapStruct component once, because endpoint
 * structs are created through COM by CLSID. The last tests call by name through IDispatch and
 * without a server.
 */
#include "server/braskel/management.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/braskelmgr.h"
#include "interfaces/soapstruct.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/text/text.h"
#include "server/braskel/soap_server.h"
#include "server/http/server_core.h"
#include "server/http/testing/loopback_client.h"
#include "server/http/testing/test_files.h"
#include "server/soap/wsdl_cache.h"

namespace server {
namespace {

namespace fs = std::filesystem;

const std::string kConfig =
    "<configuration><listenAddress>127.0.0.1</listenAddress><listenPort>0</listenPort>"
    "<numWorkThreads>3</numWorkThreads><maxClients>7</maxClients>"
    "<clientTimeout>9</clientTimeout><watchdogInterval>11</watchdogInterval>"
    "<endpointList>"
    "<endpoint><requestURI>/b</requestURI><wsdlService>SB</wsdlService><wsdlPort>PB</wsdlPort>"
    "<wsdlDocURL>b.wsdl</wsdlDocURL><bodyProcessingProgId>b.body</bodyProcessingProgId>"
    "<enabled>true</enabled><enableLoopback>true</enableLoopback></endpoint>"
    "<endpoint><requestURI>/a/*</requestURI><wsdlService>SA</wsdlService><wsdlPort>PA</wsdlPort>"
    "<wsdlDocURL>a.wsdl</wsdlDocURL><bodyProcessingProgId>a.body</bodyProcessingProgId>"
    "<headerProcessingProgIds><progId>h.one</progId><progId>h.two</progId>"
    "</headerProcessingProgIds><roles><uri>urn:r</uri></roles><nodeURI>urn:n</nodeURI>"
    "<nextHopURL>http://127.0.0.1:9/x</nextHopURL><enabled>false</enabled></endpoint>"
    "<endpoint><requestURI>/c</requestURI><wsdlService>SC</wsdlService><wsdlPort>PC</wsdlPort>"
    "<wsdlDocURL>c.wsdl</wsdlDocURL><bodyProcessingProgId>c.body</bodyProcessingProgId>"
    "<enabled>true</enabled>"
    "<enableExplicitTyping>true</enableExplicitTyping></endpoint>"
    "</endpointList>"
    "<mimeMappings><item><extension>.HTM</extension><mimeType>text/html</mimeType></item>"
    "<item><extension>.GIF</extension><mimeType>image/gif</mimeType></item></mimeMappings>"
    "</configuration>";

std::u16string Text(const VARIANT& v) {
  // A wrong type gives a marker text instead of failing outright, so a mismatch shows up readably
  // in EXPECT_EQ output.
  return v.vt == VT_BSTR ? std::u16string(BstrView(v.bstrVal)) : u"<not a string>";
}

// A one-dimensional VT_ARRAY|VT_VARIANT holding `items` (moved in).
Variant VariantArray(std::vector<Variant> items) {
  Variant out;
  // The array is zero-based, and an empty vector gives an array with no elements, as TextArray({})
  // needs for an empty Roles list.
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    const LONG index = LONG(i);
    // SafeArrayPutElement stores its own copy of a VARIANT element. The items in the vector are
    // still released with the vector.
    SafeArrayPutElement(a, &index, &items[i]);
  }
  out.vt = VT_ARRAY | VT_VARIANT;
  out.parray = a;
  return out;
}

Variant TextArray(const std::vector<std::u16string>& items) {
  std::vector<Variant> v;
  for (const auto& s : items) v.push_back(Variant::FromText(s));
  return VariantArray(std::move(v));
}

// A 2 x n MIMETypes array as the class gives it.
Variant MimeArray(const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
  // Each SAFEARRAYBOUND is {element count, lower bound}. Index {0, i} holds the extension and {1,
  // i} the type of row i, which is how the HTTP settings test reads the array back. No entries
  // gives a 2 x 0 array.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {ULONG(entries.size()), 0}};
  SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 2, bounds);
  for (size_t i = 0; i < entries.size(); ++i) {
    const LONG ext[2] = {0, LONG(i)}, type[2] = {1, LONG(i)};
    Variant e = Variant::FromText(entries[i].first), t = Variant::FromText(entries[i].second);
    SafeArrayPutElement(a, ext, &e);
    SafeArrayPutElement(a, type, &t);
  }
  Variant out;
  out.vt = VT_ARRAY | VT_VARIANT;
  out.parray = a;
  return out;
}

Variant Member(ISoapStruct* s, const char16_t* name) {
  Variant v;
  VARIANT_BOOL ok = VARIANT_FALSE;
  Bstr n{std::u16string_view(name)};
  // The found flag is ignored. A missing member comes back as an empty Variant, which Text reports
  // as not a string.
  s->GetMember(n.Get(), &v, &ok);
  return v;
}

std::vector<std::u16string> TextList(const VARIANT& v) {
  std::vector<std::u16string> out;
  // A one-item marker list makes the comparison fail visibly. lo 0 and hi -1 keep the loop empty
  // if the bound calls fail.
  if (v.vt != (VT_ARRAY | VT_VARIANT) || SafeArrayGetDim(v.parray) != 1) return {u"<not a list>"};
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    Variant e;
    SafeArrayGetElement(v.parray, &i, &e);
    out.push_back(Text(e));
  }
  return out;
}

class ManagementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Registers the SoapStruct component with the registration tool given by QV_REGCOMP. The
    // unregistration test calls this again to restore it for later tests.
    const std::string command = std::string(QV_REGCOMP) + " -s " + QV_SOAPSTRUCT_COMPONENT;
    ASSERT_EQ(system(command.c_str()), 0);
  }

  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    dir_ = server_testing::FreshTestDir("qvmgmt");
    server_testing::WriteFile(dir_ / kConfigFileName, kConfig);
    Start();
  }
  void TearDown() override {
    // The object is released before the server and CoUninitialize runs after every COM pointer is
    // gone. The object was handed a raw SoapServer pointer, so it must not outlive the server.
    mgr_.Reset();
    server_.reset();
    CoUninitialize();
    fs::remove_all(dir_);
  }

  // (Re)starts the server from the file beside it, with a fresh object.
  void Start() {
    // Start also runs mid-test, so the old object is dropped before the old server is destroyed.
    // The new server then reads whatever the previous one wrote.
    mgr_.Reset();
    server_.reset();
    server_ = std::make_unique<SoapServer>((dir_ / "braskel").string(),
                                           [this](const std::string& l) { lines_.push_back(l); });
    server_->SetStartPauseForTest(std::chrono::milliseconds(0));
    ASSERT_TRUE(server_->InitServer());
    ASSERT_EQ(CreateManagementObject(server_.get(), Ibraskelmgr2::kIid, mgr_.ReceiveVoid()), S_OK);
  }

  ComPtr<ISoapStruct> NewStruct() {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning
    // void.
    ComPtr<ISoapStruct> s;
    EXPECT_EQ(CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_INPROC_SERVER, ISoapStruct::kIid,
                               s.ReceiveVoid()),
              S_OK);
    return s;
  }

 public:
  // Public so the mutation lambdas in the malformed-input test can call it through a
  // ManagementTest pointer. A member the struct refuses fails the test at once.
  void Put(ISoapStruct* s, const char16_t* name, const VARIANT& value) {
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr n{std::u16string_view(name)};
    ASSERT_EQ(s->SetMember(n.Get(), value, &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
  }

 protected:
  // A complete, valid endpoint struct.
  ComPtr<ISoapStruct> Endpoint(const std::u16string& uri, VARIANT_BOOL enabled = VARIANT_TRUE) {
    // All ten members are set, matching the count GetServiceInfo reports for an endpoint. Switches
    // such as loopback are not members, so passing this struct leaves an existing endpoint's
    // switches alone.
    ComPtr<ISoapStruct> s = NewStruct();
    Put(s.Get(), u"SvcURI", Variant::FromText(uri));
    Put(s.Get(), u"SvcName", Variant::FromText(u"Svc"));
    Put(s.Get(), u"Port", Variant::FromText(u"SvcPort"));
    Put(s.Get(), u"WSDL_URL", Variant::FromText(u"svc.wsdl"));
    Put(s.Get(), u"SvcProgID", Variant::FromText(u"svc.body"));
    Put(s.Get(), u"HdrProgIDs", TextArray({u"h.x", u"h.y"}));
    Put(s.Get(), u"Roles", TextArray({}));
    Put(s.Get(), u"NextHopURL", Variant::FromText(u""));
    Put(s.Get(), u"NodeURI", Variant::FromText(u"urn:node"));
    Variant b;
    b.vt = VT_BOOL;
    b.boolVal = enabled;
    Put(s.Get(), u"Enabled", b);
    return s;
  }
  static Variant AsElement(ISoapStruct* s) {
    Variant v;
    v.vt = VT_DISPATCH;
    v.pdispVal = s;
    // The VT_DISPATCH value holds its own reference, apart from the caller's ComPtr.
    s->AddRef();
    return v;
  }
  Variant SvcInfo(std::vector<ComPtr<ISoapStruct>> structs) {
    std::vector<Variant> items;
    for (auto& s : structs) items.push_back(AsElement(s.Get()));
    return VariantArray(std::move(items));
  }
  bool SetServiceInfo(const VARIANT& info) {
    VARIANT_BOOL result = VARIANT_FALSE;
    // S_OK is expected even when the list is refused; the answer is only in result.
    EXPECT_EQ(mgr_->SetServiceInfo(info, &result), S_OK);
    return result == VARIANT_TRUE;
  }
  std::vector<ComPtr<ISoapStruct>> GetServiceInfo() {
    Variant info;
    VARIANT_BOOL result = VARIANT_FALSE;
    EXPECT_EQ(mgr_->GetServiceInfo(&info, &result), S_OK);
    EXPECT_EQ(result, VARIANT_TRUE);
    std::vector<ComPtr<ISoapStruct>> out;
    EXPECT_EQ(info.vt, VT_ARRAY | VT_VARIANT);
    if (info.vt != (VT_ARRAY | VT_VARIANT)) return out;
    // Checks that the list is one-dimensional and zero-based. An element that does not answer for
    // ISoapStruct ends up as a null pointer, which the listing test asserts against.
    EXPECT_EQ(SafeArrayGetDim(info.parray), 1u);
    LONG lo = -1, hi = -1;
    SafeArrayGetLBound(info.parray, 1, &lo);
    SafeArrayGetUBound(info.parray, 1, &hi);
    EXPECT_EQ(lo, 0);
    for (LONG i = lo; i <= hi; ++i) {
      Variant e;
      SafeArrayGetElement(info.parray, &i, &e);
      EXPECT_EQ(e.vt, VT_DISPATCH);
      if (e.vt == VT_DISPATCH) out.push_back(com::QueryInterfacePtr<ISoapStruct>(e.pdispVal));
    }
    return out;
  }
  std::string ConfigText() { return server_testing::ReadFile(dir_ / kConfigFileName); }

  fs::path dir_;
  std::vector<std::string> lines_;
  std::unique_ptr<SoapServer> server_;
  ComPtr<Ibraskelmgr2> mgr_;
};

TEST(SaturatedLongTest, CountersAboveTheLongRangeReportTheLargestLong) {
  const struct {
    uint64_t in;
    LONG out;
  } cases[] = {{0, 0},
               {12345, 12345},
               {2147483647ull, 2147483647},
               {2147483648ull, 2147483647},
               {~0ull, 2147483647}};
  for (const auto& c : cases) EXPECT_EQ(SaturatedLong(c.in), c.out) << c.in;
}

TEST_F(ManagementTest, StatisticsMoveWithTrafficAndParametersAreTheStartUpValues) {
  LONG connects = -1, sent = -1, http = -1, net = -1, internal = -1;
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(mgr_->GetServerStats(&connects, &sent, &http, &net, &internal, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  const LONG sent_before = sent, http_before = http, connects_before = connects;
  {
    // Exactly one connection is made, so connects rises by one, the 405 raises the HTTP error
    // count by one, and its response adds to the bytes sent.
    server_testing::LoopbackClient client(server_->Core()->ListeningPort(0));
    ASSERT_TRUE(client.Connected());
    // 405 counts as an HTTP error.
    ASSERT_TRUE(client.Send("PUT /x HTTP/1.0\r\n\r\n"));
    EXPECT_NE(client.ReadAll().find("405"), std::string::npos);
  }
  // The counters are final once the connection's slot is back.
  for (int i = 0; i < 500 && server_->Core()->Stats().active_connections.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(mgr_->GetServerStats(&connects, &sent, &http, &net, &internal, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  EXPECT_EQ(connects, connects_before + 1);
  EXPECT_GT(sent, sent_before);
  EXPECT_EQ(http, http_before + 1);

  LONG port = -1, threads = -1, slots = -1, timeout = -1, watchdog = -1;
  ASSERT_EQ(mgr_->GetServerParams(&port, &threads, &slots, &timeout, &watchdog, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  EXPECT_EQ(port, 0);  // as configured: 0 binds a free port
  EXPECT_EQ(threads, 3);
  EXPECT_EQ(slots, 7);
  EXPECT_EQ(timeout, 9);
  EXPECT_EQ(watchdog, 11);
}

TEST_F(ManagementTest, ServiceInfoListsEndpointsInTableOrderWithEveryMember) {
  std::vector<ComPtr<ISoapStruct>> list = GetServiceInfo();
  ASSERT_EQ(list.size(), 3u);
  for (const auto& s : list) ASSERT_TRUE(s);
  EXPECT_EQ(Text(Member(list[0].Get(), u"SvcURI")), u"/a/*");
  EXPECT_EQ(Text(Member(list[1].Get(), u"SvcURI")), u"/b");
  EXPECT_EQ(Text(Member(list[2].Get(), u"SvcURI")), u"/c");

  ISoapStruct* a = list[0].Get();
  LONG count = 0;
  VARIANT_BOOL ok = VARIANT_FALSE;
  a->GetMemberCount(&count, &ok);
  // Ten is every member Endpoint sets, so no member is missing or extra.
  EXPECT_EQ(count, 10);
  EXPECT_EQ(Text(Member(a, u"SvcName")), u"SA");
  EXPECT_EQ(TextList(Member(a, u"HdrProgIDs")), (std::vector<std::u16string>{u"h.one", u"h.two"}));
  EXPECT_EQ(TextList(Member(a, u"Roles")), (std::vector<std::u16string>{u"urn:r"}));
  EXPECT_EQ(Text(Member(a, u"NextHopURL")), u"http://127.0.0.1:9/x");
  EXPECT_EQ(Text(Member(a, u"NodeURI")), u"urn:n");
  const Variant enabled_a = Member(a, u"Enabled");
  EXPECT_EQ(enabled_a.vt, VT_BOOL);
  EXPECT_EQ(enabled_a.boolVal, VARIANT_FALSE);

  ISoapStruct* b = list[1].Get();
  EXPECT_EQ(Text(Member(b, u"Port")), u"PB");
  EXPECT_EQ(Text(Member(b, u"WSDL_URL")), u"b.wsdl");
  EXPECT_EQ(Text(Member(b, u"SvcProgID")), u"b.body");
  // /b has no headerProcessingProgIds, so the member is present as an empty list, not missing.
  EXPECT_EQ(TextList(Member(b, u"HdrProgIDs")), std::vector<std::u16string>{});
  EXPECT_EQ(Member(b, u"Enabled").boolVal, VARIANT_TRUE);
}

TEST_F(ManagementTest, ServiceInfoIsFalseAndEmptyWhenNoStructCanBeCreated) {
  const std::string unregister = std::string(QV_REGCOMP) + " -u -s " + QV_SOAPSTRUCT_COMPONENT;
  // Once the component is unregistered, GetServiceInfo cannot create its structs.
  ASSERT_EQ(system(unregister.c_str()), 0);
  Variant info;
  VARIANT_BOOL result = VARIANT_TRUE;
  EXPECT_EQ(mgr_->GetServiceInfo(&info, &result), S_OK);
  // Registration is restored right after the call, before the checks, so the remaining tests can
  // still create structs.
  SetUpTestSuite();  // registered again for the tests that follow
  EXPECT_EQ(result, VARIANT_FALSE);
  EXPECT_EQ(info.vt, VT_EMPTY);
}

TEST_F(ManagementTest, SetServiceInfoMergesKeepsSwitchesAndSurvivesARestart) {
  // Held so the test can show the old snapshot is left as it was when a new one is published.
  const ConfigSnapshotPtr before = server_->Config();
  // /b exists (its loopback switch is on); /new does not; Enabled holding 1
  // is not VARIANT_TRUE.
  ComPtr<ISoapStruct> changed = Endpoint(u"/b/*", VARIANT_BOOL(1));
  ComPtr<ISoapStruct> added = Endpoint(u"/new");
  ASSERT_TRUE(SetServiceInfo(SvcInfo({changed, added})));

  const ConfigSnapshotPtr after = server_->Config();
  EXPECT_NE(after, before) << "published as a new snapshot";
  EXPECT_EQ(before->endpoints.at("/b").wsdl_service, u"SB") << "a reader's snapshot is untouched";
  ASSERT_EQ(after->endpoints.size(), 4u);
  const EndpointInfo& b = after->endpoints.at("/b");
  EXPECT_TRUE(b.wildcard);
  EXPECT_FALSE(b.enabled);
  // Loopback is not an endpoint struct member, so the value from the file is kept.
  EXPECT_TRUE(b.enable_loopback);
  EXPECT_EQ(b.wsdl_service, u"Svc");
  EXPECT_EQ(b.header_processing_prog_ids, (std::vector<std::u16string>{u"h.x", u"h.y"}));
  const EndpointInfo& n = after->endpoints.at("/new");
  EXPECT_TRUE(n.enabled);
  // A new endpoint starts with all three switches off.
  EXPECT_FALSE(n.enable_loopback || n.enable_explicit_typing || n.enable_node_type);
  EXPECT_TRUE(after->endpoints.at("/c").enable_explicit_typing) << "unmentioned endpoints stay";

  Start();  // reads the rewritten file
  // The restarted server reads the rewritten file and must arrive at the same table.
  EXPECT_EQ(server_->Config()->endpoints, after->endpoints);
  std::vector<ComPtr<ISoapStruct>> list = GetServiceInfo();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(Text(Member(list[1].Get(), u"SvcURI")), u"/b/*");
}

// The list given back unchanged still flushes the WSDL readers (a document
// may have changed behind its URL); a refused list does not.
TEST_F(ManagementTest, SetServiceInfoAsksForAWsdlCacheFlush) {
  WsdlCache* cache = server_->WsdlReaders();
  ASSERT_NE(cache, nullptr);
  ASSERT_FALSE(cache->FlushPending());
  // A string is not a list, and a refused call must not ask for a flush.
  EXPECT_FALSE(SetServiceInfo(Variant::FromText(u"/a")));
  EXPECT_FALSE(cache->FlushPending());
  // The list is passed back exactly as it was read, which changes no endpoint, yet a flush must
  // still be asked for.
  ASSERT_TRUE(SetServiceInfo(SvcInfo(GetServiceInfo())));
  EXPECT_TRUE(cache->FlushPending());
}

TEST_F(ManagementTest, NonAsciiTextSurvivesRoundTripsAsUtf8) {
  // Four endpoints from here on: the three from kConfig plus this one.
  ASSERT_TRUE(SetServiceInfo(SvcInfo({Endpoint(u"/caf\u00E9")})));
  const std::u16string root = u"/srv/d\u00F6c/\u6587/";
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(mgr_->SetHTTPSettings(Bstr(root).Get(), Bstr(u"\u00EDndex.htm").Get(),
                                  MimeArray({{u".htm", u"text/html"}}), &result),
            S_OK);
  ASSERT_EQ(result, VARIANT_TRUE);
  // Three read-and-write rounds. Text converted twice in either direction would differ from the
  // original after the first round.
  for (int round = 0; round < 3; ++round) {
    std::vector<ComPtr<ISoapStruct>> list = GetServiceInfo();
    ASSERT_EQ(list.size(), 4u);
    ASSERT_TRUE(SetServiceInfo(SvcInfo(list)));
    BSTR doc_root = nullptr, document = nullptr;
    Variant mime;
    ASSERT_EQ(mgr_->GetHTTPSettings(&doc_root, &document, &mime, &result), S_OK);
    // The BSTRs from GetHTTPSettings belong to the caller. They are passed straight back in,
    // checked, and only then freed.
    ASSERT_EQ(mgr_->SetHTTPSettings(doc_root, document, mime, &result), S_OK);
    EXPECT_EQ(BstrView(doc_root), root);
    SysFreeString(doc_root);
    SysFreeString(document);
  }
  // The stored forms are the UTF-8 bytes of the same characters given as UTF-16 above.
  EXPECT_EQ(server_->Config()->doc_base_path,
            "/srv/d\xC3\xB6"
            "c/\xE6\x96\x87/");
  EXPECT_EQ(server_->Config()->endpoints.count("/caf\xC3\xA9"), 1u);
  EXPECT_NE(ConfigText().find("<requestURI>/caf\xC3\xA9</requestURI>"), std::string::npos);
}

// Input of the wrong form changes nothing, whichever element is wrong.
TEST_F(ManagementTest, SetServiceInfoRefusesMalformedInputAndChangesNothing) {
  using Mutate = std::function<void(ManagementTest*, ISoapStruct*)>;
  // Each case builds a mutation: member replaces one member with a freshly made value, and remove
  // deletes a member.
  auto member = [](const char16_t* name, std::function<Variant()> make) -> Mutate {
    return [name, make](ManagementTest* t, ISoapStruct* s) { t->Put(s, name, make()); };
  };
  auto remove = [](const char16_t* name) -> Mutate {
    return [name](ManagementTest*, ISoapStruct* s) {
      VARIANT_BOOL ok;
      s->RemoveMember(Bstr(std::u16string_view(name)).Get(), &ok);
    };
  };
  const struct {
    const char* what;
    Mutate mutate;
  } cases[] = {
      {"SvcURI a number", member(u"SvcURI", [] { return Variant::FromI4(7); })},
      {"SvcURI missing", remove(u"SvcURI")},
      {"SvcURI without a leading slash", member(u"SvcURI", [] { return Variant::FromText(u"a"); })},
      {"SvcURI a wildcard without a leading slash",
       member(u"SvcURI", [] { return Variant::FromText(u"a/*"); })},
      {"SvcName a boolean", member(u"SvcName", [] { return Variant::FromBool(true); })},
      {"HdrProgIDs a string", member(u"HdrProgIDs", [] { return Variant::FromText(u"h"); })},
      {"Roles holding a number", member(u"Roles",
                                        [] {
                                          std::vector<Variant> v;
                                          v.push_back(Variant::FromI4(1));
                                          return VariantArray(std::move(v));
                                        })},
      {"Roles two-dimensional", member(u"Roles",
                                       [] {
                                         return MimeArray({{u"a", u"b"}});
                                       })},
      {"Enabled a string", member(u"Enabled", [] { return Variant::FromText(u"true"); })},
      // Text the configuration file cannot hold.
      {"SvcName with a control", member(u"SvcName", [] { return Variant::FromText(u"a\u0001"); })},
      {"NodeURI with a lone surrogate",
       member(u"NodeURI", [] { return Variant::FromText(std::u16string(1, char16_t(0xD800))); })},
      {"a role with U+FFFF", member(u"Roles", [] { return TextArray({u"\uFFFF"}); })},
  };
  const std::string file_before = ConfigText();
  const ConfigSnapshotPtr before = server_->Config();
  for (const auto& c : cases) {
    // A valid first element: it must not be applied either.
    ComPtr<ISoapStruct> bad = Endpoint(u"/bad");
    c.mutate(this, bad.Get());
    // The valid /good endpoint comes first, so the test shows the whole list is refused, not just
    // the bad element.
    EXPECT_FALSE(SetServiceInfo(SvcInfo({Endpoint(u"/good"), bad}))) << c.what;
  }

  // The list shapes that follow are refused: a string; a 2-D array; a list holding a string; a
  // list whose second element is an IDispatch other than a struct; a null dispatch; and VT_ARRAY
  // with a null array pointer.
  Variant text = Variant::FromText(u"not an array");
  Variant two_dims = MimeArray({{u"x", u"y"}});
  std::vector<Variant> items;
  items.push_back(Variant::FromText(u"/a"));
  Variant string_element = VariantArray(std::move(items));
  items.clear();
  items.push_back(AsElement(Endpoint(u"/good").Get()));
  {
    // An IDispatch that is no struct.
    ComPtr<IDispatch> other;
    ASSERT_EQ(CreateManagementObject(nullptr, IID_IDispatch, other.ReceiveVoid()), S_OK);
    Variant d;
    d.vt = VT_DISPATCH;
    d.pdispVal = other.Detach();
    items.push_back(std::move(d));
  }
  Variant not_a_struct = VariantArray(std::move(items));
  Variant null_dispatch;
  {
    std::vector<Variant> v(1);
    v[0].vt = VT_DISPATCH;
    v[0].pdispVal = nullptr;
    null_dispatch = VariantArray(std::move(v));
  }
  Variant null_array;
  null_array.vt = VT_ARRAY | VT_VARIANT;
  null_array.parray = nullptr;
  const std::vector<const VARIANT*> malformed = {&text,         &two_dims,      &string_element,
                                                 &not_a_struct, &null_dispatch, &null_array};
  for (const VARIANT* v : malformed) {
    EXPECT_FALSE(SetServiceInfo(*v)) << "vt " << v->vt;
  }
  // The same pointer means no snapshot was published, and the file text is byte for byte the same.
  EXPECT_EQ(server_->Config(), before);
  EXPECT_EQ(ConfigText(), file_before);
}

TEST_F(ManagementTest, HttpSettingsReadBackAndMimeDuplicatesCompareWithoutCase) {
  BSTR root = nullptr, document = nullptr;
  Variant mime;
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(mgr_->GetHTTPSettings(&root, &document, &mime, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  // The configuration names neither a document root nor a default document, so these are the
  // values the server uses when none is given.
  EXPECT_EQ(BstrView(root), text::Widen(dir_.string() + "/docroot/"));
  EXPECT_EQ(BstrView(document), u"default.htm");
  SysFreeString(root);
  SysFreeString(document);
  ASSERT_EQ(mime.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(SafeArrayGetDim(mime.parray), 2u);
  LONG hi1 = 0, hi2 = 0;
  SafeArrayGetUBound(mime.parray, 1, &hi1);
  SafeArrayGetUBound(mime.parray, 2, &hi2);
  // An upper bound of 1 in both dimensions means a 2 x 2 array: the extension and type rows for
  // the file's two MIME entries.
  EXPECT_EQ(hi1, 1);
  EXPECT_EQ(hi2, 1);
  const LONG ext0[2] = {0, 0}, type0[2] = {1, 0}, ext1[2] = {0, 1};
  Variant e0, t0, e1;
  SafeArrayGetElement(mime.parray, ext0, &e0);
  SafeArrayGetElement(mime.parray, type0, &t0);
  SafeArrayGetElement(mime.parray, ext1, &e1);
  EXPECT_EQ(Text(e0), u".GIF");  // ascending extension
  EXPECT_EQ(Text(t0), u"image/gif");
  EXPECT_EQ(Text(e1), u".HTM");

  ASSERT_EQ(mgr_->SetHTTPSettings(Bstr(u"/srv/www/").Get(), Bstr(u"index.html").Get(),
                                  MimeArray({{u".gif", u"image/gif"},
                                             {u".GIF", u"text/plain"},
                                             {u".Svg", u"image/svg+xml"}}),
                                  &result),
            S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  const ConfigSnapshotPtr config = server_->Config();
  // .GIF differs from .gif only in case, so the later row with text/plain is dropped. .Svg keeps
  // its spelling in both the map and the file.
  EXPECT_EQ(config->mime_map, (MimeMap{{".gif", "image/gif"}, {".Svg", "image/svg+xml"}}));
  EXPECT_EQ(config->doc_base_path, "/srv/www/");
  EXPECT_EQ(config->default_document, "index.html");
  EXPECT_NE(ConfigText().find("<extension>.Svg</extension>"), std::string::npos);

  // An empty map is a valid setting, and is written.
  ASSERT_EQ(mgr_->SetHTTPSettings(Bstr(u"/srv/www/").Get(), Bstr(u"index.html").Get(),
                                  MimeArray({}), &result),
            S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  EXPECT_TRUE(server_->Config()->mime_map.empty());
  // Both the published map and the rewritten file are empty of extensions.
  EXPECT_EQ(ConfigText().find("<extension>"), std::string::npos);
}

// Of rows whose extensions differ only in ASCII case the first stays, wherever
// the others come; other letters are compared as they stand.
TEST_F(ManagementTest, MimeRowsKeepTheFirstOfEachExtensionInAnyAsciiCase) {
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(mgr_->SetHTTPSettings(Bstr(u"/srv/www/").Get(), Bstr(u"index.html").Get(),
                                  MimeArray({{u".htm", u"text/html"},
                                             {u".txt", u"text/plain"},
                                             {u".HTM", u"x/1"},
                                             {u".hTm", u"x/2"},
                                             {u".TXT", u"x/3"},
                                             {u".htm ", u"a/space"},
                                             {u".\u00E9", u"a/lower"},
                                             {u".\u00C9", u"a/upper"},
                                             {u".\u00c9", u"x/4"},
                                             {u".Htm", u"x/5"}}),
                                  &result),
            S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  // .HTM, .hTm and .Htm fall to the first .htm, and .TXT falls to .txt. ".htm " differs by its
  // trailing space, and é and É differ because case is folded only for ASCII. The third row writes
  // É with a lower-case escape, which is the same character, so it is dropped as a plain
  // duplicate.
  EXPECT_EQ(server_->Config()->mime_map, (MimeMap{{".htm", "text/html"},
                                                  {".txt", "text/plain"},
                                                  {".htm ", "a/space"},
                                                  {".\xC3\xA9", "a/lower"},
                                                  {".\xC3\x89", "a/upper"}}));
}

TEST_F(ManagementTest, SetHttpSettingsRefusesMalformedMimeTypesAndChangesNothing) {
  // Fills any bounds with "x" strings. Three rows or one row is refused even though every element
  // is text.
  auto with_bounds = [](ULONG first, ULONG second) {
    SAFEARRAYBOUND bounds[2] = {{first, 0}, {second, 0}};
    Variant v;
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
    for (ULONG i = 0; i < first; ++i) {
      for (ULONG j = 0; j < second; ++j) {
        const LONG index[2] = {LONG(i), LONG(j)};
        Variant s = Variant::FromText(u"x");
        SafeArrayPutElement(v.parray, index, &s);
      }
    }
    return v;
  };
  Variant number_element = MimeArray({{u".a", u"a/a"}});
  {
    const LONG index[2] = {1, 0};
    Variant n = Variant::FromI4(3);
    SafeArrayPutElement(number_element.parray, index, &n);
  }
  // Two rows and one column of strings, after which element {0, 0} is replaced by an empty
  // Variant.
  Variant empty_element = with_bounds(2, 1);  // a VT_EMPTY element within the bounds
  {
    const LONG index[2] = {0, 0};
    Variant empty;
    SafeArrayPutElement(empty_element.parray, index, &empty);
  }
  Variant byte_array;
  byte_array.vt = VT_ARRAY | VT_UI1;
  // The elements are bytes, not VARIANTs.
  byte_array.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
  const struct {
    const char* what;
    Variant value;
  } cases[] = {
      {"a string", Variant::FromText(u".gif")},
      {"one dimension", TextArray({u".gif", u"image/gif"})},
      {"three rows", with_bounds(3, 2)},
      {"one row", with_bounds(1, 2)},
      {"a number element", std::move(number_element)},
      {"an empty element", std::move(empty_element)},
      {"bytes", std::move(byte_array)},
      {"a control in a type", MimeArray({{u".a", u"a/\u0007"}})},
  };
  const std::string file_before = ConfigText();
  const ConfigSnapshotPtr before = server_->Config();
  for (const auto& c : cases) {
    // Starting at VARIANT_TRUE shows that the method actually writes false.
    VARIANT_BOOL result = VARIANT_TRUE;
    ASSERT_EQ(
        mgr_->SetHTTPSettings(Bstr(u"/elsewhere/").Get(), Bstr(u"x.htm").Get(), c.value, &result),
        S_OK);
    EXPECT_EQ(result, VARIANT_FALSE) << c.what;
  }
  VARIANT_BOOL result = VARIANT_TRUE;
  // The explicit length of 6 keeps the NUL inside the BSTR. Building from the C string would stop
  // at the NUL.
  ASSERT_EQ(mgr_->SetHTTPSettings(Bstr(std::u16string_view(u"/www\u0000/", 6)).Get(),
                                  Bstr(u"x.htm").Get(), MimeArray({}), &result),
            S_OK);
  EXPECT_EQ(result, VARIANT_FALSE) << "a NUL in the document root";
  result = VARIANT_TRUE;
  ASSERT_EQ(mgr_->SetLogSettings(Bstr(u"/s\u001B.log").Get(), Bstr(u"").Get(), Bstr(u"").Get(),
                                 VARIANT_TRUE, VARIANT_FALSE, VARIANT_FALSE, &result),
            S_OK);
  EXPECT_EQ(result, VARIANT_FALSE) << "an escape in a log path";
  // Ten refused calls across two methods, and none of them published a snapshot or touched the
  // file.
  EXPECT_EQ(server_->Config(), before);
  EXPECT_EQ(ConfigText(), file_before);
}

TEST_F(ManagementTest, LogSettingsChangeReopenTheLogsAndReadBack) {
  // The narrow path holds é in UTF-8 and is widened for the BSTR. Reading it back checks the text
  // survives the change of encoding.
  const std::string server_log = (dir_ / "s\xC3\xA9rver.log").string();
  VARIANT_BOOL result = VARIANT_FALSE;
  ASSERT_EQ(
      mgr_->SetLogSettings(Bstr(text::Widen(server_log)).Get(), Bstr(u"/ua.log").Get(),
                           Bstr(u"").Get(), VARIANT_TRUE, VARIANT_BOOL(1), VARIANT_FALSE, &result),
      S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  EXPECT_TRUE(fs::exists(server_log)) << "the server log was opened at once";
  const LogSettings& logs = server_->Config()->logs;
  // The log object's live settings match the snapshot, which shows the logs were reopened with the
  // new values.
  EXPECT_EQ(server_->Logs().Settings(), logs);
  EXPECT_TRUE(logs.enable_server_log);
  EXPECT_FALSE(logs.enable_user_agent_log) << "1 is not VARIANT_TRUE";

  BSTR s = nullptr, ua = nullptr, trace = nullptr;
  // Each flag starts opposite to its expected value, so every one must be written.
  VARIANT_BOOL se = VARIANT_FALSE, uae = VARIANT_TRUE, te = VARIANT_TRUE;
  ASSERT_EQ(mgr_->GetLogSettings(&s, &ua, &trace, &se, &uae, &te, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  EXPECT_EQ(BstrView(s), text::Widen(server_log));
  EXPECT_EQ(BstrView(ua), u"/ua.log");
  EXPECT_EQ(BstrView(trace), u"");
  EXPECT_EQ(se, VARIANT_TRUE);
  EXPECT_EQ(uae, VARIANT_FALSE);
  EXPECT_EQ(te, VARIANT_FALSE);
  for (BSTR b : {s, ua, trace}) SysFreeString(b);

  Start();
  EXPECT_EQ(server_->Config()->logs.server_log_path, server_log);
  EXPECT_TRUE(server_->Config()->logs.enable_server_log);
}

// Log lines appended to the configuration file would leave a file the server
// cannot load at its next start: a log path naming it, however spelt, is
// refused and nothing changes.
TEST_F(ManagementTest, ALogPathNamingTheConfigurationFileIsRefused) {
  fs::create_directory(dir_ / "sub");
  const std::string file = (dir_ / kConfigFileName).string();
  // The file is spelled three ways: directly, through ".", and through "sub/..". The sub directory
  // is created first so the last spelling resolves through a directory that exists. Each spelling
  // is tried in each of the three log slots.
  const std::string spellings[] = {
      file,
      (dir_ / "." / kConfigFileName).string(),
      (dir_ / "sub" / ".." / kConfigFileName).string(),
  };
  const std::string file_before = ConfigText();
  const ConfigSnapshotPtr before = server_->Config();
  for (const std::string& path : spellings) {
    for (int slot = 0; slot < 3; ++slot) {
      Bstr paths[3] = {Bstr(u""), Bstr(u""), Bstr(u"")};
      paths[slot] = Bstr(text::Widen(path));
      VARIANT_BOOL result = VARIANT_TRUE;
      ASSERT_EQ(mgr_->SetLogSettings(paths[0].Get(), paths[1].Get(), paths[2].Get(), VARIANT_TRUE,
                                     VARIANT_TRUE, VARIANT_TRUE, &result),
                S_OK);
      EXPECT_EQ(result, VARIANT_FALSE) << path << " in log " << slot;
    }
  }
  EXPECT_EQ(server_->Config(), before);
  EXPECT_EQ(ConfigText(), file_before);
  // A log beside the file is taken.
  VARIANT_BOOL result = VARIANT_FALSE;
  // This name starts with the configuration file's full path yet is accepted. Only the file itself
  // is refused.
  const std::string beside = file + ".log";
  ASSERT_EQ(mgr_->SetLogSettings(Bstr(text::Widen(beside)).Get(), Bstr(u"").Get(), Bstr(u"").Get(),
                                 VARIANT_TRUE, VARIANT_FALSE, VARIANT_FALSE, &result),
            S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  Start();
  EXPECT_EQ(server_->Config()->logs.server_log_path, beside);
}

TEST_F(ManagementTest, AFailedSaveReportsFalseLogsTheWriteAndKeepsTheChange) {
  // A directory where the file should be: the rename over it fails.
  fs::remove(dir_ / kConfigFileName);
  // A directory with the file's name stays in place, as the last check confirms.
  fs::create_directory(dir_ / kConfigFileName);
  lines_.clear();
  VARIANT_BOOL result = VARIANT_TRUE;
  ASSERT_EQ(mgr_->SetLogSettings(Bstr(u"/s.log").Get(), Bstr(u"").Get(), Bstr(u"").Get(),
                                 VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE, &result),
            S_OK);
  EXPECT_EQ(result, VARIANT_FALSE);
  // Exactly one line is logged, naming the file that could not be written.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("cannot write"), std::string::npos) << lines_[0];
  EXPECT_NE(lines_[0].find(kConfigFileName), std::string::npos) << lines_[0];
  // The new setting is published even though saving it failed.
  EXPECT_EQ(server_->Config()->logs.server_log_path, "/s.log");
  EXPECT_TRUE(fs::is_directory(dir_ / kConfigFileName));
}

// A MIME table whose file the server could not read at its next start is
// refused: the answer is false and neither the settings nor the file change.
TEST_F(ManagementTest, HttpSettingsPastTheFileLimitAreRefusedWhole) {
  const ConfigSnapshotPtr before = server_->Config();
  const std::string file_before = ConfigText();
  lines_.clear();
  // Every x is one byte in UTF-8, so the two types alone come to kMaxConfigFileBytes. With the
  // rest of the file added, it is over the limit.
  const std::u16string type(kMaxConfigFileBytes / 2, u'x');
  VARIANT_BOOL result = VARIANT_TRUE;
  ASSERT_EQ(mgr_->SetHTTPSettings(Bstr(u"/elsewhere/").Get(), Bstr(u"x.htm").Get(),
                                  MimeArray({{u".a", type}, {u".b", type}}), &result),
            S_OK);
  EXPECT_EQ(result, VARIANT_FALSE);
  EXPECT_EQ(server_->Config(), before);
  EXPECT_EQ(ConfigText(), file_before);
  // The one line logged says the change was refused.
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("refused"), std::string::npos) << lines_[0];
}

// Requests keep the snapshot they started with: changes made while static
// files are being served fail no request.
TEST_F(ManagementTest, ChangesWhileRequestsRunFailNone) {
  fs::create_directories(dir_ / "docroot");
  server_testing::WriteFile(dir_ / "docroot" / "page.htm", "<html>page</html>");
  // Three client threads keep fetching the page until done is set. Each response either starts
  // with a 200 status line or counts as a failure.
  const uint16_t port = server_->Core()->ListeningPort(0);
  const std::u16string root = text::Widen(dir_.string() + "/docroot/");
  const std::string server_log = (dir_ / "server.log").string();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0}, served{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 3; ++t) {
    clients.emplace_back([&] {
      while (!done.load()) {
        server_testing::LoopbackClient client(port);
        const bool ok = client.Connected() && client.Send("GET /page.htm HTTP/1.0\r\n\r\n") &&
                        client.ReadAll().rfind("HTTP/1.0 200", 0) == 0;
        (ok ? served : failures).fetch_add(1);
      }
    });
  }
  VARIANT_BOOL result = VARIANT_FALSE;
  int applied = 0;
  // Each of the 30 rounds adds an endpoint, replaces the MIME table and flips the server log. The
  // document root and default document stay on the page being fetched, so every snapshot can serve
  // it.
  for (int i = 0; i < 30; ++i) {
    ComPtr<ISoapStruct> e = Endpoint(u"/load/" + text::Widen(std::to_string(i)));
    if (SetServiceInfo(SvcInfo({e}))) ++applied;
    mgr_->SetHTTPSettings(
        Bstr(root).Get(), Bstr(u"page.htm").Get(),
        MimeArray({{u".htm", u"text/html"}, {u".x" + text::Widen(std::to_string(i)), u"a/b"}}),
        &result);
    if (result == VARIANT_TRUE) ++applied;
    mgr_->SetLogSettings(Bstr(text::Widen(server_log)).Get(), Bstr(u"").Get(), Bstr(u"").Get(),
                         i % 2 ? VARIANT_TRUE : VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE,
                         &result);
    if (result == VARIANT_TRUE) ++applied;
  }
  // Let the clients see the final settings too.
  while (served.load() < 30 && failures.load() == 0) std::this_thread::yield();
  done = true;
  for (auto& c : clients) c.join();
  // All 90 changes (30 rounds of three) must have been applied.
  EXPECT_EQ(applied, 90);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(served.load(), 0);
  // 33 endpoints are the three from kConfig plus one /load/i per round, because each
  // SetServiceInfo merges rather than replaces.
  EXPECT_EQ(server_->Config()->endpoints.size(), 33u);
}

// Through IDispatch by name, as the RPC invoker calls it: every method with
// its arguments named.
struct NamedCall {
  const char16_t* method;
  std::vector<const char16_t*> names;
  // A list of empty VT_BYREF slots or of in-values, in the order of names.
  std::function<std::vector<Variant>()> args;  // In values, or VT_BYREF slots
};

HRESULT CallByName(IDispatch* object, const NamedCall& call, std::vector<Variant>& args,
                   Variant* result) {
  // Index 0 is the method name, followed by the argument names. ids[0] then holds the method's
  // DISPID and ids[1..] those of the arguments.
  std::vector<BSTR> names{SysAllocString(std::u16string_view(call.method))};
  for (const char16_t* n : call.names) names.push_back(SysAllocString(std::u16string_view(n)));
  std::vector<DISPID> ids(names.size(), -1);
  HRESULT hr = object->GetIDsOfNames(GUID_NULL, names.data(), UINT(names.size()), 0, ids.data());
  // The names are freed whether or not the lookup succeeded.
  for (BSTR b : names) SysFreeString(b);
  if (FAILED(hr)) return hr;
  std::vector<VARIANTARG> argv(args.begin(), args.end());
  // Every argument is named: with cNamedArgs equal to cArgs, rgvarg[i] pairs with
  // rgdispidNamedArgs[i]. Their order then only has to match the names, not the method's
  // declaration.
  DISPPARAMS params{argv.data(), ids.data() + 1, UINT(argv.size()), UINT(argv.size())};
  return object->Invoke(ids[0], GUID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
}

TEST_F(ManagementTest, EveryMethodAnswersByNameThroughIDispatch) {
  ComPtr<IDispatch> by_name = com::QueryInterfacePtr<IDispatch>(mgr_.Get());
  ASSERT_TRUE(by_name);
  ComPtr<IDispatch> detached;
  ASSERT_EQ(CreateManagementObject(nullptr, IID_IDispatch, detached.ReceiveVoid()), S_OK);

  // Storage the [out] references point at; enough for the widest method.
  VARIANT outs[6];
  // Each [out] argument is a VT_BYREF | VT_VARIANT pointing into outs. The slots are reinitialised
  // on every call.
  auto refs = [&outs](size_t n) {
    std::vector<Variant> v(n);
    for (size_t i = 0; i < n; ++i) {
      VariantInit(&outs[i]);
      v[i].vt = VT_BYREF | VT_VARIANT;
      v[i].pvarVal = &outs[i];
    }
    return v;
  };
  auto log_ins = [] {
    std::vector<Variant> v;
    for (int i = 0; i < 3; ++i) v.push_back(Variant::FromText(u"/log"));
    for (int i = 0; i < 3; ++i) v.push_back(Variant::FromBool(false));
    return v;
  };
  // Several methods name their arguments in an order other than declared, for example MIMETypes
  // first for the HTTP settings. The checks after the loop show each value landed under its own
  // name.
  const NamedCall calls[] = {
      {u"GetServerStats",
       {u"NumConnects", u"NumBytesSent", u"NumHTTPErrors", u"NumNetErrors", u"NumIntErrors"},
       [&] { return refs(5); }},
      {u"GetServerParams",
       {u"ListenPort", u"NumWorkThreads", u"NumClientConn", u"ClientTimeout", u"WatchdogTimer"},
       [&] { return refs(5); }},
      {u"GetServiceInfo", {u"SvcInfo"}, [&] { return refs(1); }},
      {u"SetServiceInfo",
       {u"SvcInfo"},
       [&] {
         std::vector<Variant> v;
         v.push_back(SvcInfo({Endpoint(u"/named")}));
         return v;
       }},
      {u"GetHTTPSettings",
       {u"MIMETypes", u"DocRootPath", u"DefaultFilePath"},
       [&] { return refs(3); }},
      {u"SetHTTPSettings",
       {u"MIMETypes", u"DefaultFilePath", u"DocRootPath"},
       [&] {
         std::vector<Variant> v;
         v.push_back(MimeArray({{u".txt", u"text/plain"}}));
         v.push_back(Variant::FromText(u"index.htm"));
         v.push_back(Variant::FromText(u"/named/root/"));
         return v;
       }},
      {u"GetLogSettings",
       {u"ServerLogPath", u"UserAgentLogPath", u"SOAPTraceLogPath", u"ServerLogEnabled",
        u"UserAgentLogEnabled", u"SOAPTraceLogEnabled"},
       [&] { return refs(6); }},
      {u"SetLogSettings",
       {u"ServerLogPath", u"UserAgentLogPath", u"SOAPTraceLogPath", u"ServerLogEnabled",
        u"UserAgentLogEnabled", u"SOAPTraceLogEnabled"},
       log_ins},
  };
  for (const NamedCall& call : calls) {
    for (IDispatch* object : {by_name.Get(), detached.Get()}) {
      // Only the object bound to the running server answers true. The one created without a server
      // must give false to every method.
      const bool running = object == by_name.Get();
      std::vector<Variant> args = call.args();
      Variant result;
      EXPECT_EQ(CallByName(object, call, args, &result), S_OK) << text::Narrow(call.method);
      EXPECT_EQ(result.vt, VT_BOOL);
      EXPECT_EQ(result.boolVal, running ? VARIANT_TRUE : VARIANT_FALSE)
          << text::Narrow(call.method) << (running ? "" : " without a server");
      // Releases whatever each call wrote through its references before the slots are reused.
      for (auto& o : outs) VariantClear(&o);
    }
  }
  // The named values landed where their names say.
  const ConfigSnapshotPtr config = server_->Config();
  EXPECT_EQ(config->doc_base_path, "/named/root/");
  EXPECT_EQ(config->default_document, "index.htm");
  EXPECT_EQ(config->mime_map, (MimeMap{{".txt", "text/plain"}}));
  EXPECT_EQ(config->endpoints.count("/named"), 1u);
  EXPECT_EQ(config->logs.trace_log_path, "/log");

  std::vector<Variant> args = refs(5);
  Variant result;
  // The names are reversed and no args builder is needed. outs[0] receives WatchdogTimer, 11 in
  // kConfig, and outs[3] NumWorkThreads, 3.
  ASSERT_EQ(CallByName(by_name.Get(),
                       {u"GetServerParams",
                        {u"WatchdogTimer", u"ClientTimeout", u"NumClientConn", u"NumWorkThreads",
                         u"ListenPort"},
                        nullptr},
                       args, &result),
            S_OK);
  EXPECT_EQ(outs[0].vt, VT_I4);
  EXPECT_EQ(outs[0].lVal, 11);
  EXPECT_EQ(outs[3].lVal, 3);
}

TEST_F(ManagementTest, WithoutAServerEveryMethodGivesFalseAndWritesEmptyOuts) {
  ComPtr<Ibraskelmgr2> detached;
  ASSERT_EQ(CreateManagementObject(nullptr, Ibraskelmgr2::kIid, detached.ReceiveVoid()), S_OK);
  // Each count starts at 1, so the 0 read afterwards shows the outs were written even though the
  // call failed.
  LONG l[5] = {1, 1, 1, 1, 1};
  VARIANT_BOOL result = VARIANT_TRUE;
  EXPECT_EQ(detached->GetServerStats(&l[0], &l[1], &l[2], &l[3], &l[4], &result), S_OK);
  EXPECT_EQ(result, VARIANT_FALSE);
  EXPECT_EQ(l[1], 0);
  Variant info;
  result = VARIANT_TRUE;
  EXPECT_EQ(detached->GetServiceInfo(&info, &result), S_OK);
  EXPECT_EQ(result, VARIANT_FALSE);
  EXPECT_EQ(info.vt, VT_EMPTY);
  const std::string file_before = ConfigText();
  result = VARIANT_TRUE;
  // The file text is compared as well, because refusal without a server must also leave the file
  // unwritten.
  EXPECT_EQ(detached->SetServiceInfo(SvcInfo({Endpoint(u"/x")}), &result), S_OK);
  EXPECT_EQ(result, VARIANT_FALSE);
  EXPECT_EQ(ConfigText(), file_before);
}

}  // namespace
}  // namespace server

// The management endpoint of a running braskel service, called over HTTP with
// the real message object and WSDL reader on the server side: by hand-written
// SOAP requests, by a client built from our message object and HTTP client,
// and by an independent SOAP client given only the endpoint's WSDL document
// from the server's document root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpclient/http_client.h"
#include "interfaces/dorvish.h"
#include "interfaces/quenlin.h"
#include "interfaces/soapstruct.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/text/text.h"
#include "server/braskel/service_registration.h"
#include "server/braskel/testing/braskel_process.h"
#include "server/http/testing/loopback_client.h"
#include "server/http/testing/test_files.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server_testing::LoopbackClient;
using server_testing::ReadFile;

// Event log lines of the service begin with this prefix, so a whole line such as "<service>:
// Management call from ..." can be matched exactly by concatenation rather than by a search inside
// the line.
const std::string kSource = std::string(kServiceName) + ": ";
// Namespace of the management operations: it is the namespace of the operation element in each
// request and, joined with "#" and the operation name, the SOAPAction value, e.g. kNs +
// "#GetServerParams".
const std::string kNs = "urn:quorvel:QVSOAPSvrMgr";
// The interpreter the Debian client library is installed for.
const std::string kPython = "/usr/bin/python3";

// Folds ASCII letters to lower case. Each char goes through unsigned char because std::tolower on
// a negative char value is undefined; used where header names or reloaded MIME entries may differ
// only in letter case.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// xsd:boolean has two spellings for each value.
bool BoolText(const std::string& s, bool value) {
  // Accepts either spelling of the wanted value: BoolText("1", true) and BoolText("true", true)
  // hold, while an empty string, as a missing element gives through the map in Call, matches
  // neither value, so an absent output fails both kinds of check.
  return value ? (s == "true" || s == "1") : (s == "false" || s == "0");
}

// Given to every HttpClient this file builds; 20000 ms matches the 20 s bound that Exchange uses
// when it reads a raw reply.
constexpr uint32_t kClientTimeoutMs = 20000;

// One POST through our HTTP client, as a real client sends it: HTTP/1.0, so
// the server closes after its answer.
struct HttpReply {
  // What SendRequest returned; the status and body are filled from the client whatever it
  // returned.
  bool received = false;
  int status = 0;
  std::string body;
};

// Builds the header block itself: the SOAPAction is wrapped in double quotes and the length is the
// byte count of `body`, e.g. a 312-byte envelope gives "Content-Length: 312". Every header line
// ends in CRLF.
HttpReply HttpPost(uint16_t port, const std::string& path, const std::string& action,
                   const std::string& body) {
  httpclient::HttpClient client(port, kClientTimeoutMs);
  HttpReply r;
  r.received = client.SendRequest(
      0, "POST", "127.0.0.1", path, "",
      "Host: 127.0.0.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + action +
          "\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n",
      body);
  r.status = client.GetStatusCode();
  // GetBody can be null, as when no reply arrived; the body then stays empty, and IsEchoOf and the
  // callers' messages see an empty string.
  if (client.GetBody()) r.body.assign(client.GetBody(), client.GetBodyLength());
  return r;
}

// The echo service's echoString, rpc/encoded SOAP 1.1.
std::string EchoEnvelope(const std::string& value) {
  // `value` is placed between the inputString tags as it is, with no escaping, so callers pass
  // plain text such as "load-2-17" that holds no '<' or '&'.
  return "<?xml version=\"1.0\"?>"
         "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><E:Body>"
         "<m:echoString xmlns:m=\"urn:qvtest:echo\" "
         "E:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
         "<inputString xsi:type=\"xsd:string\">" +
         value + "</inputString></m:echoString></E:Body></E:Envelope>";
}

HttpReply PostEcho(uint16_t port, const std::string& path, const std::string& value) {
  // The action names the same namespace and method as the envelope's m:echoString element.
  return HttpPost(port, path, "urn:qvtest:echo#echoString", EchoEnvelope(value));
}

// All four must hold: a reply came, the status is 200, a response element is present and the value
// stands between '>' and '</'. For "far" a body holding ">far</return>" passes; a SOAP fault fails
// on the 500 status even if it quotes the value.
bool IsEchoOf(const HttpReply& r, const std::string& value) {
  return r.received && r.status == 200 && r.body.find("echoStringResponse") != std::string::npos &&
         r.body.find(">" + value + "</") != std::string::npos;
}

// One of this machine's own IPv4 addresses off loopback, when it has one.
std::optional<in_addr> HostAddress() {
  // Only the address is needed, and it is copied out of the list before freeifaddrs releases it.
  ifaddrs* list = nullptr;
  // On failure nothing was allocated, so the function returns without freeing; the caller then
  // skips its test.
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> found;
  // The loop ends at the first address found, because `!found` is part of the condition.
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // Some interfaces carry no address at all, so the null check comes before the family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    // Interfaces that are down are skipped as well as loopback ones, so the address found is one a
    // socket can reach on this machine.
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
  }
  // Freed on both paths, found or not, once getifaddrs succeeded.
  freeifaddrs(list);
  return found;
}

// One endpoint as a SvcInfo struct carries it.
struct Svc {
  // Members in the order SvcsOf and SvcInfoOf read and write them; the strings are UTF-16 as the
  // component text is.
  std::u16string uri, name, port, wsdl, prog_id;
  // Header processor ProgIDs and role URIs, each an ordered list compared element by element.
  std::vector<std::u16string> headers, roles;
  std::u16string next_hop, node;
  bool enabled = false;
  // The defaulted comparison checks every member, so EXPECT_EQ over vectors of Svc compares whole
  // endpoint lists field by field and in order.
  bool operator==(const Svc&) const = default;
};

// Found by gtest to print a Svc in a failure message; lists come out as "[a;b;]", each item
// followed by ';', so an empty list prints "[]" and differs visibly from a list holding one empty
// string, "[;]".
void PrintTo(const Svc& s, std::ostream* os) {
  auto list = [os](const std::vector<std::u16string>& items) {
    *os << "[";
    for (const auto& i : items) *os << text::Narrow(i) << ";";
    *os << "]";
  };
  *os << "{" << text::Narrow(s.uri) << " " << text::Narrow(s.name) << " " << text::Narrow(s.port)
      << " " << text::Narrow(s.wsdl) << " " << text::Narrow(s.prog_id) << " ";
  list(s.headers);
  list(s.roles);
  *os << " " << text::Narrow(s.next_hop) << " " << text::Narrow(s.node)
      << (s.enabled ? " enabled}" : " disabled}");
}

// One-dimensional, zero-based variant array; an empty input gives an array of zero elements and
// the loop does not run.
Variant TextList(const std::vector<std::u16string>& items) {
  Variant out;
  out.vt = VT_ARRAY | VT_VARIANT;
  out.parray = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    const LONG index = LONG(i);
    Variant item = Variant::FromText(items[i]);
    // Each text element is stored at its own index, so the order of `items` is the order on the
    // wire.
    EXPECT_EQ(SafeArrayPutElement(out.parray, &index, &item), S_OK);
  }
  return out;
}

// The SvcInfo array of `endpoints`: one struct each, members in their
// documented order.
Variant SvcInfoOf(const std::vector<Svc>& endpoints) {
  Variant out;
  out.vt = VT_ARRAY | VT_VARIANT;
  out.parray = SafeArrayCreateVector(VT_VARIANT, 0, ULONG(endpoints.size()));
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const Svc& e = endpoints[i];
    ComPtr<ISoapStruct> s;
    EXPECT_EQ(CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_INPROC_SERVER, ISoapStruct::kIid,
                               s.ReceiveVoid()),
              S_OK);
    // When the struct cannot be created the failure is already recorded by the expectation above;
    // the remaining array elements stay as SafeArrayCreateVector left them.
    if (!s) break;
    // Names and order follow the SvcInfo struct, e.g. HdrProgIDs and Roles become text lists and
    // Enabled a boolean.
    std::pair<const char16_t*, Variant> members[] = {
        {u"SvcURI", Variant::FromText(e.uri)},
        {u"SvcName", Variant::FromText(e.name)},
        {u"Port", Variant::FromText(e.port)},
        {u"WSDL_URL", Variant::FromText(e.wsdl)},
        {u"SvcProgID", Variant::FromText(e.prog_id)},
        {u"HdrProgIDs", TextList(e.headers)},
        {u"Roles", TextList(e.roles)},
        {u"NextHopURL", Variant::FromText(e.next_hop)},
        {u"NodeURI", Variant::FromText(e.node)},
        {u"Enabled", Variant::FromBool(e.enabled)},
    };
    for (const auto& [name, value] : members) {
      // Reset for each member so that a SetMember that does not write `ok` counts as a failure.
      VARIANT_BOOL ok = VARIANT_FALSE;
      s->SetMember(Bstr(std::u16string_view(name)).Get(), value, &ok);
      EXPECT_EQ(ok, VARIANT_TRUE) << text::Narrow(name);
    }
    Variant element;
    element.vt = VT_DISPATCH;
    // Detach hands the interface reference to `element`, so the Variant holds it once the ComPtr
    // goes out of scope.
    element.pdispVal = com::QueryInterfacePtr<IDispatch>(s.Get()).Detach();
    const LONG index = LONG(i);
    EXPECT_EQ(SafeArrayPutElement(out.parray, &index, &element), S_OK);
  }
  return out;
}

// Empty and null read as ""; a value of any other type reads as "<not text>", so a wrong type
// shows in a comparison instead of passing as an empty string.
std::u16string TextOf(const VARIANT& v) {
  if (v.vt == VT_EMPTY || v.vt == VT_NULL) return u"";
  return v.vt == VT_BSTR ? std::u16string(BstrView(v.bstrVal)) : u"<not text>";
}

// Anything other than a one-dimensional variant array reads as the single entry "<not a list>",
// which no expected list contains.
std::vector<std::u16string> ListOf(const VARIANT& v) {
  if (v.vt != (VT_ARRAY | VT_VARIANT) || !v.parray || SafeArrayGetDim(v.parray) != 1) {
    return {u"<not a list>"};
  }
  std::vector<std::u16string> out;
  // With these defaults a bound call that fails leaves lo 0 and hi -1, and the loop runs no time.
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    Variant item;
    // Each element goes through TextOf, so a non-text element reads as "<not text>".
    SafeArrayGetElement(v.parray, &i, &item);
    out.push_back(TextOf(item));
  }
  return out;
}

// The endpoints of a SvcInfo array, in its order; an element that is no
// struct reads as an endpoint named "<not a struct>".
std::vector<Svc> SvcsOf(const VARIANT& v) {
  // A value that is not a one-dimensional variant array gives an empty list, which differs from
  // any expected endpoint list.
  std::vector<Svc> out;
  if (v.vt != (VT_ARRAY | VT_VARIANT) || !v.parray || SafeArrayGetDim(v.parray) != 1) return out;
  LONG lo = 0, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  for (LONG i = lo; i <= hi; ++i) {
    Variant element;
    SafeArrayGetElement(v.parray, &i, &element);
    ComPtr<ISoapStruct> s;
    // QueryInterface is attempted only on a non-null IDispatch; any other element leaves `s`
    // empty.
    if (element.vt == VT_DISPATCH && element.pdispVal) {
      s = com::QueryInterfacePtr<ISoapStruct>(element.pdispVal);
    }
    Svc e;
    if (!s) {
      e.uri = u"<not a struct>";
      out.push_back(std::move(e));
      continue;
    }
    // The `ok` flag is not checked: a member the struct does not hold leaves `value` empty, which
    // TextOf reads as "" and ListOf as "<not a list>".
    auto member = [&s](const char16_t* name) {
      Variant value;
      VARIANT_BOOL ok = VARIANT_FALSE;
      s->GetMember(Bstr(std::u16string_view(name)).Get(), &value, &ok);
      return value;
    };
    e.uri = TextOf(member(u"SvcURI"));
    e.name = TextOf(member(u"SvcName"));
    e.port = TextOf(member(u"Port"));
    e.wsdl = TextOf(member(u"WSDL_URL"));
    e.prog_id = TextOf(member(u"SvcProgID"));
    e.headers = ListOf(member(u"HdrProgIDs"));
    e.roles = ListOf(member(u"Roles"));
    e.next_hop = TextOf(member(u"NextHopURL"));
    e.node = TextOf(member(u"NodeURI"));
    const Variant enabled = member(u"Enabled");
    // Only a VT_BOOL holding VARIANT_TRUE counts as enabled; a text "true" or a missing member
    // reads as disabled.
    e.enabled = enabled.vt == VT_BOOL && enabled.boolVal == VARIANT_TRUE;
    out.push_back(std::move(e));
  }
  return out;
}

using MimeEntries = std::vector<std::pair<std::u16string, std::u16string>>;

// A MIMETypes value laid out as the class gives it: two elements by n,
// {0,i} the extension and {1,i} its type.
Variant MimeTypesOf(const MimeEntries& entries) {
  // A SAFEARRAYBOUND is {element count, lower bound}: the first dimension holds 2 elements from 0,
  // the second n from 0. For three entries the array is 2 by 3, with {0,2} the third extension and
  // {1,2} its type.
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {ULONG(entries.size()), 0}};
  Variant out;
  out.vt = VT_ARRAY | VT_VARIANT;
  out.parray = SafeArrayCreate(VT_VARIANT, 2, bounds);
  for (size_t i = 0; i < entries.size(); ++i) {
    // Indices are given first dimension first, matching the bounds above.
    const LONG ext[2] = {0, LONG(i)}, type[2] = {1, LONG(i)};
    Variant e = Variant::FromText(entries[i].first), t = Variant::FromText(entries[i].second);
    EXPECT_EQ(SafeArrayPutElement(out.parray, ext, &e), S_OK);
    EXPECT_EQ(SafeArrayPutElement(out.parray, type, &t), S_OK);
  }
  return out;
}

// The entries of a MIMETypes value read in the class's layout; one entry
// "<not 2 x n>" when it has another shape.
MimeEntries MimeEntriesOf(const VARIANT& v) {
  // The bounds default to an empty range, so a failed bound call cannot turn into a loop over
  // garbage.
  LONG lo0 = 0, hi0 = -1, lo1 = 0, hi1 = -1;
  // The first dimension must run exactly 0..1; the second may have any lower bound and is read
  // from lo1 to hi1.
  if (v.vt != (VT_ARRAY | VT_VARIANT) || !v.parray || SafeArrayGetDim(v.parray) != 2 ||
      FAILED(SafeArrayGetLBound(v.parray, 1, &lo0)) ||
      FAILED(SafeArrayGetUBound(v.parray, 1, &hi0)) ||
      FAILED(SafeArrayGetLBound(v.parray, 2, &lo1)) ||
      FAILED(SafeArrayGetUBound(v.parray, 2, &hi1)) || lo0 != 0 || hi0 != 1) {
    // A shape other than two by n reads as one marker entry, which no expected map contains, so
    // the comparison fails and prints the marker.
    return {{u"<not 2 x n>", u""}};
  }
  MimeEntries out;
  for (LONG i = lo1; i <= hi1; ++i) {
    const LONG ext[2] = {0, i}, type[2] = {1, i};
    Variant e, t;
    SafeArrayGetElement(v.parray, ext, &e);
    SafeArrayGetElement(v.parray, type, &t);
    out.emplace_back(TextOf(e), TextOf(t));
  }
  return out;
}

// The outcome of one management call made by MgmtClient.
struct MgmtCallResult {
  bool ok = false;        // answered 200 and decoded as the operation's response
  bool returned = false;  // Result was true
  std::string answer;     // the HTTP body
  // Output parameters by name as the response phase lists them; a name given twice keeps the later
  // value.
  std::map<std::u16string, Variant> outs;
};

using Args = std::vector<std::pair<std::u16string, Variant>>;

// A management client built from the message object and the WSDL reader:
// each request is serialized from the operation's description, posted through
// our HTTP client, and the answer parsed in the response phase. One per
// thread; the thread has initialised the component runtime.
class MgmtClient {
 public:
  MgmtClient(uint16_t port, const std::filesystem::path& wsdl) : port_(port) {
    EXPECT_EQ(CoCreateInstance(CLSID_dorvish2, nullptr, CLSCTX_SERVER, IID_Idorvish2,
                               reader_.ReceiveVoid()),
              S_OK);
    if (!reader_) return;
    VARIANT_BOOL ok = VARIANT_FALSE;
    reader_->ReadServiceDesc(Bstr(u"QVSOAPSvrMgr").Get(), Bstr(u"QVSOAPSvrMgrPort").Get(),
                             Bstr(text::Widen("file://" + wsdl.string())).Get(), &ok);
    ready_ = ok == VARIANT_TRUE;
  }

  bool Ready() const { return ready_; }

  // The steps run in a fixed order on a message object made for this call: Initialize with the
  // reader, name the method and its namespace, add inputs, Serialize and GetBuffer; after the POST
  // the same object switches to the response phase, takes the reply buffer, Deserialize,
  // ProcessRPC, then the return value and outputs are read.
  MgmtCallResult Call(const std::u16string& op, const Args& ins = {}) const {
    MgmtCallResult r;
    ComPtr<Iquenlin2> m;
    EXPECT_EQ(
        CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_SERVER, IID_Iquenlin2, m.ReceiveVoid()),
        S_OK);
    // Any failure before the POST returns a result with ok false and an empty answer.
    if (!m || !ready_) return r;
    // For GetServerStats this is "urn:quorvel:QVSOAPSvrMgr#GetServerStats"; it is passed quoted to
    // Initialize and unquoted to HttpPost, which adds its own quotes.
    const std::u16string action = text::Widen(kNs) + u"#" + op;
    Bstr svc(u"QVSOAPSvrMgr"), port_name(u"QVSOAPSvrMgrPort"), none;
    VARIANT_BOOL done = VARIANT_FALSE;
    m->Initialize(svc.Get(), port_name.Get(), none.Get(), Bstr(u"\"" + action + u"\"").Get(),
                  none.Get(), VARIANT_FALSE, VARIANT_FALSE, reader_.Get(), &done);
    EXPECT_EQ(done, VARIANT_TRUE);
    m->SetMethodName(Bstr(op).Get());
    m->SetMethodNS(Bstr(text::Widen(kNs)).Get());
    for (const auto& [name, value] : ins) {
      // A copy is handed over so that the caller's const Args are left as they were.
      Variant copy;
      EXPECT_EQ(copy.CopyFrom(value), S_OK);
      // Reset before each call so that a parameter not reported as added fails the expectation by
      // its name.
      done = VARIANT_FALSE;
      m->AddMethodParam(none.Get(), Bstr(name).Get(), copy, VARIANT_TRUE, VARIANT_FALSE, &done);
      EXPECT_EQ(done, VARIANT_TRUE) << text::Narrow(name);
    }
    done = VARIANT_FALSE;
    m->Serialize(&done);
    EXPECT_EQ(done, VARIANT_TRUE) << text::Narrow(op);
    Variant request;
    m->GetBuffer(&request, &done);
    // The serialized request must be a byte array; anything else ends the call with ok false
    // before any request is sent.
    if (request.vt != (VT_ARRAY | VT_UI1) || !request.parray) return r;
    std::string request_text;
    EXPECT_TRUE(com::CopyByteVariant(request, &request_text)) << text::Narrow(op);

    // Always posted to the management path, whatever endpoint the WSDL names.
    const HttpReply reply = HttpPost(port_, "/QVSOAPSvrCP", text::Narrow(action), request_text);
    r.answer = reply.body;
    EXPECT_TRUE(reply.received) << text::Narrow(op);
    EXPECT_EQ(reply.status, 200) << text::Narrow(op) << "\n" << reply.body;
    // On no reply or a status other than 200 the result keeps ok false, with the body in `answer`
    // for the caller's message.
    if (!reply.received || reply.status != 200) return r;

    // Switches the object to reading a response; the inputs are cleared so that the parameters
    // listed after ProcessRPC are the reply's outputs only.
    m->SetRequestPhase(VARIANT_FALSE);
    m->ClearMethodParams();
    Variant buffer =
        com::ByteArrayVariant(com::MakeByteArray(reply.body.data(), reply.body.size()));
    m->SetBuffer(buffer, &done);
    done = VARIANT_FALSE;
    m->Deserialize(&done);
    EXPECT_EQ(done, VARIANT_TRUE) << reply.body;
    done = VARIANT_FALSE;
    m->ProcessRPC(&done);
    EXPECT_EQ(done, VARIANT_TRUE) << reply.body;
    // ok reflects ProcessRPC, the last decoding step, as the struct's comment on ok promises.
    r.ok = done == VARIANT_TRUE;
    Variant result;
    m->GetReturnValue(&result);
    // Result reads as returned only when it decodes as a VT_BOOL holding true; an integer 1 would
    // read as false.
    r.returned = result.vt == VT_BOOL && result.boolVal == VARIANT_TRUE;
    LONG position = 0;
    VARIANT_BOOL more = VARIANT_FALSE, in = VARIANT_FALSE, out = VARIANT_FALSE;
    Bstr ns, name;
    Variant value;
    // `more` is set when a parameter was returned; each pass stores the current one and then asks
    // for the next.
    m->GetFirstMethodParam(ns.Receive(), name.Receive(), &value, &in, &out, &position, &more);
    while (more == VARIANT_TRUE) {
      r.outs[std::u16string(name.View())] = std::move(value);
      // The moved-from Variant is replaced by an empty one before it is filled again.
      value = Variant();
      // Reset so that a GetNextMethodParam that does not write `more` ends the loop.
      more = VARIANT_FALSE;
      m->GetNextMethodParam(ns.Receive(), name.Receive(), &value, &in, &out, &position, &more);
    }
    return r;
  }

 private:
  uint16_t port_;
  // The WSDL reader loaded once in the constructor and handed to each call's message object.
  ComPtr<Idorvish2> reader_;
  bool ready_ = false;
};

class BraskelMgmtHttpTest : public server_testing::BraskelProcessTest {
 protected:
  // Registers the components, places the WSDL document and the home page, writes the configuration
  // and registers the service, in that order, before any test starts it.
  void SetUp() override {
    BraskelProcessTest::SetUp();
    // A fatal failure in the base setup leaves nothing to build on, so the rest is skipped.
    if (HasFatalFailure()) return;
    // The server creates the message object and the WSDL reader by ProgID.
    for (const char* component :
         {QV_QUENLIN_COMPONENT, QV_DORVISH_COMPONENT, QV_SOAPSTRUCT_COMPONENT, QV_TEST_PLUGINS}) {
      // Each component is registered by QV_REGCOMP with "-s"; an ASSERT here stops the setup at
      // the first one that fails.
      const std::string command = std::string(QV_REGCOMP) + " -s " + component;
      ASSERT_EQ(system(command.c_str()), 0) << command;
    }
    fs::create_directories(dir_ / "www" / "wsdl");
    // The copy sits under the document root, so the same file is both the endpoint's description
    // and a page served at /wsdl/QVSOAPSvrCP.wsdl, the address the independent client is given.
    fs::copy_file(QV_MANAGEMENT_WSDL, dir_ / "www" / "wsdl" / "QVSOAPSvrCP.wsdl");
    server_testing::WriteFile(dir_ / "www" / "index.htm", "<p>home</p>");
    // Every test starts with this configuration; a test that needs another rewrites it before
    // StartService.
    WriteTestConfig("127.0.0.1");
    // "-Service" registers the program as a service; a non-zero exit code stops the setup.
    ASSERT_EQ(Run({"-Service"}), 0);
  }

  // The management and echo endpoints, listening on `address`.
  void WriteTestConfig(const std::string& address, const std::string& mgmt_uri = "/QVSOAPSvrCP") {
    // Listen port 0 lets the service choose the port and report it; it has three work threads, the
    // management endpoint at `mgmt_uri`, an echo endpoint at /echo with explicit typing on, and
    // one MIME mapping for .htm.
    WriteConfig(
        "<listenAddress>" + address +
        "</listenAddress><listenPort>0</listenPort>"
        "<numWorkThreads>3</numWorkThreads>"
        "<docBasePath>" +
        (dir_ / "www").string() +
        "</docBasePath><defaultDocument>index.htm</defaultDocument>"
        "<endpointList><endpoint><requestURI>" +
        mgmt_uri + "</requestURI><wsdlDocURL>file://" +
        (dir_ / "www" / "wsdl" / "QVSOAPSvrCP.wsdl").string() +
        "</wsdlDocURL><wsdlService>QVSOAPSvrMgr</wsdlService>"
        "<wsdlPort>QVSOAPSvrMgrPort</wsdlPort>"
        "<bodyProcessingProgId>braskel.braskelmgr2</bodyProcessingProgId>"
        "<enabled>true</enabled></endpoint>"
        "<endpoint><requestURI>/echo</requestURI><wsdlDocURL>file://" +
        EchoWsdl() +
        "</wsdlDocURL><wsdlService>EchoService</wsdlService><wsdlPort>EchoPort</wsdlPort>"
        "<bodyProcessingProgId>QvTest.Echo</bodyProcessingProgId>"
        "<enabled>true</enabled><enableExplicitTyping>true</enableExplicitTyping></endpoint>"
        "</endpointList><mimeMappings><item><extension>.htm</extension>"
        "<mimeType>text/html</mimeType></item></mimeMappings>");
  }

  // Starts the service and returns the port it reports, counting the
  // listening lines already in the event log from an earlier start.
  uint16_t StartService(const std::string& address = "127.0.0.1") {
    // Lines for `address` only, so a listening line for another address does not count.
    const std::string prefix = kSource + "Listening on " + address + ":";
    size_t seen = 0;
    // On a restart the log already holds the earlier start's line: with seen 1, the loop below
    // returns only the second matching line.
    for (const std::string& l : EventLines()) seen += l.rfind(prefix, 0) == 0;
    // Spawned under the service's name so that it runs as the service.
    pid_ = Spawn(exe_, {}, std::string(kServiceName));
    const auto end = std::chrono::steady_clock::now() + 30s;
    // Polled every 20 ms for at most 30 s; on timeout the log is printed and 0 returned, which
    // each test asserts against.
    while (std::chrono::steady_clock::now() < end) {
      size_t n = 0;
      for (const std::string& l : EventLines()) {
        // `++n > seen` skips the first `seen` matches and returns the port of the first line after
        // them.
        if (l.rfind(prefix, 0) == 0 && ++n > seen)
          return static_cast<uint16_t>(std::stoi(l.substr(prefix.size())));
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no listening line in:\n" << ReadFile(event_log_);
    return 0;
  }

  // Waits for a zero exit code up to 60 s; pid_ is cleared so the base class does not act on a
  // process already gone.
  void StopService() {
    kill(pid_, SIGTERM);
    EXPECT_EQ(Wait(pid_, 60s), 0);
    pid_ = -1;
  }

  // Static so that it can be called from the static Call helper; the read ends when the server
  // closes, and a reply cut off by the 20 s limit fails the expectation.
  static std::string Exchange(uint16_t port, const std::string& request) {
    LoopbackClient c(port);
    EXPECT_TRUE(c.Connected());
    c.Send(request);
    std::string reply = c.ReadAll(20s);
    EXPECT_FALSE(c.TimedOut());
    return reply;
  }

  static std::string EchoWsdl() { return std::string(QV_SERVER_TESTDATA) + "/echo.wsdl"; }
  // The copy placed by SetUp; the message-object client reads it from disk.
  std::filesystem::path MgmtWsdl() const { return dir_ / "www" / "wsdl" / "QVSOAPSvrCP.wsdl"; }

  // The endpoint list as the management client reads it; empty with a
  // failure when the call fails.
  static std::vector<Svc> ReadServiceInfo(const MgmtClient& client) {
    // outs[] adds an empty Variant when the output is missing, and SvcsOf reads that as an empty
    // list, so the comparison fails rather than crashing.
    MgmtCallResult got = client.Call(u"GetServiceInfo");
    EXPECT_TRUE(got.ok && got.returned) << got.answer;
    return SvcsOf(got.outs[u"SvcInfo"]);
  }

  // Calls `op` with `args` (child elements) and returns the reply's output
  // elements by name; the HTTP status line goes under "status", the whole
  // reply under "raw" and its body under "body".
  static std::map<std::string, std::string> Call(uint16_t port, const std::string& op,
                                                 const std::string& args = "") {
    // A SOAP 1.1 rpc/encoded envelope with the operation element in kNs; `args` is placed as it
    // is, so callers give ready-made child elements.
    const std::string body =
        "<?xml version=\"1.0\"?>"
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
        "<SOAP-ENV:Body><m:" +
        op + " xmlns:m=\"" + kNs + "\">" + args + "</m:" + op +
        "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    // HTTP/1.1 with Connection: close, so the server closes after its answer and Exchange's read
    // to the end returns the whole reply.
    const std::string reply =
        Exchange(port,
                 "POST /QVSOAPSvrCP HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" +
                     kNs + "#" + op + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
    std::map<std::string, std::string> out;
    // The first line, e.g. "HTTP/1.1 200 OK"; a reply with no CRLF yields the whole reply.
    out["status"] = reply.substr(0, reply.find("\r\n"));
    out["raw"] = reply;
    const size_t head = reply.find("\r\n\r\n");
    // Everything after the blank line; empty when no header end was found.
    out["body"] = head == std::string::npos ? std::string() : reply.substr(head + 4);
    // Leaf elements without a prefix: the reply's output accessors.
    for (size_t open = reply.find('<'); open != std::string::npos;
         open = reply.find('<', open + 1)) {
      // The name ends at a space or at '>', so "<Result>1</Result>" gives "Result" and "<MIMETypes
      // SOAP-ENC:...>" gives "MIMETypes".
      const size_t name_end = reply.find_first_of(" >", open + 1);
      const size_t gt = reply.find('>', open);
      // Without a name end or a '>' no further element can be complete, so the scan stops.
      if (name_end == std::string::npos || gt == std::string::npos) break;
      const std::string name = reply.substr(open + 1, name_end - open - 1);
      // Names holding ':', '/', '?' or '!' are prefixed elements, closing tags, the XML
      // declaration or comments, and are skipped.
      if (name.empty() || name.find_first_of(":/?!") != std::string::npos) continue;
      // The closing tag is searched from the opening tag's '>', so an element with attributes
      // still finds its close.
      const size_t close = reply.find("</" + name + ">", gt);
      if (close == std::string::npos) continue;
      const std::string text = reply.substr(gt + 1, close - gt - 1);
      // Only text without '<' is kept, so an element with children such as MIMETypes is left out;
      // "<Result>1</Result>" gives out["Result"] = "1". A later element of the same name
      // overwrites an earlier one.
      if (text.find('<') == std::string::npos) out[name] = text;
    }
    return out;
  }
};

// The parameters are those of the configuration and the counters move with the traffic sent
// between two readings.
TEST_F(BraskelMgmtHttpTest, StatisticsMoveWithTrafficAndParamsAreTheConfigured) {
  const uint16_t port = StartService();
  ASSERT_NE(port, 0);
  auto params = Call(port, "GetServerParams");
  ASSERT_EQ(params["status"], "HTTP/1.1 200 OK") << params["raw"] << ReadFile(event_log_);
  EXPECT_TRUE(BoolText(params["Result"], true)) << params["raw"];
  // The configured port, 0, and not the port the service chose and reported.
  EXPECT_EQ(params["ListenPort"], "0");
  EXPECT_EQ(params["NumWorkThreads"], "3");

  // Read before the traffic, so that the checks below compare differences rather than absolute
  // counts.
  auto before = Call(port, "GetServerStats");
  ASSERT_TRUE(BoolText(before["Result"], true)) << before["raw"];
  // Three pages and a request of an unsupported HTTP version: connections
  // and bytes sent move, and the refused version counts as an HTTP error.
  for (int i = 0; i < 3; ++i) {
    const std::string page =
        Exchange(port, "GET /index.htm HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // substr(8) drops the version, "HTTP/1.0" or "HTTP/1.1", both eight characters, leaving " 200
    // OK" for either.
    EXPECT_EQ(page.substr(0, page.find("\r\n")).substr(8), " 200 OK") << page;
  }
  const std::string refused = Exchange(port, "GET /index.htm HTTP/3.0\r\n\r\n");
  EXPECT_NE(refused.find(" 505 "), std::string::npos) << refused;
  auto after = Call(port, "GetServerStats");
  ASSERT_TRUE(BoolText(after["Result"], true)) << after["raw"];
  // At least four more: the three pages and the refused request; more are allowed, since the stats
  // call itself connects.
  EXPECT_GE(std::stol(after["NumConnects"]), std::stol(before["NumConnects"]) + 4);
  EXPECT_GT(std::stol(after["NumBytesSent"]), std::stol(before["NumBytesSent"]));
  // The 505 answer counts as one HTTP error at least.
  EXPECT_GE(std::stol(after["NumHTTPErrors"]), std::stol(before["NumHTTPErrors"]) + 1);
  StopService();
}

// RPC by GET: the read operations take outputs alone, so they answer a plain GET
// of the operation's path below a wildcard endpoint, as SOAP 1.2.
TEST_F(BraskelMgmtHttpTest, ReadOperationsAnswerByGet) {
  // The wildcard endpoint lets a GET of /QVSOAPSvrCP/<operation> reach the management class.
  WriteTestConfig("127.0.0.1", "/QVSOAPSvrCP/*");
  const uint16_t port = StartService();
  ASSERT_NE(port, 0);
  // The five read operations only; each has outputs alone.
  for (const char* op : {"GetServerParams", "GetServerStats", "GetServiceInfo", "GetHTTPSettings",
                         "GetLogSettings"}) {
    SCOPED_TRACE(op);
    const std::string reply =
        Exchange(port, "GET /QVSOAPSvrCP/" + std::string(op) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")).substr(8), " 200 OK") << reply;
    // The SOAP 1.2 envelope namespace must appear, as a GET is answered as SOAP 1.2.
    EXPECT_NE(reply.find("http://www.w3.org/2003/05/soap-envelope"), std::string::npos) << reply;
    EXPECT_NE(reply.find(std::string(op) + "Response"), std::string::npos) << reply;
    const size_t result = reply.find("<Result>");
    ASSERT_NE(result, std::string::npos) << reply;
    // result + 8 skips "<Result>", eight characters; the text runs to the next '<', e.g. "true" or
    // "1".
    EXPECT_TRUE(BoolText(reply.substr(result + 8, reply.find('<', result + 8) - result - 8), true))
        << reply;
  }
  StopService();
}

// rpc clients read outputs by position: the return value, then the order the
// operation's parameterOrder gives, whatever the names' order.
TEST_F(BraskelMgmtHttpTest, OutputsAreWrittenInTheDescriptionsOrder) {
  // The bodies are compared byte for byte, so element order, attribute order and spacing all
  // count.
  const uint16_t port = StartService();
  ASSERT_NE(port, 0);
  const std::string open =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>";
  const std::string close = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // The response element carries the encodingStyle attribute and the kNs namespace, in that order.
  auto wrapper = [&](const std::string& op) {
    return "<m:" + op +
           "Response SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\" "
           "xmlns:m=\"" +
           kNs + "\">";
  };
  auto params = Call(port, "GetServerParams");
  // NumClientConn 16, ClientTimeout 60 and WatchdogTimer 30 are not in the written configuration,
  // so these are the values the server answers with when they are unset.
  EXPECT_EQ(params["body"],
            open + wrapper("GetServerParams") +
                "<Result>1</Result><ListenPort>0</ListenPort>"
                "<NumWorkThreads>3</NumWorkThreads><NumClientConn>16</NumClientConn>"
                "<ClientTimeout>60</ClientTimeout><WatchdogTimer>30</WatchdogTimer>"
                "</m:GetServerParamsResponse>" +
                close);
  auto http = Call(port, "GetHTTPSettings");
  // The document root comes back canonical, so the expected path goes through fs::canonical; the
  // configured ".htm" comes back as ".HTM", in a 1 by 2 array of one extension and its type.
  EXPECT_EQ(http["body"],
            open + wrapper("GetHTTPSettings") + "<Result>1</Result><DocRootPath>" +
                fs::canonical(dir_ / "www").string() +
                "</DocRootPath><DefaultFilePath>index.htm</DefaultFilePath>"
                "<MIMETypes SOAP-ENC:arrayType=\"nsa:string[1,2]\" SOAP-ENC:offset=\"[0,0]\" "
                "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                "xmlns:nsa=\"http://www.w3.org/2001/XMLSchema\">"
                "<item>.HTM</item><item>text/html</item></MIMETypes>"
                "</m:GetHTTPSettingsResponse>" +
                close);
  StopService();
}

// Until an authenticating header processor guards it, the management
// endpoint answers loopback peers only; other endpoints stay open. The peer
// here is this machine itself, over one of its own addresses off loopback.
TEST_F(BraskelMgmtHttpTest, ManagementRefusesPeersOffLoopback) {
  // The test needs a non-loopback address of this machine; without one it is skipped.
  const std::optional<in_addr> host = HostAddress();
  if (!host) GTEST_SKIP() << "this machine has no IPv4 address off loopback";
  char text[INET_ADDRSTRLEN] = {};
  // The address in dotted form, used for the configuration, the listening line and the expected
  // refusal line.
  ASSERT_NE(inet_ntop(AF_INET, &*host, text, sizeof text), nullptr);
  // The service listens on that address only, so the requests below come from a non-loopback peer.
  WriteTestConfig(text);
  const uint16_t port = StartService(text);
  ASSERT_NE(port, 0);
  // The client connects to the chosen address, not to 127.0.0.1.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = *host;
  auto exchange = [&](const std::string& request) {
    LoopbackClient c(address);
    EXPECT_TRUE(c.Connected());
    c.Send(request);
    return c.ReadAll(20s);
  };
  // Would move the document root to "/"; the page fetched after the refusals proves it did not.
  const std::string body =
      "<?xml version=\"1.0\"?><E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<E:Body><m:SetHTTPSettings xmlns:m=\"" +
      kNs +
      "\"><DocRootPath>/</DocRootPath><DefaultFilePath>x</DefaultFilePath>"
      "</m:SetHTTPSettings></E:Body></E:Envelope>";
  // A write by POST and a plain GET of the endpoint; both must be refused.
  const std::string requests[] = {
      "POST /QVSOAPSvrCP HTTP/1.0\r\nContent-Type: text/xml\r\nSOAPAction: \"" + kNs +
          "#SetHTTPSettings\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
          body,
      "GET /QVSOAPSvrCP HTTP/1.0\r\n\r\n",
  };
  for (const std::string& request : requests) {
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    const std::string reply = exchange(request);
    // The refusal is a SOAP fault on status 500, with a Client fault code and the loopback
    // message.
    EXPECT_EQ(reply.rfind("HTTP/1.0 500 Internal Server Error\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Management calls are accepted only over loopback."), std::string::npos)
        << reply;
  }
  size_t refusals = 0;
  for (const std::string& line : EventLines()) {
    // Matched as a whole line, with the peer address and the path.
    refusals += line == kSource + "Management call from " + text +
                            " to /QVSOAPSvrCP refused: only loopback clients may call it.";
  }
  // Exactly two: one per refused request, so neither was refused twice nor let through.
  EXPECT_EQ(refusals, 2u) << ReadFile(event_log_);
  // The refused change moved no document root, and the echo endpoint answers.
  EXPECT_NE(exchange("GET /index.htm HTTP/1.0\r\n\r\n").find("<p>home</p>"), std::string::npos);
  const std::string echo = EchoEnvelope("far");
  // The echo endpoint answers the same non-loopback peer the management endpoint refused.
  const std::string echoed = exchange(
      "POST /echo HTTP/1.0\r\nContent-Type: text/xml\r\nSOAPAction: "
      "\"urn:qvtest:echo#echoString\"\r\nContent-Length: " +
      std::to_string(echo.size()) + "\r\n\r\n" + echo);
  EXPECT_EQ(echoed.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << echoed;
  EXPECT_NE(echoed.find(">far</"), std::string::npos) << echoed;
  StopService();
}

TEST_F(BraskelMgmtHttpTest, LogSettingsChangedAreReadBackAndSurviveARestart) {
  uint16_t port = StartService();
  ASSERT_NE(port, 0);
  // In the test directory, so it goes away with it.
  const std::string log = (dir_ / "managed-server.log").string();
  // All six log settings are given, the two unused paths empty.
  auto set = Call(port, "SetLogSettings",
                  "<ServerLogPath>" + log +
                      "</ServerLogPath><UserAgentLogPath></UserAgentLogPath>"
                      "<SOAPTraceLogPath></SOAPTraceLogPath>"
                      "<ServerLogEnabled>true</ServerLogEnabled>"
                      "<UserAgentLogEnabled>false</UserAgentLogEnabled>"
                      "<SOAPTraceLogEnabled>false</SOAPTraceLogEnabled>");
  // The status line is checked first, so a fault is reported with the whole reply.
  ASSERT_EQ(set["status"], "HTTP/1.1 200 OK") << set["raw"];
  EXPECT_TRUE(BoolText(set["Result"], true)) << set["raw"];
  // The read-back shows the change in force on the running service.
  auto got = Call(port, "GetLogSettings");
  EXPECT_EQ(got["ServerLogPath"], log) << got["raw"];
  EXPECT_TRUE(BoolText(got["ServerLogEnabled"], true));
  EXPECT_TRUE(BoolText(got["UserAgentLogEnabled"], false));
  // Stopped before the file is read, so any rewrite of the configuration is complete.
  StopService();

  // The written configuration holds the new path as a serverLogPath element.
  EXPECT_NE(ReadFile(dir_ / "brevla-config.xml").find("<serverLogPath>" + log + "<"),
            std::string::npos);
  // StartService counts the earlier listening line, so this returns the new port.
  port = StartService();
  ASSERT_NE(port, 0);
  got = Call(port, "GetLogSettings");
  // After the restart the path comes from the rewritten file.
  EXPECT_EQ(got["ServerLogPath"], log) << got["raw"];
  EXPECT_TRUE(BoolText(got["ServerLogEnabled"], true));
  StopService();
}

// The items of the SOAP-encoded array element `name` in `body`, and the
// value of its arrayType attribute.
struct WireArray {
  // The arrayType attribute value, e.g. "nsa:string[3,2]"; empty when the attribute is absent.
  std::string array_type;
  // The text of each item, in document order.
  std::vector<std::string> items;
};

// Only an element with attributes matches, since the search is for "<name " with a space; when any
// search fails, the result is empty.
WireArray WireArrayOf(const std::string& body, const std::string& name) {
  WireArray out;
  const size_t open = body.find("<" + name + " ");
  // With `open` at npos this find also returns npos, so the single check below covers both.
  const size_t gt = body.find('>', open);
  const size_t close = body.find("</" + name + ">", gt);
  if (open == std::string::npos || gt == std::string::npos || close == std::string::npos) {
    return out;
  }
  const std::string head = body.substr(open, gt - open);
  const size_t at = head.find("arrayType=\"");
  if (at != std::string::npos) {
    // 11 is the length of arrayType=" , so `value` is where the attribute value begins.
    const size_t value = at + 11;
    out.array_type = head.substr(value, head.find('"', value) - value);
  }
  // Items are taken only between the element's '>' and its close tag, each text running up to its
  // "</item>".
  for (size_t i = body.find("<item", gt); i < close; i = body.find("<item", i + 1)) {
    const size_t text_start = body.find('>', i) + 1;
    out.items.push_back(body.substr(text_start, body.find("</item>", text_start) - text_start));
  }
  return out;
}

// The MIME map changed through the endpoint is read back, types the files
// served, and is found in the rewritten configuration after a restart. On
// the wire the class's two-by-n array is xsd:string[n,2] with the items
// extension, type, extension, type, ...: the last written dimension varies
// fastest.
TEST_F(BraskelMgmtHttpTest, MimeMapChangedIsServedAndSurvivesARestart) {
  // A file whose extension only the new mapping types.
  server_testing::WriteFile(dir_ / "www" / "data.qvx", "qv data");
  uint16_t port = StartService();
  ASSERT_NE(port, 0);
  const std::string doc_root = (dir_ / "www").string();
  // Builds the SetHTTPSettings inputs with `sizes` as the arrayType dimensions and `items` in the
  // order given.
  auto settings = [&](const std::string& sizes, const std::vector<std::string>& items) {
    std::string args = "<DocRootPath>" + doc_root +
                       "</DocRootPath><DefaultFilePath>index.htm</DefaultFilePath>"
                       "<MIMETypes xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
                       "xsi:type=\"SOAP-ENC:Array\" SOAP-ENC:arrayType=\"xsd:string[" +
                       sizes + "]\">";
    for (const std::string& item : items) args += "<item>" + item + "</item>";
    return args + "</MIMETypes>";
  };
  // Three rows of two: extension and type alternate, so ".qvx" pairs with "application/x-qv".
  auto set = Call(
      port, "SetHTTPSettings",
      settings("3,2", {".qvx", "application/x-qv", ".htm", "text/html", ".txt", "text/plain"}));
  ASSERT_EQ(set["status"], "HTTP/1.1 200 OK") << set["raw"];
  EXPECT_TRUE(BoolText(set["Result"], true)) << set["raw"];
  // In the map's order, ascending extension.
  const std::vector<std::string> stored = {".htm", "text/html", ".qvx", "application/x-qv",
                                           ".txt", "text/plain"};
  auto got = Call(port, "GetHTTPSettings");
  EXPECT_EQ(got["DocRootPath"], doc_root) << got["raw"];
  const WireArray mime = WireArrayOf(got["body"], "MIMETypes");
  // Only the suffix is checked, since the namespace prefix before ":string" can differ.
  EXPECT_TRUE(mime.array_type.ends_with(":string[3,2]")) << got["raw"];
  EXPECT_EQ(mime.items, stored) << got["raw"];
  std::string file =
      Exchange(port, "GET /data.qvx HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Lower-cased so that the header name matches in any letter case.
  EXPECT_NE(Lower(file).find("content-type: application/x-qv\r\n"), std::string::npos) << file;

  // Two rows of three is not a list of (extension, type) pairs: refused
  // whole, the running map and the file as they were.
  const std::string config_before = ReadFile(dir_ / "brevla-config.xml");
  auto refused =
      Call(port, "SetHTTPSettings", settings("2,3", {".a", ".b", ".c", "a/a", "b/b", "c/c"}));
  ASSERT_EQ(refused["status"], "HTTP/1.1 200 OK") << refused["raw"];
  // A refusal is Result false on a 200 answer, not a fault.
  EXPECT_TRUE(BoolText(refused["Result"], false)) << refused["raw"];
  // The whole body equal to the earlier reading shows the running map unchanged.
  EXPECT_EQ(Call(port, "GetHTTPSettings")["body"], got["body"]);
  EXPECT_EQ(ReadFile(dir_ / "brevla-config.xml"), config_before);
  StopService();

  // After the stop the file holds the mapping set through the endpoint.
  EXPECT_NE(ReadFile(dir_ / "brevla-config.xml").find("application/x-qv"), std::string::npos)
      << ReadFile(dir_ / "brevla-config.xml");
  port = StartService();
  ASSERT_NE(port, 0);
  got = Call(port, "GetHTTPSettings");
  // After the reload the items are read from the wire array again.
  std::vector<std::string> reloaded = WireArrayOf(got["body"], "MIMETypes").items;
  // Letter case is not asserted after a reload: the file's keys may be folded.
  for (std::string& item : reloaded) item = Lower(item);
  // Compared with the same ascending order as before the restart.
  EXPECT_EQ(reloaded, stored) << got["raw"];
  file = Exchange(port, "GET /data.qvx HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // The reloaded mapping still types the file.
  EXPECT_NE(Lower(file).find("content-type: application/x-qv\r\n"), std::string::npos) << file;
  StopService();
}

TEST_F(BraskelMgmtHttpTest, MessageObjectClientCallsTheEndpoint) {
  const uint16_t port = StartService();
  ASSERT_NE(port, 0);
  // The component runtime must be initialised on this thread before MgmtClient; the inner block
  // releases every object before CoUninitialize.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    MgmtClient client(port, MgmtWsdl());
    ASSERT_TRUE(client.Ready());
    MgmtCallResult params = client.Call(u"GetServerParams");
    ASSERT_TRUE(params.ok);
    EXPECT_TRUE(params.returned);
    // The type is asserted first, so lVal is read only from a 4-byte integer.
    ASSERT_EQ(params.outs[u"NumWorkThreads"].vt, VT_I4);
    EXPECT_EQ(params.outs[u"NumWorkThreads"].lVal, 3);

    MgmtCallResult before = client.Call(u"GetServerStats");
    ASSERT_TRUE(before.ok);
    ASSERT_EQ(before.outs[u"NumConnects"].vt, VT_I4);
    // HTTP/1.0, so the server closes after the page.
    Exchange(port, "GET /index.htm HTTP/1.0\r\n\r\n");
    MgmtCallResult after = client.Call(u"GetServerStats");
    ASSERT_TRUE(after.ok);
    ASSERT_EQ(after.outs[u"NumConnects"].vt, VT_I4);
    // Two connections are made after the first reading: the page and the second stats call itself.
    EXPECT_GE(after.outs[u"NumConnects"].lVal, before.outs[u"NumConnects"].lVal + 2);

    MgmtCallResult logs = client.Call(u"GetLogSettings");
    ASSERT_TRUE(logs.ok);
    EXPECT_TRUE(logs.returned);
    EXPECT_EQ(logs.outs.count(u"ServerLogPath"), 1u);

    // The MIME map set as the class lays it out comes back the same way.
    const MimeEntries mime = {
        {u".htm", u"text/html"}, {u".qvx", u"application/x-qv"}, {u".txt", u"text/plain"}};
    Args http;
    http.emplace_back(u"DocRootPath", Variant::FromText(text::Widen((dir_ / "www").string())));
    http.emplace_back(u"DefaultFilePath", Variant::FromText(u"index.htm"));
    // Laid out two by n, with {0,i} the extension and {1,i} the type.
    http.emplace_back(u"MIMETypes", MimeTypesOf(mime));
    MgmtCallResult set = client.Call(u"SetHTTPSettings", http);
    ASSERT_TRUE(set.ok);
    EXPECT_TRUE(set.returned) << set.answer;
    MgmtCallResult got = client.Call(u"GetHTTPSettings");
    ASSERT_TRUE(got.ok);
    // Read back in the same layout and compared entry by entry.
    EXPECT_EQ(MimeEntriesOf(got.outs[u"MIMETypes"]), mime) << got.answer;
  }
  CoUninitialize();
  StopService();
}

// The endpoint list read, one endpoint added and one changed through the
// message-object client: read back, in force at once, written to the file
// and found again after a restart.
TEST_F(BraskelMgmtHttpTest, EndpointListChangedIsInForceAtOnceAndSurvivesARestart) {
  uint16_t port = StartService();
  ASSERT_NE(port, 0);
  const std::u16string echo_wsdl = u"file://" + text::Widen(EchoWsdl());
  // The management endpoint as the configuration describes it, with empty lists and no next hop or
  // node.
  const Svc mgmt{u"/QVSOAPSvrCP",
                 u"QVSOAPSvrMgr",
                 u"QVSOAPSvrMgrPort",
                 u"file://" + text::Widen(MgmtWsdl().string()),
                 u"braskel.braskelmgr2",
                 {},
                 {},
                 u"",
                 u"",
                 true};
  // The echo endpoint as configured, enabled.
  const Svc echo{u"/echo", u"EchoService", u"EchoPort", echo_wsdl, u"QvTest.Echo", {}, {}, u"", u"",
                 true};
  // A wildcard endpoint with two roles; /echo gets two header processors
  // and a role, and is disabled.
  const Svc more{u"/more/*",
                 u"EchoService",
                 u"EchoPort",
                 echo_wsdl,
                 u"QvTest.Echo",
                 {},
                 {u"urn:qv:role:a", u"urn:qv:role:b"},
                 u"",
                 u"urn:qv:node",
                 true};
  // The echo endpoint changed in lists and switch; its URI is the same, so it replaces the
  // existing entry.
  Svc echo_off = echo;
  echo_off.headers = {u"QvTest.HeaderOne", u"QvTest.HeaderAccept"};
  echo_off.roles = {u"urn:qv:role:c"};
  echo_off.enabled = false;
  const std::vector<Svc> changed = {mgmt, echo_off, more};  // ascending request URI

  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    MgmtClient client(port, MgmtWsdl());
    ASSERT_TRUE(client.Ready());
    // Before any change: the two configured endpoints.
    EXPECT_EQ(ReadServiceInfo(client), (std::vector<Svc>{mgmt, echo}));
    EXPECT_TRUE(IsEchoOf(PostEcho(port, "/echo", "before"), "before"));
    EXPECT_FALSE(IsEchoOf(PostEcho(port, "/more/x", "before"), "before"));

    Args args;
    // The list sent holds only the new and the changed endpoint; the management endpoint is not in
    // it, yet the read-back below still lists it.
    args.emplace_back(u"SvcInfo", SvcInfoOf({more, echo_off}));
    MgmtCallResult set = client.Call(u"SetServiceInfo", args);
    ASSERT_TRUE(set.ok);
    EXPECT_TRUE(set.returned) << set.answer;
    EXPECT_EQ(ReadServiceInfo(client), changed);
    // /more/deeper matches the new wildcard at once, without a restart.
    const HttpReply via_more = PostEcho(port, "/more/deeper", "at once");
    EXPECT_TRUE(IsEchoOf(via_more, "at once")) << via_more.status << "\n" << via_more.body;
    // The disabled echo endpoint no longer echoes.
    EXPECT_FALSE(IsEchoOf(PostEcho(port, "/echo", "off"), "off"));
  }
  CoUninitialize();
  StopService();

  // Read after the stop, so the rewrite is complete.
  const std::string config = ReadFile(dir_ / "brevla-config.xml");
  for (const char* written :
       {"<requestURI>/more/*</requestURI>", "<uri>urn:qv:role:a</uri>", "<uri>urn:qv:role:b</uri>",
        "<nodeURI>urn:qv:node</nodeURI>", "<progId>QvTest.HeaderOne</progId>",
        "<progId>QvTest.HeaderAccept</progId>", "<uri>urn:qv:role:c</uri>"}) {
    EXPECT_NE(config.find(written), std::string::npos) << written << "\n" << config;
  }
  // The switch SvcInfo does not carry stays as it was.
  const size_t echo_at = config.find("<requestURI>/echo</requestURI>");
  ASSERT_NE(echo_at, std::string::npos) << config;
  // The echo entry runs from its requestURI to the next endpoint close.
  const std::string echo_entry =
      config.substr(echo_at, config.find("</endpoint>", echo_at) - echo_at);
  EXPECT_NE(echo_entry.find("<enableExplicitTyping>true</enableExplicitTyping>"), std::string::npos)
      << echo_entry;

  // The restarted service reads the rewritten file.
  port = StartService();
  ASSERT_NE(port, 0);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    MgmtClient client(port, MgmtWsdl());
    ASSERT_TRUE(client.Ready());
    // The same changed list after the reload.
    EXPECT_EQ(ReadServiceInfo(client), changed);
    EXPECT_TRUE(IsEchoOf(PostEcho(port, "/more/again", "again"), "again"));
    // The disable also survives the restart.
    EXPECT_FALSE(IsEchoOf(PostEcho(port, "/echo", "still off"), "still off"));
  }
  CoUninitialize();
  StopService();
}

// An endpoint list the class cannot take whole changes nothing, neither the
// running list nor the file.
TEST_F(BraskelMgmtHttpTest, MalformedEndpointListChangesNothing) {
  const uint16_t port = StartService();
  ASSERT_NE(port, 0);
  // A complete endpoint with empty header and role arrays; only the URI differs between cases.
  auto item = [](const std::string& uri) {
    return "<item><SvcURI>" + uri +
           "</SvcURI><SvcName>EchoService</SvcName><Port>EchoPort</Port>"
           "<WSDL_URL>file://" +
           EchoWsdl() +
           "</WSDL_URL><SvcProgID>QvTest.Echo</SvcProgID>"
           "<HdrProgIDs SOAP-ENC:arrayType=\"xsd:string[0]\"/>"
           "<Roles SOAP-ENC:arrayType=\"xsd:string[0]\"/><NextHopURL></NextHopURL>"
           "<NodeURI></NodeURI><Enabled>true</Enabled></item>";
  };
  // The arrayType count is the number of items given, so the array is well formed in its shape.
  auto list = [](const std::vector<std::string>& items) {
    std::string s =
        "<SvcInfo xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:t=\"urn:quorvel:QVSOAPSvrMgr\" SOAP-ENC:arrayType=\"t:SvcInfo[" +
        std::to_string(items.size()) + "]\">";
    for (const std::string& i : items) s += i;
    return s + "</SvcInfo>";
  };
  // Snapshots taken before the attempts, compared byte for byte after all of them.
  const std::string list_before = Call(port, "GetServiceInfo")["body"];
  const std::string config_before = ReadFile(dir_ / "brevla-config.xml");
  ASSERT_NE(list_before.find("/echo"), std::string::npos) << list_before;

  const struct {
    const char* what;
    std::string svc_info;
  } cases[] = {
      // Such an endpoint could never be reached.
      {"a SvcURI without a leading slash", list({item("relative")})},
      {"a wildcard without a leading slash", list({item("relative/*")})},
      // The good first element is not taken either.
      {"an empty SvcURI after a good one", list({item("/fine"), item("")})},
      {"a nil element after a good one", list({item("/fine"), "<item xsi:nil=\"true\"/>"})},
  };
  // Each case must be refused with Result false on a 200 answer.
  for (const auto& c : cases) {
    auto r = Call(port, "SetServiceInfo", c.svc_info);
    EXPECT_EQ(r["status"], "HTTP/1.1 200 OK") << c.what << "\n" << r["raw"];
    EXPECT_TRUE(BoolText(r["Result"], false)) << c.what << "\n" << r["raw"];
  }
  // A string where the array belongs does not decode as the operation's
  // input: a Client fault, before the class is called.
  auto text = Call(port, "SetServiceInfo", "<SvcInfo xsi:type=\"xsd:string\">/x</SvcInfo>");
  EXPECT_EQ(text["status"], "HTTP/1.1 500 Internal Server Error") << text["raw"];
  EXPECT_NE(text["body"].find(":Client</faultcode>"), std::string::npos) << text["raw"];

  // The list and the file are as before every attempt.
  EXPECT_EQ(Call(port, "GetServiceInfo")["body"], list_before);
  EXPECT_EQ(ReadFile(dir_ / "brevla-config.xml"), config_before);
  StopService();
}

// Management changes made while clients post to the echo endpoint: every
// echo is answered, every change is taken, and the server ends consistent.
TEST_F(BraskelMgmtHttpTest, ChangesWhileALoadRunsFailNoRequest) {
  const uint16_t port = StartService();
  ASSERT_NE(port, 0);
  // Each load thread posts at least kMinRequests and goes on while the
  // changes are being made, up to kMaxRequests.
  constexpr int kLoadThreads = 3, kMinRequests = 20, kMaxRequests = 400, kRounds = 12;
  // Set by the manager thread when it is done, which lets each load thread stop after its minimum.
  std::atomic<bool> changes_done{false};
  // Atomic counters, since three load threads update them concurrently.
  std::atomic<int> sent{0}, answered{0}, failed{0};
  std::mutex failure_mu;
  std::string first_failure;  // Guarded by failureMu.
  std::vector<std::thread> load;
  for (int t = 0; t < kLoadThreads; ++t) {
    load.emplace_back([&, t] {
      // Runs while i < 400 and either fewer than 20 were sent or the changes are still running.
      for (int i = 0; i < kMaxRequests && (i < kMinRequests || !changes_done); ++i) {
        const std::string value = "load-" + std::to_string(t) + "-" + std::to_string(i);
        // Counted before the post, so sent equals answered plus failed once the threads end.
        ++sent;
        const HttpReply r = PostEcho(port, "/echo", value);
        if (IsEchoOf(r, value)) {
          ++answered;
          continue;
        }
        ++failed;
        // The lock is taken only on a failure, to keep the first failing reply.
        std::lock_guard<std::mutex> lock(failure_mu);
        if (first_failure.empty()) {
          first_failure = value + ": " + std::to_string(r.status) + "\n" + r.body;
        }
      }
    });
  }

  const std::u16string echo_wsdl = u"file://" + text::Widen(EchoWsdl());
  const std::u16string doc_root = text::Widen((dir_ / "www").string());
  // k+1 entries: round 1 gives .q100 and .q101 with their types; three-digit numbers keep
  // ascending string order equal to j order.
  auto round_mime = [](int k) {
    MimeEntries mime;
    for (int j = 0; j <= k; ++j) {
      const std::u16string n = text::Widen(std::to_string(100 + j));
      mime.emplace_back(u".q" + n, u"application/x-q" + n);
    }
    return mime;
  };
  // One endpoint per round: round 0 gives /extra100 with role urn:qv:role:0; fixed-width numbers
  // keep the URIs sorting in round order after /echo.
  auto extra = [&](int k) {
    return Svc{u"/extra" + text::Widen(std::to_string(100 + k)),
               u"EchoService",
               u"EchoPort",
               echo_wsdl,
               u"QvTest.Echo",
               {},
               {u"urn:qv:role:" + text::Widen(std::to_string(k))},
               u"",
               u"",
               true};
  };
  // Read only after the manager thread is joined.
  std::vector<std::string> refused_calls;  // written by the manager thread only
  std::thread manager([&] {
    // On failure the flag is still set, so the load threads stop after their minimum rather than
    // running to 400.
    if (CoInitialize(nullptr) != S_OK) {
      refused_calls.push_back("CoInitialize");
      changes_done = true;
      return;
    }
    {
      MgmtClient client(port, MgmtWsdl());
      if (!client.Ready()) refused_calls.push_back("the management WSDL did not load");
      // Stops early when the client cannot be used; that is already recorded.
      for (int k = 0; k < kRounds && client.Ready(); ++k) {
        // Records each call not answered as the operation's response, or answered with Result
        // false, with its round.
        auto call = [&](const char16_t* op, const Args& args) {
          MgmtCallResult r = client.Call(op, args);
          if (!r.ok || !r.returned) {
            refused_calls.push_back(text::Narrow(op) + " in round " + std::to_string(k) + ":\n" +
                                    r.answer);
          }
          return r;
        };
        Args http;
        http.emplace_back(u"DocRootPath", Variant::FromText(doc_root));
        http.emplace_back(u"DefaultFilePath", Variant::FromText(u"index.htm"));
        http.emplace_back(u"MIMETypes", MimeTypesOf(round_mime(k)));
        // Each round replaces the map with one entry more than the last.
        call(u"SetHTTPSettings", http);
        Args logs;
        // Three paths and then three switches, six inputs in all, to the same three log names.
        for (const char* name : {"Server", "UserAgent", "SOAPTrace"}) {
          logs.emplace_back(text::Widen(std::string(name) + "LogPath"),
                            Variant::FromText(text::Widen(
                                (dir_ / ("load-" + std::string(name) + ".log")).string())));
        }
        for (const char* name : {"Server", "UserAgent", "SOAPTrace"}) {
          logs.emplace_back(text::Widen(std::string(name) + "LogEnabled"),
                            Variant::FromBool(k % 2 == 0));
        }
        call(u"SetLogSettings", logs);
        Args svc;
        svc.emplace_back(u"SvcInfo", SvcInfoOf({extra(k)}));
        // Adds one more endpoint each round; the ones added earlier stay.
        call(u"SetServiceInfo", svc);
        MgmtCallResult got = call(u"GetHTTPSettings", {});
        // The map read back must be exactly the one just set, even while load runs.
        if (MimeEntriesOf(got.outs[u"MIMETypes"]) != round_mime(k)) {
          refused_calls.push_back("the MIME map read back in round " + std::to_string(k) +
                                  " is not the one set:\n" + got.answer);
        }
        call(u"GetLogSettings", {});
        call(u"GetServiceInfo", {});
        call(u"GetServerStats", {});
      }
    }
    CoUninitialize();
    // Set after CoUninitialize, so the load threads may stop only once the changes are finished.
    changes_done = true;
  });
  // Load threads are joined first; each ends after changes_done or at 400 requests.
  for (std::thread& t : load) t.join();
  manager.join();

  EXPECT_EQ(failed.load(), 0) << first_failure;
  RecordProperty("echo_requests", sent.load());
  EXPECT_EQ(answered.load(), sent.load());
  EXPECT_GE(sent.load(), kLoadThreads * kMinRequests);
  // The streamed message is evaluated only when the expectation fails, so front() is reached with
  // at least one entry.
  EXPECT_TRUE(refused_calls.empty()) << refused_calls.size() << " calls, the first:\n"
                                     << refused_calls.front();
  // waitpid with WNOHANG returns 0 while the child still runs.
  ASSERT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the server is gone";

  // The last change of each kind is the one in force.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
  {
    MgmtClient client(port, MgmtWsdl());
    ASSERT_TRUE(client.Ready());
    const std::vector<Svc> endpoints = ReadServiceInfo(client);
    // The two configured endpoints plus one per round, none removed.
    ASSERT_EQ(endpoints.size(), size_t(kRounds + 2));
    // Indices 0 and 1 are the management and echo endpoints, which sort before every /extra URI.
    for (int k = 0; k < kRounds; ++k) EXPECT_EQ(endpoints[size_t(2 + k)], extra(k));
    MgmtCallResult http = client.Call(u"GetHTTPSettings");
    // The last round's map, set in round 11 with 12 entries.
    EXPECT_EQ(MimeEntriesOf(http.outs[u"MIMETypes"]), round_mime(kRounds - 1)) << http.answer;
    MgmtCallResult logs = client.Call(u"GetLogSettings");
    ASSERT_EQ(logs.outs[u"ServerLogEnabled"].vt, VT_BOOL) << logs.answer;
    // The last round is 11, odd, so the server log switch is off.
    EXPECT_EQ(logs.outs[u"ServerLogEnabled"].boolVal == VARIANT_TRUE, (kRounds - 1) % 2 == 0);
    const std::string last = "/extra" + std::to_string(100 + kRounds - 1);
    // The last added endpoint answers, and /echo still does.
    EXPECT_TRUE(IsEchoOf(PostEcho(port, last, "last"), "last"));
    EXPECT_TRUE(IsEchoOf(PostEcho(port, "/echo", "after"), "after"));
  }
  CoUninitialize();
  StopService();
  // The last map and the last endpoint are in the file after the stop.
  const std::string config = ReadFile(dir_ / "brevla-config.xml");
  EXPECT_NE(config.find("<requestURI>/extra" + std::to_string(100 + kRounds - 1) + "<"),
            std::string::npos)
      << config;
  EXPECT_NE(config.find("application/x-q" + std::to_string(100 + kRounds - 1)), std::string::npos)
      << config;
}

// An independent SOAP client, given only the WSDL document the server serves,
// reads the statistics and the parameters.
TEST_F(BraskelMgmtHttpTest, IndependentClientReadsStatisticsAndParameters) {
  // Skipped when the interpreter cannot import the client library.
  if (system((kPython + " -c 'import suds' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "python3-suds is not installed";
  const uint16_t port = StartService();
  ASSERT_NE(port, 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  // The script gets the WSDL document as the server serves it and the endpoint URL; 2>&1 brings
  // its errors into `output`.
  const std::string command = kPython + " " + QV_SUDS_SCRIPT + " " + base +
                              "/wsdl/QVSOAPSvrCP.wsdl " + base + "/QVSOAPSvrCP 2>&1";
  std::string output;
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
  // pclose gives the script's exit status, which must be 0.
  EXPECT_EQ(pclose(p), 0) << output;
  for (const char* line :
       {"GetServerStats.Result=True", "GetServerParams.Result=True",
        "GetServerParams.NumWorkThreads=3", "GetServerParams.ListenPort=0",
        "GetServerParams.ClientTimeout=60", "GetHTTPSettings.DefaultFilePath=index.htm",
        // The order the client saw on the wire, as the description gives it.
        "GetServerParams.order=Result ListenPort NumWorkThreads NumClientConn ClientTimeout "
        "WatchdogTimer",
        "GetHTTPSettings.order=Result DocRootPath DefaultFilePath MIMETypes"}) {
    // The newline ends each expected line, so "NumWorkThreads=3" cannot match "NumWorkThreads=30".
    EXPECT_NE(output.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << output;
  }
  // Only present, since the connection count depends on the traffic so far.
  EXPECT_NE(output.find("GetServerStats.NumConnects="), std::string::npos) << output;
  StopService();
}

}  // namespace
}  // namespace server

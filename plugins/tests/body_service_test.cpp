// The entry points of the three body services: what a bad argument and a
// body that cannot be read give, and the answer body's frame.
#include "plugins/tests/body_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plugins/tests/likkelon/likkelon_obj.h"
#include "plugins/tests/orsquel/orsquel.h"
#include "plugins/tests/pellasco/pellasco2.h"
#include "plugins/tests/testing/service_message.h"
#include "xml/namespaces.h"
#include "xml/xml_parser.h"

namespace testsvc {
namespace {

using testsvc_testing::ServiceMessage;

constexpr std::u16string_view kSoap11 = xml::kSoap11EnvelopeNamespace;
constexpr std::u16string_view kSoap12 = xml::kSoap12EnvelopeNamespace;

// One entry point, called on a fresh instance with `argument`.
struct EntryPoint {
  // SCOPED_TRACE prints this name, and the fault test looks entries up by it, so each name must be
  // distinct.
  const char* name;
  std::function<HRESULT(VARIANT, VARIANT_BOOL*)> call;
};

// Each call builds all four entries, and each lambda makes a new service object per call, so no
// state carries from one run to the next. The Bstr values are static, which lets the captureless
// lambdas use them and keeps them alive for the whole run; the path is "/svc" and the other two
// are empty.
std::vector<EntryPoint> EntryPoints() {
  static Bstr svc(u"/svc"), empty(u""), query(u"");
  return {
      {"likkelon",
       [](VARIANT v, VARIANT_BOOL* r) {
         const ComPtr<LikkelonObj> o = com::MakeComObject<LikkelonObj>();
         return o->OnProcessBody(v, r);
       }},
      {"pellasco",
       [](VARIANT v, VARIANT_BOOL* r) {
         const ComPtr<Pellasco2> o = com::MakeComObject<Pellasco2>();
         return o->OnProcessBody(v, r);
       }},
      {"orsquel POST",
       [](VARIANT v, VARIANT_BOOL* r) {
         const ComPtr<Orsquel> o = com::MakeComObject<Orsquel>();
         return o->OnProcessSoapPost(v, svc.Get(), empty.Get(), r);
       }},
      {"orsquel GET",
       [](VARIANT v, VARIANT_BOOL* r) {
         const ComPtr<Orsquel> o = com::MakeComObject<Orsquel>();
         // GET takes the query string as one more argument, passed here as an empty string.
         return o->OnProcessSoapGet(v, svc.Get(), empty.Get(), query.Get(), r);
       }},
  };
}

// Every entry point must answer each of four arguments that carry no message object with E_FAIL,
// and still set the result to VARIANT_TRUE; 4 entries times 4 arguments make 16 traced runs.
TEST(EntryPoint, AnArgumentHoldingNoMessageIsRefusedWithATrueResult) {
  Variant text = Variant::FromText(u"not a message");
  Variant null_dispatch;
  null_dispatch.vt = VT_DISPATCH;
  null_dispatch.pdispVal = nullptr;
  Variant null_unknown_ref;
  // The by-reference variant points at this null pointer, so it must stay alive through the loop.
  IUnknown* none = nullptr;
  null_unknown_ref.vt = VT_BYREF | VT_UNKNOWN;
  null_unknown_ref.ppunkVal = &none;
  Variant empty;
  const std::pair<const char*, const VARIANT*> arguments[] = {
      {"empty", &empty},
      {"string", &text},
      {"null", &null_dispatch},
      {"null by reference", &null_unknown_ref}};
  for (const EntryPoint& e : EntryPoints()) {
    for (auto [what, argument] : arguments) {
      SCOPED_TRACE(std::string(e.name) + ", " + what);
      // The result starts false so that the check below proves the entry point set it.
      VARIANT_BOOL result = VARIANT_FALSE;
      EXPECT_EQ(e.call(*argument, &result), E_FAIL);
      EXPECT_EQ(result, VARIANT_TRUE);
    }
  }
}

TEST(EntryPoint, TheMessageByReferenceIsServed) {
  const ComPtr<ServiceMessage> message = com::MakeComObject<ServiceMessage>();
  message->version = 12;
  message->body = u"<b/>";
  // The by-reference variant points at this local, which holds a raw pointer kept alive by
  // message.
  IDispatch* dispatch = message.Get();
  Variant by_ref;
  by_ref.vt = VT_BYREF | VT_DISPATCH;
  by_ref.ppdispVal = &dispatch;
  VARIANT_BOOL result = VARIANT_FALSE;
  // Index 1 is the pellasco entry, by the order in which EntryPoints builds its list.
  EXPECT_EQ(EntryPoints()[1].call(by_ref, &result), S_OK);
  EXPECT_EQ(result, VARIANT_TRUE);
  // A served body is written back, and no fault is recorded.
  EXPECT_TRUE(message->body_set);
  EXPECT_TRUE(message->faults.empty());
}

// A body literal that is missing or does not parse: each service's fault,
// S_OK and a true result, and no body.
TEST(EntryPoint, AnUnreadableBodyGivesTheServicesFault) {
  // One expected fault per service and SOAP version; orsquel appears once because its fault does
  // not depend on the version.
  struct Want {
    const char* entry;
    LONG version;
    testsvc_testing::Fault fault;
  } wants[] = {
      {"likkelon",
       11,
       {u"SetSOAPFault", u"Client", std::u16string(kSoap11), u"", u"",
        u"Message processing failed.", u"", true}},
      // A SOAP 1.2 reason only SetSOAP12Fault carries.
      {"likkelon",
       12,
       {u"SetSOAP12Fault", u"Sender", std::u16string(kSoap12), u"", u"",
        u"Message processing failed.", u"en", false}},
      {"pellasco",
       11,
       {u"SetSOAPFault", u"Client", std::u16string(kSoap11), u"", u"",
        u"Message processing failed.", u"", true}},
      {"pellasco",
       12,
       {u"SetSOAP12Fault", u"Sender", std::u16string(kSoap12), u"", u"",
        u"Message processing failed.", u"en", false}},
      // The SOAP 1.2 test service never asks the version.
      {"orsquel POST",
       11,
       {u"SetSOAP12Fault", u"Receiver", std::u16string(kSoap12), u"", u"",
        u"Failed to process SOAP request message (HTTP Method: POST).", u"en", false}},
  };
  // ok false stands for a body that cannot be fetched at all; the other two fetch text that holds
  // no usable document.
  struct Body {
    const char* what;
    bool ok;
    std::u16string text;
  } bodies[] = {{"missing", false, u""}, {"not XML", true, u"<a><b></a>"}, {"empty", true, u""}};
  // 5 wants times 3 bodies give 15 runs, each on a new message.
  for (const Want& w : wants) {
    for (const Body& b : bodies) {
      SCOPED_TRACE(std::string(w.entry) + " " + std::to_string(w.version) + ", " + b.what);
      const ComPtr<ServiceMessage> message = com::MakeComObject<ServiceMessage>();
      message->version = w.version;
      message->body_ok = b.ok;
      message->body = b.text;
      VARIANT_BOOL result = VARIANT_FALSE;
      const EntryPoint* e = nullptr;
      // This is static so it is built only once; e points into it, and the pointer stays valid for
      // the later iterations.
      static const std::vector<EntryPoint> all = EntryPoints();
      for (const EntryPoint& candidate : all) {
        // A linear search by name; because names are distinct, at most one entry matches.
        if (std::string_view(candidate.name) == w.entry) e = &candidate;
      }
      ASSERT_NE(e, nullptr);
      // An unreadable body gives S_OK, unlike the E_FAIL returned when there is no message at all.
      EXPECT_EQ(e->call(message->AsArgument(), &result), S_OK);
      EXPECT_EQ(result, VARIANT_TRUE);
      EXPECT_FALSE(message->body_set);
      ASSERT_EQ(message->faults.size(), 1u);
      const testsvc_testing::Fault& f = message->faults[0];
      EXPECT_EQ(f.method, w.fault.method);
      EXPECT_EQ(f.code, w.fault.code);
      EXPECT_EQ(f.code_ns, w.fault.code_ns);
      // No service sets a subcode for this fault.
      EXPECT_EQ(f.subcode, u"");
      EXPECT_EQ(f.subcode_ns, u"");
      EXPECT_EQ(f.text, w.fault.text);
      EXPECT_EQ(f.lang, w.fault.lang);
      EXPECT_EQ(f.need_detail, w.fault.need_detail);
    }
  }
}

}  // namespace
}  // namespace testsvc

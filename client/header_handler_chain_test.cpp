// The client's header handlers, with the test plug-ins and the real message
// object registered into the binary's own registry.
#include "client/header_handler_chain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/testing/client_testing.h"
#include "client/testing/message_testing.h"
#include "interfaces/testing/quenlin_stub.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"

namespace client {
namespace {

// AddGlobalTestEnvironment takes ownership of the environment; the returned pointer is kept only
// so the registration runs during static initialization, before any test.
[[maybe_unused]] auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::ComponentEnvironment({QV_SOAPSTRUCT_COMPONENT, QV_QUENLIN_COMPONENT,
                                       QV_TEST_PLUGINS}));

constexpr char16_t kSoap12Env[] = u"http://www.w3.org/2003/05/soap-envelope";
constexpr char16_t kTrace[] = u"urn:test:trace";  // where the plug-ins mark their calls

// A mandatory header block to place in a request, by namespace URI and local name.
struct Block {
  std::u16string ns, name;
};

// A fresh message of the given SOAP version holding each block of `mandatory` as a literal header
// element with its mandatory flag set; a block that cannot be added fails the test without
// stopping it.
ComPtr<Iquenlin2> RequestWith(int version, const std::vector<Block>& mandatory) {
  ComPtr<Iquenlin2> message = testing::NewMessage();
  message->SetSOAPVersion(version);
  for (const Block& b : mandatory) {
    Bstr ns(b.ns), name(b.name), empty(u"");
    // For example {urn:a, x} gives <n:x xmlns:n="urn:a"/>.
    Bstr literal(u"<n:" + b.name + u" xmlns:n=\"" + b.ns + u"\"/>");
    VARIANT_BOOL ok = VARIANT_FALSE;
    message->AddHeaderElemLiteral(ns.Get(), name.Get(), literal.Get(), VARIANT_TRUE, empty.Get(),
                                  empty.Get(), &ok);
    EXPECT_EQ(ok, VARIANT_TRUE);
  }
  return message;
}

// The handlers that ran, in order, by the blocks they left.
std::string Trace(Iquenlin2* message) {
  // Walks every header block and keeps only those in kTrace, joining their local names with
  // commas, so two accepting handlers give "accept,accept".
  std::string out;
  Bstr ns, name, literal, role, style;
  VARIANT_BOOL mu = VARIANT_FALSE, more = VARIANT_FALSE;
  LONG position = 0;
  message->GetFirstHeaderElemLiteral(ns.Receive(), name.Receive(), literal.Receive(), &mu,
                                     role.Receive(), style.Receive(), &position, &more);
  while (more == VARIANT_TRUE) {
    if (ns.View() == kTrace) out.append(out.empty() ? "" : ",").append(text::Narrow(name.View()));
    // Reset before each step so a call that fails without writing the flag ends the loop instead
    // of repeating the last block.
    more = VARIANT_FALSE;
    message->GetNextHeaderElemLiteral(ns.Receive(), name.Receive(), literal.Receive(), &mu,
                                      role.Receive(), style.Receive(), &position, &more);
  }
  return out;
}

// "code|text|fault header literals", or "" when the message holds no fault.
std::string Fault(Iquenlin2* message) {
  VARIANT_BOOL fault = VARIANT_FALSE;
  message->IsSOAPFault(&fault);
  if (fault != VARIANT_TRUE) return "";
  // Fault header literals follow the second bar with no separator; a SOAP 1.1 fault has none here,
  // so its text ends in the bar.
  std::string out = testing::FaultText(message) + "|";
  Bstr ns, name, literal, role, style;
  VARIANT_BOOL mu = VARIANT_FALSE, more = VARIANT_FALSE;
  LONG position = 0;
  message->GetFirstFaultHeaderElemLiteral(ns.Receive(), name.Receive(), literal.Receive(), &mu,
                                          role.Receive(), style.Receive(), &position, &more);
  while (more == VARIANT_TRUE) {
    out += text::Narrow(literal.View());
    more = VARIANT_FALSE;
    message->GetNextFaultHeaderElemLiteral(ns.Receive(), name.Receive(), literal.Receive(), &mu,
                                           role.Receive(), style.Receive(), &position, &more);
  }
  return out;
}

TEST(HeaderHandlerChainTest, CreatesAndCallsHandlersAsTheServerDoes) {
  // A ProgID whose class names a library that is not there.
  ASSERT_EQ(registry::WriteString(HKEY_CLASSES_ROOT, "QvTest.Gone\\CLSID", nullptr,
                                  "{5B7F2C10-1A2B-4C3D-8E4F-0A1B2C3D4EFF}"),
            ERROR_SUCCESS);
  // The ProgID resolves to this class, but the in-process server named here is a library that does
  // not exist, so resolving succeeds and creating fails, as the "library missing" case expects.
  ASSERT_EQ(registry::WriteString(HKEY_CLASSES_ROOT,
                                  "CLSID\\{5B7F2C10-1A2B-4C3D-8E4F-0A1B2C3D4EFF}\\InprocServer32",
                                  nullptr, "/nonexistent/libgone.so"),
            ERROR_SUCCESS);
  // Both SOAP versions share this code and text; only the 1.2 case adds a NotUnderstood header
  // literal after the bar.
  const std::string not_understood =
      "MustUnderstand|Headers: Mandatory header block not understood.|";
  struct Case {
    const char* name;
    int version;
    std::vector<std::u16string> prog_ids;
    std::vector<Block> mandatory;
    bool created;     // CreateHandlers' result
    size_t handlers;  // handlers held after CreateHandlers
    bool processed;   // ProcessHeaders' result
    std::string trace;
    std::string fault;
  };
  // processed is only checked when created is true, so the two unregistered ProgID cases never
  // call ProcessHeaders. A VT_BOOL false or VT_I4 1 answer ends the chain without a fault, which
  // is why those traces stop at the first handler.
  const Case cases[] = {
      {"no mandatory block: every handler called", 11,
       {u"QvTest.HeaderAccept", u"QvTest.HeaderAccept"}, {}, true, 2, true, "accept,accept", ""},
      {"a block only the second understands passes", 11,
       {u"QvTest.HeaderOne", u"QvTest.HeaderAccept"}, {{u"urn:test:known", u"k"}}, true, 2, false,
       "one", ""},
      {"a block none understands, 1.1", 11, {u"QvTest.HeaderAccept", u"QvTest.HeaderRefuse"},
       {{u"urn:other", u"b"}}, true, 2, false, "", not_understood},
      {"blocks none understands, 1.2: the first one named", 12,
       {u"QvTest.HeaderAccept", u"QvTest.HeaderRefuse"},
       {{u"urn:test:known", u"k"}, {u"urn:a", u"x"}, {u"urn:b", u"y"}}, true, 2, false, "",
       not_understood +
           "<SOAP-ENV:NotUnderstood qname=\"ns:x\" "
           "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:ns=\"urn:a\" />"},
      {"VT_BOOL false stops the chain without a fault", 11,
       {u"QvTest.HeaderRefuse", u"QvTest.HeaderAccept"}, {}, true, 2, false, "refuse", ""},
      {"VT_I4 1 stops the chain without a fault", 12,
       {u"QvTest.HeaderOne", u"QvTest.HeaderAccept"}, {}, true, 2, false, "one", ""},
      {"unregistered ProgID, 1.1; handlers made before it stay", 11,
       {u"QvTest.HeaderAccept", u"QvTest.Missing"}, {}, false, 1, true, "",
       "Server|Headers: Failed to resolve ProgID for header handler.|"},
      {"unregistered ProgID, 1.2", 12, {u"QvTest.Missing"}, {}, false, 0, true, "",
       "Receiver|Headers: Failed to resolve ProgID for header handler.|"},
      {"library missing", 11, {u"QvTest.Gone"}, {}, false, 0, true, "",
       "Server|Headers: Failed to create instance for header handler.|"},
      {"no OnProcessHeader", 12, {u"QvTest.Echo"}, {}, true, 1, false, "",
       "Receiver|Headers: Failed to resolve header handler call parameters.|"},
      {"OnProcessHeader fails, 1.1", 11, {u"QvTest.HeaderFail"}, {}, true, 1, false, "fail",
       "Server|Headers: Invocation of header handler failed.|"},
      {"OnProcessHeader fails, 1.2", 12, {u"QvTest.HeaderFail"}, {}, true, 1, false, "fail",
       "Receiver|Headers: Invocation of header handler failed.|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<Iquenlin2> message = RequestWith(c.version, c.mandatory);
    HeaderHandlerChain chain;
    EXPECT_EQ(chain.CreateHandlers(c.prog_ids, message.Get()), c.created);
    // Handlers made before a failed creation are still held, so the unregistered ProgID case that
    // follows an accepting handler counts one.
    EXPECT_EQ(chain.Processors().size(), c.handlers);
    // Like the client, the request leg runs only after the handlers were made.
    if (c.created) {
      EXPECT_EQ(chain.ProcessHeaders(message.Get()), c.processed);
    }
    // Trace and fault are checked even when ProcessHeaders was skipped, so a creation failure must
    // leave no trace blocks and only its own fault.
    EXPECT_EQ(Trace(message.Get()), c.trace);
    EXPECT_EQ(Fault(message.Get()), c.fault);
    // ReleaseAll must empty the chain whatever happened before it.
    chain.ReleaseAll();
    EXPECT_TRUE(chain.Processors().empty());
  }
}

// A message object whose blocks array is not the two-dimensional one.
class NoArrayMessage final : public com::ComObject<NoArrayMessage, quenlin_testing::StubMessage> {
 public:
  // With dims 0 the blocks are an empty VARIANT; with dims 1 a one-dimensional VARIANT array of
  // two elements, built from the first bound only.
  explicit NoArrayMessage(int dims) : dims_(dims) {}
  HRESULT GetMUHeaderBlocks(VARIANT* blocks) override {
    VariantInit(blocks);
    if (dims_ == 0) return S_OK;
    const SAFEARRAYBOUND bounds[2] = {{2, 0}, {1, 0}};
    blocks->vt = VT_ARRAY | VT_VARIANT;
    blocks->parray = SafeArrayCreate(VT_VARIANT, dims_, bounds);
    return S_OK;
  }
  // Both fault setters only count their calls, so the test can show that refusing records no fault
  // in either SOAP version.
  HRESULT SetSOAPFault(BSTR, BSTR, BSTR, VARIANT_BOOL, VARIANT_BOOL*) override {
    ++faults;
    return S_OK;
  }
  HRESULT SetSOAP12Fault(BSTR, BSTR, BSTR, BSTR, BSTR, BSTR, VARIANT_BOOL*) override {
    ++faults;
    return S_OK;
  }
  int faults = 0;

 private:
  int dims_;
};

// Each shape is refused by the client's check and by its ProcessHeaders alike, while the
// contract's default call accepts it.
TEST(HeaderHandlerChainTest, NoBlocksArrayRefusesWithoutAFault) {
  for (int dims : {0, 1}) {
    SCOPED_TRACE(dims);
    ComPtr<NoArrayMessage> message = com::MakeComObject<NoArrayMessage>(dims);
    HeaderHandlerChain chain;
    EXPECT_FALSE(chain.CheckMustUnderstand(message.Get()));
    EXPECT_FALSE(chain.ProcessHeaders(message.Get()));
    // The server lets such a message through.
    EXPECT_TRUE(message::TestMustUnderstandBlocks(chain, message.Get()));
    EXPECT_EQ(message->faults, 0);
  }
}

}  // namespace
}  // namespace client

// The message class as its hosts meet it: created through the registry, bound
// to the real WSDL reader, and called by vtable and through IDispatch.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "dime/message.h"
#include "dime/testing/dime_testing.h"
#include "interfaces/quenlin_buffer.h"
#include "message/quenlin_impl.h"
#include "message/soap_message.h"
#include "message/testing/component_env.h"
#include "platform/com/byte_array.h"
#include "platform/com/dispatch.h"
#include "platform/storage/storage.h"
#include "platform/text/text.h"
#include "xml/namespaces.h"

namespace message {
namespace {

using testing::ComponentEnvironment;

// gtest owns the registered environment and sets it up before any test runs. The pointer is kept
// so that the WSDL writers can place their files under its Dir().
auto* const kEnvironment = static_cast<ComponentEnvironment*>(
    ::testing::AddGlobalTestEnvironment(new ComponentEnvironment));

// Each UTF-16 unit becomes one char, so only ASCII text comes through unchanged. Where two texts
// are compared through it, both are narrowed the same way, so they still match when they hold
// other units.
std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

// A service with one operation: two inputs, a return value and two
// output-only parameters, bound rpc-style with the given version and use.
std::string WriteWsdl(int version, bool encoded) {
  // Version 11 selects the SOAP 1.1 binding prefix and namespaces, and any other value selects
  // SOAP 1.2. For example, version 12 gives the prefix "soap12".
  const std::string soap = version == 11 ? "soap" : "soap12";
  const std::string soap_ns = version == 11 ? "http://schemas.xmlsoap.org/wsdl/soap/"
                                            : "http://schemas.xmlsoap.org/wsdl/soap12/";
  const std::string enc = version == 11 ? "http://schemas.xmlsoap.org/soap/encoding/"
                                        : "http://www.w3.org/2003/05/soap-encoding";
  // One body element serves as both the input and the output of both operations. In the encoded
  // form it also names the version's encoding style, and in the literal form it carries only the
  // namespace.
  const std::string body = encoded
                               ? "<" + soap +
                                     ":body use=\"encoded\" namespace=\"urn:qv:mix\" "
                                     "encodingStyle=\"" +
                                     enc + "\"/>"
                               : "<" + soap + ":body use=\"literal\" namespace=\"urn:qv:mix\"/>";
  // The decoders type a struct by its base: the encoding's Struct, or (for
  // literal) a type of the document's own.
  const std::string open = encoded ? "<xsd:complexContent><xsd:restriction base=\"soapenc:Struct\">"
                                   : "<xsd:complexContent><xsd:extension base=\"t:Base\">";
  // This must close exactly what `open` opened: a restriction for encoded, an extension for
  // literal.
  const std::string close =
      encoded ? "</xsd:restriction></xsd:complexContent>" : "</xsd:extension></xsd:complexContent>";
  // The portType's parameterOrder puts count before outStruct, although the output message lists
  // outStruct first. That is why the round trip expects count at index 2. The "where" operation
  // takes the two path parameters that the GET test reads.
  const std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<definitions targetNamespace=\"urn:qv:mix\" xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
      "xmlns:tns=\"urn:qv:mix\" xmlns:t=\"urn:qv:mix:types\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" xmlns:" +
      soap + "=\"" + soap_ns +
      "\">"
      "<types><xsd:schema targetNamespace=\"urn:qv:mix:types\">"
      "<xsd:complexType name=\"Base\"><xsd:sequence/></xsd:complexType>"
      "<xsd:complexType name=\"SOAPStruct\">" +
      open +
      "<xsd:sequence>"
      "<xsd:element name=\"varString\" type=\"xsd:string\"/>"
      "<xsd:element name=\"varInt\" type=\"xsd:int\"/>"
      "</xsd:sequence>" +
      close +
      "</xsd:complexType></xsd:schema></types>"
      "<message name=\"mixIn\"><part name=\"inputString\" type=\"xsd:string\"/>"
      "<part name=\"inputStruct\" type=\"t:SOAPStruct\"/></message>"
      "<message name=\"mixOut\"><part name=\"return\" type=\"xsd:string\"/>"
      "<part name=\"outStruct\" type=\"t:SOAPStruct\"/><part name=\"count\" type=\"xsd:int\"/>"
      "</message>"
      "<message name=\"whereIn\"><part name=\"bstrExtraPath\" type=\"xsd:string\"/>"
      "<part name=\"bstrQueryString\" type=\"xsd:string\"/></message>"
      "<message name=\"whereOut\"><part name=\"return\" type=\"xsd:string\"/></message>"
      "<portType name=\"MixPortType\"><operation name=\"mix\" "
      "parameterOrder=\"inputString inputStruct count outStruct\">"
      "<input message=\"tns:mixIn\"/><output message=\"tns:mixOut\"/></operation>"
      "<operation name=\"where\"><input message=\"tns:whereIn\"/>"
      "<output message=\"tns:whereOut\"/></operation></portType>"
      "<binding name=\"MixBinding\" type=\"tns:MixPortType\">"
      "<" +
      soap +
      ":binding style=\"rpc\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>"
      "<operation name=\"mix\"><" +
      soap +
      ":operation soapAction=\"urn:qv:mix#mix\"/>"
      "<input>" +
      body + "</input><output>" + body +
      "</output></operation>"
      "<operation name=\"where\"><" +
      soap +
      ":operation soapAction=\"urn:qv:mix#where\"/>"
      "<input>" +
      body + "</input><output>" + body +
      "</output></operation></binding>"
      "<service name=\"MixService\"><port name=\"MixPort\" binding=\"tns:MixBinding\">"
      "<" +
      soap +
      ":address location=\"http://localhost:8080/mix\"/></port></service>"
      "</definitions>\n";
  // The file is named by version and use, so each combination has its own file. For example,
  // version 12 encoded writes "mix12e.wsdl" in the environment's directory.
  const std::string path =
      kEnvironment->Dir() + "/mix" + std::to_string(version) + (encoded ? "e" : "l") + ".wsdl";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path is handed to the loader.
  std::ofstream(path) << text;
  return path;
}

VARIANT_BOOL T() { return VARIANT_TRUE; }

// The string is allocated anew and held in the returned Variant as VT_BSTR.
Variant Str(std::u16string_view s) {
  Variant v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(s);
  return v;
}
Variant Int(int32_t i) {
  Variant v;
  v.vt = VT_I4;
  v.lVal = i;
  return v;
}
// QueryInterface hands out a reference of its own in pdispVal. Under COM rules it leaves the
// pointer null if the object has no IDispatch, and vt stays VT_DISPATCH in that case.
Variant Dispatch(IUnknown* object) {
  Variant v;
  v.vt = VT_DISPATCH;
  object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&v.pdispVal));
  return v;
}
// An empty Variant comes back for anything but a non-null ISoapStruct. GetMember's flag is not
// read, so callers check the vt of the result instead.
Variant Member(const Variant& value, std::u16string_view name) {
  Variant out;
  if (value.vt != VT_DISPATCH || !value.pdispVal) return out;
  ComPtr<ISoapStruct> s = com::QueryInterfacePtr<ISoapStruct>(value.pdispVal);
  if (!s) return out;
  Bstr n(name);
  VARIANT_BOOL ok = VARIANT_FALSE;
  s->GetMember(n.Get(), &out, &ok);
  return out;
}

// How a test calls the message object: by vtable, through Invoke by
// dispatch id, or as a script does, by names resolved with GetIDsOfNames.
enum class Path { Vtable, Dispatch, ByName };

// The names feed the parameterized test names and SCOPED_TRACE. The return after the switch covers
// values outside the enumeration.
std::string PathName(Path path) {
  switch (path) {
    case Path::Vtable:
      return "Vtable";
    case Path::Dispatch:
      return "Dispatch";
    case Path::ByName:
      return "ByName";
  }
  return "";
}

// IDispatch under its own identity, so that an adapter can implement it alone.
class NamedDispatch : public IDispatch {
 public:
  static constexpr IID kIid = IID_IDispatch;

 protected:
  // The protected destructor stops anyone deleting the object through a NamedDispatch pointer, so
  // only the derived object can end its own life.
  ~NamedDispatch() = default;
};

// Takes the positional calls of an interface proxy and makes each one again by
// name: the method and its parameter names resolved with GetIDsOfNames, every
// argument passed as a named argument. The named ones go in parameter order,
// the reverse of where positional ones sit, so a target that bound them by
// position would see its arguments swapped.
class ByNameAdapter final : public com::ComObject<ByNameAdapter, NamedDispatch> {
 public:
  // target_ is the real message's IDispatch. Every call the adapter gets ends up there.
  explicit ByNameAdapter(IDispatch* target) : target_(target) {}

  // Type information and name lookups pass straight through, so the proxy and the adapter resolve
  // names against the same object.
  HRESULT GetTypeInfoCount(UINT* count) override { return target_->GetTypeInfoCount(count); }
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
    return target_->GetTypeInfo(index, lcid, info);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    return target_->GetIDsOfNames(riid, names, count, lcid, ids);
  }
  HRESULT Invoke(DISPID member, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                 VARIANT* result, EXCEPINFO* excep, UINT* arg_err) override {
    // The names a script writes: the method's and its parameters', in another case.
    const com::MethodDesc* method = Iquenlin2::Description().FindMethod(member);
    // The adapter refuses calls it cannot remap: an unknown dispatch id, no parameters, a call
    // that already carries named arguments, or more arguments than the method declares. Fewer
    // arguments are allowed, and only the names of the first n parameters are then resolved.
    if (!method || !params || params->cNamedArgs != 0 || params->cArgs > method->param_count) {
      return DISP_E_MEMBERNOTFOUND;
    }
    const UINT n = params->cArgs;
    // names[0] is the method and names[1..n] are its parameters, all upper-cased. The target's
    // lookup must therefore ignore case, as it must for a script.
    std::vector<std::u16string> names{Upper(method->name)};
    for (UINT p = 0; p < n; ++p) names.push_back(Upper(method->params[p].name));
    std::vector<LPOLESTR> pointers;
    // The pointers point into the strings held by `names`. That vector is not changed after this,
    // so they stay valid through the lookup.
    for (std::u16string& name : names) pointers.push_back(name.data());
    // ids[0] receives the method's id and ids[p + 1] receives parameter p's id. DISPID_UNKNOWN
    // marks any slot the lookup leaves unset.
    std::vector<DISPID> ids(n + 1, DISPID_UNKNOWN);
    // IDispatch requires GUID_NULL as the riid of GetIDsOfNames. A failed lookup, such as a name
    // the target does not know, goes back to the proxy unchanged and is not counted.
    const HRESULT hr = target_->GetIDsOfNames(GUID_NULL, pointers.data(), n + 1, lcid, ids.data());
    if (FAILED(hr)) return hr;
    std::vector<VARIANTARG> args(n);
    std::vector<DISPID> named(n);
    for (UINT p = 0; p < n; ++p) {
      // Positional arguments sit last-first, so parameter p is found at rgvarg[n - 1 - p]. For
      // example, with n = 3, parameter 0 comes from rgvarg[2]. `named` then pairs each argument
      // with its parameter's id in declaration order.
      args[p] = params->rgvarg[n - 1 - p];  // borrowed, as the proxy passed it
      named[p] = ids[p + 1];
    }
    // The fields are, in order: the argument array, the named ids, the count of arguments, and the
    // count of named ones. All n arguments are named. With no arguments, both arrays are null.
    DISPPARAMS by_name{n ? args.data() : nullptr, n ? named.data() : nullptr, n, n};
    // The count rises once the names have resolved, whatever the target's Invoke then returns. The
    // round-trip tests require it to exceed a minimum, which shows the calls went through the
    // adapter.
    ++calls_;
    return target_->Invoke(ids[0], riid, lcid, flags, &by_name, result, excep, arg_err);
  }

  int Calls() const { return calls_; }

 private:
  // Only ASCII a to z are shifted down by 32; every other unit stays as it is. For example, u'q'
  // (0x71) becomes u'Q' (0x51).
  static std::u16string Upper(const char16_t* name) {
    std::u16string out(name);
    for (char16_t& c : out) {
      if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
    }
    return out;
  }

  ComPtr<IDispatch> target_;
  int calls_ = 0;
};

// A new message object, used directly, through a proxy that calls Invoke by
// dispatch id, or through one whose calls go by name.
ComPtr<Iquenlin2> NewMessage(Path path, ComPtr<ByNameAdapter>* adapter = nullptr) {
  // EXPECT rather than ASSERT is used here, because gtest's ASSERT macros can only be used in
  // functions returning void.
  ComPtr<IDispatch> object;
  EXPECT_EQ(
      CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_SERVER, IID_IDispatch, object.ReceiveVoid()),
      S_OK);
  // A failed creation yields null, which each caller checks with ASSERT_TRUE.
  if (!object) return nullptr;
  switch (path) {
    case Path::Vtable:
      // Calls on the Vtable path reach the object's own interface, with no IDispatch in between.
      return com::QueryInterfacePtr<Iquenlin2>(object.Get());
    case Path::Dispatch:
      return com::MakeDispatchProxy<Iquenlin2>(object.Get());
    case Path::ByName: {
      // The proxy talks to the adapter, and the adapter talks to the object. The adapter is also
      // handed back so that the test can read its call count.
      ComPtr<ByNameAdapter> named = com::MakeComObject<ByNameAdapter>(object.Get());
      if (adapter) *adapter = named;
      return com::MakeDispatchProxy<Iquenlin2>(named.Get());
    }
  }
  return nullptr;
}

// Both the HRESULT and the ok flag are checked. The Variant is returned whatever they say, so a
// failed read shows up later as an empty buffer.
Variant Buffer(Iquenlin2* m) {
  Variant buffer;
  VARIANT_BOOL ok = VARIANT_FALSE;
  EXPECT_EQ(m->GetBuffer(&buffer, &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  return buffer;
}

// Anything that is not a byte array yields an empty string, which looks the same as an empty
// envelope. Tests that need to tell them apart check the ok flag.
std::string BufferText(const Variant& buffer) {
  std::string text;
  if (!com::CopyByteVariant(buffer, &text)) return {};
  return text;
}

// The SOAP 1.1 fault string or the SOAP 1.2 "en" reason.
std::string FaultText(Iquenlin2* m) {
  Bstr text;
  m->GetSOAPFaultString(text.Receive());
  // Both texts are concatenated. Whichever one the message holds appears in the result, and a SOAP
  // 1.1 message's reason is added only when the call reports true.
  std::string out = Narrow(text.View());
  VARIANT_BOOL ok = VARIANT_FALSE;
  // The temporary Bstr for "en" lives until the end of the statement, which covers the call.
  m->GetSOAP12ReasonText(Bstr(u"en").Get(), text.Receive(), &ok);
  if (ok == VARIANT_TRUE) out += Narrow(text.View());
  return out;
}

struct Param {
  std::u16string name;
  Variant value;
  bool in = false, out = false;
};

// The walk runs until the message reports that there are no more parameters. `position` is the
// cursor that each call receives back and passes on.
std::vector<Param> Params(Iquenlin2* m) {
  std::vector<Param> params;
  LONG position = 0;
  VARIANT_BOOL more = VARIANT_FALSE;
  Bstr ns, name;
  Param p;
  VARIANT_BOOL in = VARIANT_FALSE, out = VARIANT_FALSE;
  m->GetFirstMethodParam(ns.Receive(), name.Receive(), &p.value, &in, &out, &position, &more);
  while (more == VARIANT_TRUE) {
    p.name = name.View();
    p.in = in == VARIANT_TRUE;
    p.out = out == VARIANT_TRUE;
    // `p` is moved into the list and then reset, so the next parameter's value starts empty.
    params.push_back(std::move(p));
    p = Param();
    // The flag is cleared before each call. A call that never sets it therefore ends the walk
    // rather than repeating the last parameter.
    more = VARIANT_FALSE;
    m->GetNextMethodParam(ns.Receive(), name.Receive(), &p.value, &in, &out, &position, &more);
  }
  return params;
}

struct RoundTripCase {
  int version;
  bool encoded;
  Path path;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Client writes the request, the server parses, decodes and answers it, and
// the client parses the answer back.
TEST_P(RoundTripTest, RequestAndResponse) {
  const RoundTripCase c = GetParam();
  const std::string wsdl = WriteWsdl(c.version, c.encoded);
  // Client and server share one reader, bound to the service and port in the file just written.
  ComPtr<Idorvish2> reader = testing::LoadReader(wsdl, u"MixService", u"MixPort");
  ASSERT_TRUE(reader);
  // The action is given in quotes, as a SOAPAction header value carries it. `none`, an empty Bstr,
  // fills every argument the test leaves out.
  Bstr svc(u"MixService"), port(u"MixPort"), node(u"urn:node"), action(u"\"urn:qv:mix#mix\""), none;
  VARIANT_BOOL ok = VARIANT_FALSE;

  // The client's request.
  ComPtr<ByNameAdapter> client_names, server_names;
  ComPtr<Iquenlin2> client = NewMessage(c.path, &client_names);
  ASSERT_TRUE(client);
  ASSERT_EQ(client->Initialize(svc.Get(), port.Get(), none.Get(), action.Get(), none.Get(),
                               VARIANT_FALSE, VARIANT_FALSE, reader.Get(), &ok),
            S_OK);
  ASSERT_EQ(ok, VARIANT_TRUE);
  // The version is passed as the same 11 or 12 the cases use.
  client->SetSOAPVersion(c.version);
  client->SetMethodName(Bstr(u"mix").Get());
  client->SetMethodNS(Bstr(u"urn:qv:mix").Get());
  // The input struct carries one string member and one int member. The server must decode it back
  // into a struct.
  ComPtr<ISoapStruct> in_struct = testing::NewStruct();
  ASSERT_TRUE(in_struct);
  in_struct->AddMember(Bstr(u"varString").Get(), none.Get(), Str(u"inner"), &ok);
  in_struct->AddMember(Bstr(u"varInt").Get(), none.Get(), Int(7), &ok);
  client->AddMethodParam(none.Get(), Bstr(u"inputString").Get(), Str(u"hello"), T(), VARIANT_FALSE,
                         &ok);
  client->AddMethodParam(none.Get(), Bstr(u"inputStruct").Get(), Dispatch(in_struct.Get()), T(),
                         VARIANT_FALSE, &ok);
  // `ok` still holds Serialize's answer, because Buffer uses a flag of its own. The check can
  // therefore print the text that was written.
  ASSERT_EQ(client->Serialize(&ok), S_OK);
  Variant request = Buffer(client.Get());
  const std::string request_text = BufferText(request);
  ASSERT_EQ(ok, VARIANT_TRUE) << request_text;
  // The RPC wrapper element is named after the method and qualified with the prefix m, bound to
  // the method's namespace.
  EXPECT_NE(request_text.find("<m:mix "), std::string::npos) << request_text;
  EXPECT_NE(request_text.find("xmlns:m=\"urn:qv:mix\""), std::string::npos) << request_text;

  // The server's side.
  ComPtr<Iquenlin2> server = NewMessage(c.path, &server_names);
  ASSERT_TRUE(server);
  server->Initialize(svc.Get(), port.Get(), node.Get(), action.Get(), none.Get(), VARIANT_FALSE,
                     VARIANT_FALSE, reader.Get(), &ok);
  // The server reads exactly the Variant the client produced.
  server->SetBuffer(request, &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  server->Deserialize(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE) << FaultText(server.Get()) << "\n" << request_text;
  LONG version = 0;
  // The server was never given a version, so the one it reports must come from the request it
  // read.
  server->GetSOAPVersion(&version);
  EXPECT_EQ(version, c.version);
  // The request carries no header blocks, so there is nothing the server could fail to understand.
  server->CheckMustUnderstand(&ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  server->ProcessRPC(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE) << FaultText(server.Get()) << "\n" << request_text;

  // The list holds four entries: the two inputs that arrived and the two output-only parts to be
  // filled. The return value is not among them.
  std::vector<Param> params = Params(server.Get());
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[0].name, u"inputString");
  EXPECT_TRUE(params[0].in);
  ASSERT_EQ(params[0].value.vt, VT_BSTR);
  EXPECT_EQ(BstrView(params[0].value.bstrVal), u"hello");
  EXPECT_EQ(params[1].name, u"inputStruct");
  // The struct decodes with its int member intact. This holds for the encoded Struct base and for
  // the literal extension of t:Base alike.
  Variant inner = Member(params[1].value, u"varInt");
  EXPECT_EQ(inner.vt, VT_I4);
  EXPECT_EQ(inner.lVal, 7);
  // The output-only parameters, unfilled, in parameter order; the return
  // part is no parameter.
  EXPECT_EQ(params[2].name, u"count");
  EXPECT_FALSE(params[2].in);
  EXPECT_TRUE(params[2].out);
  // Unfilled outputs already carry their declared types: VT_I4 for the int, and a null VT_DISPATCH
  // for the struct.
  EXPECT_EQ(params[2].value.vt, VT_I4);
  EXPECT_EQ(params[3].name, u"outStruct");
  EXPECT_EQ(params[3].value.vt, VT_DISPATCH);
  EXPECT_EQ(params[3].value.pdispVal, nullptr);

  // The service answers.
  server->SetRequestPhase(VARIANT_FALSE);
  server->ClearMethodParams();
  server->SetReturnValue(Str(u"hello!"));
  ComPtr<ISoapStruct> out_struct = testing::NewStruct();
  out_struct->AddMember(Bstr(u"varString").Get(), none.Get(), Str(u"out"), &ok);
  out_struct->AddMember(Bstr(u"varInt").Get(), none.Get(), Int(-3), &ok);
  // Both parameters are marked out only (in false, out true), as the response needs.
  server->AddMethodParam(none.Get(), Bstr(u"count").Get(), Int(2), VARIANT_FALSE, T(), &ok);
  server->AddMethodParam(none.Get(), Bstr(u"outStruct").Get(), Dispatch(out_struct.Get()),
                         VARIANT_FALSE, T(), &ok);
  server->Serialize(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  Variant response = Buffer(server.Get());
  const std::string response_text = BufferText(response);
  EXPECT_NE(response_text.find("<m:mixResponse "), std::string::npos) << response_text;
  // Only a SOAP 1.2 RPC response is checked for the result element that names the return accessor.
  if (c.version == 12) {
    EXPECT_NE(response_text.find("<SOAP-RPC:result xmlns:SOAP-RPC=\"" +
                                 Narrow(xml::kSoap12RpcNamespace) + "\">return</SOAP-RPC:result>"),
              std::string::npos)
        << response_text;
  }

  // A second object reads the answer.
  client->SetRequestPhase(VARIANT_FALSE);
  client->ClearMethodParams();
  client->SetBuffer(response, &ok);
  client->Deserialize(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE) << response_text;
  client->ProcessRPC(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE) << FaultText(client.Get()) << "\n" << response_text;
  Variant result;
  EXPECT_EQ(client->GetReturnValue(&result), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(BstrView(result.bstrVal), u"hello!");
  params = Params(client.Get());
  // Only the two outputs come back, in parameter order with count first. The return value is read
  // separately above.
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0].name, u"count");
  EXPECT_EQ(params[0].value.vt, VT_I4);
  EXPECT_EQ(params[0].value.lVal, 2);
  EXPECT_EQ(params[1].name, u"outStruct");
  Variant member = Member(params[1].value, u"varInt");
  EXPECT_EQ(member.vt, VT_I4);
  EXPECT_EQ(member.lVal, -3);
  // Only the ByName path has adapters. More than ten calls through each shows that the whole
  // exchange went through name lookups.
  if (c.path == Path::ByName) {
    EXPECT_GT(client_names->Calls(), 10);
    EXPECT_GT(server_names->Calls(), 10);
  }
}

// A document-style service with one operation, "ask", taking and answering
// an element of its own schema; both bindings, one port each.
std::string WriteDocWsdl() {
  // One file serves both versions. The test picks the SOAP 1.1 or SOAP 1.2 binding by choosing its
  // port.
  const std::string path = kEnvironment->Dir() + "/doc.wsdl";
  std::ofstream(path)
      << "<?xml version=\"1.0\"?>\n"
         "<definitions targetNamespace=\"urn:q\" xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
         "xmlns:tns=\"urn:q\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\" "
         "xmlns:soap12=\"http://schemas.xmlsoap.org/wsdl/soap12/\">"
         "<types><xsd:schema targetNamespace=\"urn:q\" elementFormDefault=\"qualified\">"
         "<xsd:element name=\"ask\"><xsd:complexType><xsd:sequence>"
         "<xsd:element name=\"question\" type=\"xsd:string\"/>"
         "<xsd:element name=\"count\" type=\"xsd:int\"/>"
         "</xsd:sequence></xsd:complexType></xsd:element>"
         "<xsd:element name=\"answer\" type=\"xsd:string\" maxOccurs=\"unbounded\"/>"
         "</xsd:schema></types>"
         "<message name=\"askIn\"><part name=\"body\" element=\"tns:ask\"/></message>"
         "<message name=\"askOut\"><part name=\"body\" element=\"tns:answer\"/></message>"
         "<portType name=\"DocPortType\"><operation name=\"ask\">"
         "<input message=\"tns:askIn\"/><output message=\"tns:askOut\"/></operation></portType>"
         "<binding name=\"Doc11\" type=\"tns:DocPortType\">"
         "<soap:binding style=\"document\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>"
         "<operation name=\"ask\"><soap:operation soapAction=\"urn:q#ask\"/>"
         "<input><soap:body use=\"literal\"/></input><output><soap:body use=\"literal\"/></output>"
         "</operation></binding>"
         "<binding name=\"Doc12\" type=\"tns:DocPortType\">"
         "<soap12:binding style=\"document\" transport=\"http://schemas.xmlsoap.org/soap/http\"/>"
         "<operation name=\"ask\"><soap12:operation soapAction=\"urn:q#ask\"/>"
         "<input><soap12:body use=\"literal\"/></input>"
         "<output><soap12:body use=\"literal\"/></output></operation></binding>"
         "<service name=\"DocService\">"
         "<port name=\"Doc11Port\" binding=\"tns:Doc11\">"
         "<soap:address location=\"http://localhost:8080/doc\"/></port>"
         "<port name=\"Doc12Port\" binding=\"tns:Doc12\">"
         "<soap12:address location=\"http://localhost:8080/doc12\"/></port>"
         "</service></definitions>\n";
  return path;
}

struct DocumentCase {
  int version;
  Path path;
};

class DocumentRoundTripTest : public ::testing::TestWithParam<DocumentCase> {};

// A document-style exchange: the body travels whole as literal XML (the
// service reads it and writes its answer as the response body), a
// mustUnderstand header block is taken by the receiver, and the answer is read
// back by the client's object.
TEST_P(DocumentRoundTripTest, BodyAndHeaderTravelAsLiteralXml) {
  const DocumentCase c = GetParam();
  const std::u16string port_name = c.version == 11 ? u"Doc11Port" : u"Doc12Port";
  ComPtr<Idorvish2> reader = testing::LoadReader(WriteDocWsdl(), u"DocService", port_name);
  ASSERT_TRUE(reader);
  const std::string env =
      Narrow(c.version == 11 ? xml::kSoap11EnvelopeNamespace : xml::kSoap12EnvelopeNamespace);
  // The Body element carries its own SOAP-ENV declaration. The escaped &lt; and &gt; stay escaped,
  // because the body is checked byte for byte where the server reads it.
  const std::string request_body =
      "<SOAP-ENV:Body xmlns:SOAP-ENV=\"" + env +
      "\"><q:ask xmlns:q=\"urn:q\"><q:question>Why &lt;not&gt;?</q:question>"
      "<q:count>3</q:count></q:ask></SOAP-ENV:Body>";
  // The response body holds two answer elements, which the schema allows because answer may occur
  // without bound.
  const std::string response_body =
      "<SOAP-ENV:Body xmlns:SOAP-ENV=\"" + env +
      "\"><q:answer xmlns:q=\"urn:q\">because</q:answer>"
      "<q:answer xmlns:q=\"urn:q\">3 times</q:answer></SOAP-ENV:Body>";
  const std::string header_block = "<q:trace xmlns:q=\"urn:q\">17</q:trace>";
  // Each ASCII byte becomes one UTF-16 unit, the inverse of Narrow for these texts.
  const auto wide = [](const std::string& s) { return std::u16string(s.begin(), s.end()); };
  // Inside the envelope the Body needs no declaration of its own.
  const auto inside = [&env](std::string body) {
    // The erased text is the Body's own declaration: a space, the 14 characters of xmlns:SOAP-ENV,
    // an equals sign and two quotes (18 characters) plus the namespace. A 41-character namespace,
    // for example, removes 59 characters. The body is taken by value, so the caller's string is
    // unchanged.
    return body.erase(body.find(" xmlns:SOAP-ENV"), env.size() + 18);
  };
  Bstr svc(u"DocService"), port(port_name), node(u"urn:node"), action(u"urn:q#ask"), none;
  VARIANT_BOOL ok = VARIANT_FALSE;

  ComPtr<ByNameAdapter> client_names, server_names;
  ComPtr<Iquenlin2> client = NewMessage(c.path, &client_names);
  ASSERT_TRUE(client);
  client->Initialize(svc.Get(), port.Get(), none.Get(), action.Get(), none.Get(), VARIANT_FALSE,
                     VARIANT_FALSE, reader.Get(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  client->SetSOAPVersion(c.version);
  // A document binding makes the message report that it is not RPC style.
  client->IsRPCStyle(&ok);
  EXPECT_EQ(ok, VARIANT_FALSE);
  // The header block goes in verbatim, with mustUnderstand set to true.
  client->AddHeaderElemLiteral(Bstr(u"urn:q").Get(), Bstr(u"trace").Get(),
                               Bstr(wide(header_block)).Get(), T(), none.Get(), none.Get(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  // The whole Body element, declaration included, is handed over as the body.
  client->SetBodyElemLiteral(Bstr(wide(request_body)).Get(), none.Get(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  client->Serialize(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  Variant request = Buffer(client.Get());
  const std::string request_text = BufferText(request);
  // The written request holds the XML declaration, an envelope that declares SOAP-ENV once, the
  // header block as given, and the body without its now redundant declaration.
  EXPECT_EQ(request_text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" +
                env + "\"><SOAP-ENV:Header>" + header_block + "</SOAP-ENV:Header>" +
                inside(request_body) + "</SOAP-ENV:Envelope>");

  // The receiver: the header processor takes its block, the body handler
  // reads the body and writes the answer.
  ComPtr<Iquenlin2> server = NewMessage(c.path, &server_names);
  ASSERT_TRUE(server);
  server->Initialize(svc.Get(), port.Get(), node.Get(), action.Get(), none.Get(), VARIANT_FALSE,
                     VARIANT_FALSE, reader.Get(), &ok);
  server->SetBuffer(request, &ok);
  server->Deserialize(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE) << FaultText(server.Get()) << "\n" << request_text;
  LONG version = 0;
  server->GetSOAPVersion(&version);
  EXPECT_EQ(version, c.version);
  Bstr literal;
  // Only the end of the returned block is matched, so the test does not fix how its start tag is
  // written back.
  server->GetHeaderElemLiteral(Bstr(u"urn:q").Get(), Bstr(u"trace").Get(), literal.Receive(), &ok);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_NE(Narrow(literal.View()).find(">17</q:trace>"), std::string::npos)
      << Narrow(literal.View());
  // The check runs after the block has been read, as a header processor would read it.
  server->CheckMustUnderstand(&ok);
  EXPECT_EQ(ok, VARIANT_TRUE) << FaultText(server.Get());
  server->IsRPCStyle(&ok);
  EXPECT_EQ(ok, VARIANT_FALSE);
  server->GetBodyElemLiteral(literal.Receive(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  // The server hands back the body exactly as the client gave it, with its own SOAP-ENV
  // declaration.
  EXPECT_EQ(Narrow(literal.View()), request_body);

  // In the response phase, the literal body set here replaces the request's body in what gets
  // written.
  server->SetRequestPhase(VARIANT_FALSE);
  server->SetBodyElemLiteral(Bstr(wide(response_body)).Get(), none.Get(), &ok);
  server->Serialize(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  Variant response = Buffer(server.Get());
  const std::string response_text = BufferText(response);
  // The request's envelope declarations are kept; its header is gone.
  EXPECT_EQ(response_text,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" +
                env + "\">" + inside(response_body) + "</SOAP-ENV:Envelope>");

  client->SetRequestPhase(VARIANT_FALSE);
  client->SetBuffer(response, &ok);
  client->Deserialize(&ok);
  ASSERT_EQ(ok, VARIANT_TRUE) << FaultText(client.Get()) << "\n" << response_text;
  // A plain document answer must not be taken for a fault.
  client->IsSOAPFault(&ok);
  EXPECT_EQ(ok, VARIANT_FALSE);
  client->GetBodyElemLiteral(literal.Receive(), &ok);
  ASSERT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(Narrow(literal.View()), response_body);
  if (c.path == Path::ByName) {
    EXPECT_GT(client_names->Calls(), 5);
    EXPECT_GT(server_names->Calls(), 5);
  }
}

// Each case is named from its version and path, for example "Soap12DocumentLiteralByName".
INSTANTIATE_TEST_SUITE_P(
    Bindings, DocumentRoundTripTest,
    ::testing::Values(DocumentCase{11, Path::Vtable}, DocumentCase{11, Path::Dispatch},
                      DocumentCase{11, Path::ByName}, DocumentCase{12, Path::Vtable},
                      DocumentCase{12, Path::Dispatch}, DocumentCase{12, Path::ByName}),
    [](const auto& info) {
      return std::string("Soap") + std::to_string(info.param.version) + "DocumentLiteral" +
             PathName(info.param.path);
    });

// A temporary compound file whose stream holds `content`.
ComPtr<IStorage> NewStorage(std::string_view content) {
  // A docfile with a null name is temporary, and STGM_DELETEONRELEASE removes it once the last
  // reference goes.
  ComPtr<IStorage> storage;
  EXPECT_EQ(StgCreateDocfile(nullptr, STGM_DELETEONRELEASE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                             0, storage.Receive()),
            S_OK);
  if (!storage) return nullptr;
  ComPtr<IStream> stream;
  EXPECT_EQ(storage->CreateStream(nullptr, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                  stream.Receive()),
            S_OK);
  ULONG written = 0;
  // The write's result is not checked. StorageText reads the content back wherever the tests
  // depend on it.
  if (stream) stream->Write(content.data(), ULONG(content.size()), &written);
  return storage;
}

// What the stream of the storage behind `object` holds.
std::string StorageText(IUnknown* object) {
  // "<no storage>" marks an object without a readable stream, and differs from every content the
  // tests store.
  ComPtr<IStorage> storage = com::QueryInterfacePtr<IStorage>(object);
  ComPtr<IStream> stream;
  if (!storage ||
      FAILED(storage->OpenStream(nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, stream.Receive()))) {
    return "<no storage>";
  }
  std::string out;
  char buffer[256];
  ULONG read = 0;
  // The stream is read in 256-byte pieces until a read fails or returns nothing.
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &read)) && read > 0)
    out.append(buffer, read);
  return out;
}

// COM gives one object a single IUnknown pointer, so comparing those pointers compares identity. A
// null or non-answering first object yields false.
bool SameObject(IUnknown* a, IUnknown* b) {
  ComPtr<IUnknown> x = com::QueryInterfacePtr<IUnknown>(a);
  ComPtr<IUnknown> y = com::QueryInterfacePtr<IUnknown>(b);
  return x && x.Get() == y.Get();
}

// The bytes go into a VT_ARRAY | VT_UI1 Variant, the form the attachment options and SetBuffer
// take.
Variant Bytes(const std::vector<uint8_t>& bytes) {
  return com::ByteArrayVariant(com::MakeByteArray(bytes));
}

// The bytes of a VT_ARRAY|VT_UI1; "<not bytes>" for anything else.
std::string BytesOf(const VARIANT& v) {
  // An empty array yields "", while anything that is not a byte array yields the marker. A test
  // can therefore tell "no options" from "no bytes at all".
  if (v.vt != (VT_ARRAY | VT_UI1) || !v.parray) return "<not bytes>";
  return std::string(static_cast<const char*>(v.parray->pvData), v.parray->rgsabound[0].cElements);
}

// One attachment record as the walkers and lookups report it.
struct Attachment {
  std::u16string id, type;
  // -1 marks a type-name format that the walk never filled in.
  LONG tnf = -1;
  ComPtr<IUnknown> storage;
  std::string options;
};

// Every request (or response) attachment, walked from the first.
std::vector<Attachment> Attachments(Iquenlin2* m, bool request, LONG* last_position = nullptr) {
  std::vector<Attachment> out;
  LONG position = -5;
  // The first pass calls the First method and every later pass calls Next, both picked for the
  // request or the response list. The loop ends on the first call that does not report true.
  for (bool first = true;; first = false) {
    Attachment a;
    Bstr id, type;
    IUnknown* storage = nullptr;
    Variant options;
    VARIANT_BOOL more = VARIANT_FALSE;
    auto walk = request ? (first ? &Iquenlin2::GetFirstDIMEAttachmentReq
                                 : &Iquenlin2::GetNextDIMEAttachmentReq)
                        : (first ? &Iquenlin2::GetFirstDIMEAttachmentResp
                                 : &Iquenlin2::GetNextDIMEAttachmentResp);
    EXPECT_EQ(
        (m->*walk)(id.Receive(), type.Receive(), &a.tnf, &storage, &options, &position, &more),
        S_OK);
    // A call past the end reports false, and its outputs are not recorded.
    if (more != VARIANT_TRUE) break;
    a.id = id.View();
    a.type = type.View();
    // The returned reference is taken over without adding one, so it is released once when the
    // record goes. The reference counts checked at the end of AddCountWalkAndFind depend on this.
    a.storage = ComPtr<IUnknown>::Adopt(storage);
    a.options = BytesOf(options);
    out.push_back(std::move(a));
  }
  if (last_position) *last_position = position;
  return out;
}

// Attachments added through the interface are counted, walked in order and
// found by their exact id, with their storage, type-name format and options as
// given; the storages' reference counts are balanced when the message goes.
TEST(AttachmentTest, AddCountWalkAndFind) {
  // A well-formed options field. It is expected back byte for byte from both the walk and the
  // lookup.
  const std::vector<uint8_t> option_field = {0x00, 0x07, 0x00, 0x03, 'a', 'b', 'c'};
  for (Path path : {Path::Vtable, Path::Dispatch, Path::ByName}) {
    SCOPED_TRACE(PathName(path));
    ComPtr<IStorage> one = NewStorage("first"), two = NewStorage("second");
    ASSERT_TRUE(one && two);
    // A real object that is not a storage, for the add that must be refused.
    ComPtr<ISoapStruct> not_storage = testing::NewStruct();
    ComPtr<Iquenlin2> m = NewMessage(path);
    ASSERT_TRUE(m);
    struct Add {
      bool request;
      const char16_t* id;
      const char16_t* type;
      LONG tnf;
      IUnknown* storage;
      Variant options;
      VARIANT_BOOL expected;
    } adds[] = {
        {true, u"cid:one", u"image/png", 1, one.Get(), Variant(), VARIANT_TRUE},
        {true, u"cid:two", u"urn:t:blob", 2, two.Get(), Bytes(option_field), VARIANT_TRUE},
        {false, u"cid:reply", u"", 3, one.Get(), Bytes({}), VARIANT_TRUE},
        // Not a storage.
        {true, u"cid:x", u"", 1, not_storage.Get(), Variant(), VARIANT_FALSE},
        // Options that are not whole option elements.
        {true, u"cid:y", u"", 1, two.Get(), Bytes({0x00, 0x07, 0x00, 0x09, 'x'}), VARIANT_FALSE},
    };
    for (const Add& add : adds) {
      // `ok` starts as the opposite of the expected answer. A call that never writes the flag
      // therefore fails the check.
      VARIANT_BOOL ok = add.expected == VARIANT_TRUE ? VARIANT_FALSE : VARIANT_TRUE;
      auto method =
          add.request ? &Iquenlin2::AddDIMEAttachmentReq : &Iquenlin2::AddDIMEAttachmentResp;
      EXPECT_EQ((m.Get()->*method)(Bstr(add.id).Get(), Bstr(add.type).Get(), add.tnf, add.storage,
                                   add.options, &ok),
                S_OK);
      EXPECT_EQ(ok, add.expected) << Narrow(add.id);
    }
    LONG count = -1;
    m->GetNumReqAttachments(&count);
    // The two refused adds leave two request attachments and one response attachment.
    EXPECT_EQ(count, 2);
    m->GetNumRespAttachments(&count);
    EXPECT_EQ(count, 1);

    LONG position = 0;
    std::vector<Attachment> walked = Attachments(m.Get(), true, &position);
    ASSERT_EQ(walked.size(), 2u);
    EXPECT_EQ(position, 1);  // a walk past the end leaves the position
    EXPECT_EQ(walked[0].id, u"cid:one");
    EXPECT_EQ(walked[0].type, u"image/png");
    EXPECT_EQ(walked[0].tnf, 1);
    EXPECT_TRUE(SameObject(walked[0].storage.Get(), one.Get()));
    EXPECT_EQ(walked[0].options, "");  // no options: an empty byte array
    EXPECT_EQ(walked[1].id, u"cid:two");
    EXPECT_EQ(walked[1].tnf, 2);
    EXPECT_TRUE(SameObject(walked[1].storage.Get(), two.Get()));
    EXPECT_EQ(walked[1].options, std::string(option_field.begin(), option_field.end()));
    // The storage reached through the walk still reads the content that was written into it.
    EXPECT_EQ(StorageText(walked[1].storage.Get()), "second");
    walked = Attachments(m.Get(), false);
    ASSERT_EQ(walked.size(), 1u);
    EXPECT_EQ(walked[0].id, u"cid:reply");
    EXPECT_EQ(walked[0].tnf, 3);

    struct Lookup {
      bool request;
      const char16_t* id;
      VARIANT_BOOL found;
      const char16_t* type;
    } lookups[] = {
        {true, u"cid:two", VARIANT_TRUE, u"urn:t:blob"},
        {true, u"CID:TWO", VARIANT_FALSE, u""},   // ids compare exactly
        {false, u"cid:one", VARIANT_FALSE, u""},  // the other leg's list
        {false, u"cid:reply", VARIANT_TRUE, u""},
    };
    for (const Lookup& l : lookups) {
      SCOPED_TRACE(Narrow(l.id));
      Bstr type;
      LONG tnf = -1;
      IUnknown* storage = nullptr;
      Variant options;
      VARIANT_BOOL ok = VARIANT_FALSE;
      auto method =
          l.request ? &Iquenlin2::GetDIMEAttachmentReq : &Iquenlin2::GetDIMEAttachmentResp;
      EXPECT_EQ((m.Get()->*method)(Bstr(l.id).Get(), type.Receive(), &tnf, &storage, &options, &ok),
                S_OK);
      // Any reference returned is taken over even when the lookup fails, so none is left behind.
      ComPtr<IUnknown> owned = ComPtr<IUnknown>::Adopt(storage);
      EXPECT_EQ(ok, l.found);
      if (l.found != VARIANT_TRUE) continue;
      EXPECT_EQ(type.View(), l.type);
      EXPECT_TRUE(owned);
      // Only the request record looked up carries options. The response record was added with an
      // empty array.
      if (l.request) {
        EXPECT_EQ(BytesOf(options), std::string(option_field.begin(), option_field.end()));
      }
    }

    if (path == Path::Vtable) {
      // An Options argument passed by reference receives the array where it points.
      Variant target;
      // VariantInit leaves the outer VARIANT empty before it becomes a by-reference wrapper around
      // `target`. The second call moves to cid:two, whose options are checked.
      VARIANT by_ref;
      VariantInit(&by_ref);
      by_ref.vt = VT_BYREF | VT_VARIANT;
      by_ref.pvarVal = &target;
      Bstr id, type;
      LONG tnf = 0, at = 0;
      IUnknown* storage = nullptr;
      VARIANT_BOOL ok = VARIANT_FALSE;
      m->GetFirstDIMEAttachmentReq(id.Receive(), type.Receive(), &tnf, &storage, &by_ref, &at, &ok);
      ComPtr<IUnknown> owned = ComPtr<IUnknown>::Adopt(storage);
      ASSERT_EQ(ok, VARIANT_TRUE);
      m->GetNextDIMEAttachmentReq(id.Receive(), type.Receive(), &tnf, &storage, &by_ref, &at, &ok);
      // Reassigning `owned` releases the first record's storage before the second is taken over.
      owned = ComPtr<IUnknown>::Adopt(storage);
      ASSERT_EQ(ok, VARIANT_TRUE);
      // The wrapper keeps its by-reference type: the array was written where it points, not over
      // the argument itself.
      EXPECT_EQ(by_ref.vt, VT_BYREF | VT_VARIANT);
      EXPECT_EQ(BytesOf(target), std::string(option_field.begin(), option_field.end()));
    }

    walked.clear();
    // The records and the message are released before counting. `one` went in twice, as cid:one
    // and as cid:reply, and both references must be gone.
    m.Reset();
    // Only the test's own references remain.
    EXPECT_EQ(one->AddRef(), 2u);
    one->Release();
    EXPECT_EQ(two->AddRef(), 2u);
    two->Release();
  }
}

// A storage value written into an encoded response becomes a "uuid:"
// attachment record referenced from the envelope; framed as DIME the way the
// server frames a response, the peer reads the envelope and resolves the
// reference to the attachment. Writing the message again registers a fresh
// record and leaves the first one in place.
TEST(AttachmentTest, WrittenReferencesTravelAsDime) {
  for (int version : {11, 12}) {
    SCOPED_TRACE(version);
    ComPtr<Idorvish2> reader =
        testing::LoadReader(WriteWsdl(version, true), u"MixService", u"MixPort");
    ASSERT_TRUE(reader);
    Bstr svc(u"MixService"), port(u"MixPort"), node(u"urn:node"), none;
    VARIANT_BOOL ok = VARIANT_FALSE;
    ComPtr<Iquenlin2> server = NewMessage(Path::Vtable);
    server->Initialize(svc.Get(), port.Get(), node.Get(), none.Get(), none.Get(), VARIANT_FALSE,
                       VARIANT_FALSE, reader.Get(), &ok);
    server->SetSOAPVersion(version);
    server->SetMethodName(Bstr(u"mix").Get());
    server->SetMethodNS(Bstr(u"urn:qv:mix").Get());
    // The response phase is set first, so the attachment record lands on the response list.
    server->SetRequestPhase(VARIANT_FALSE);
    ComPtr<IStorage> picture = NewStorage("picture bytes");
    Variant value;
    value.vt = VT_UNKNOWN;
    value.punkVal = picture.Get();
    // The Variant gets a reference of its own, besides the one `picture` holds.
    value.punkVal->AddRef();
    server->SetReturnValue(value);
    server->Serialize(&ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
    const std::string envelope = BufferText(Buffer(server.Get()));
    // The reference names a new "uuid:" identifier.
    const std::string attribute = version == 11 ? "<return href=\"" : "<return SOAP-ENC:ref=\"";
    const size_t at = envelope.find(attribute);
    ASSERT_NE(at, std::string::npos) << envelope;
    // 41 characters are taken: "uuid:" (5) plus a hyphenated UUID of 32 hex digits and 4 hyphens
    // (36).
    const std::string id = envelope.substr(at + attribute.size(), 41);
    // From index 5 on, only upper-case hex digits and hyphens may appear.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF-", 5), std::string::npos) << id;
    EXPECT_EQ(id.substr(0, 5), "uuid:");
    // The return element is self-closing. In SOAP 1.2 it also declares its own encoding namespace.
    EXPECT_NE(envelope.find(attribute + id +
                            (version == 11 ? "\" />"
                                           : "\" xmlns:SOAP-ENC=\"http://www.w3.org/2003/05/"
                                             "soap-encoding\" />")),
              std::string::npos)
        << envelope;
    LONG count = -1;
    server->GetNumReqAttachments(&count);
    // The request list stays empty, because the record went to the response.
    EXPECT_EQ(count, 0);
    std::vector<Attachment> records = Attachments(server.Get(), false);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(Narrow(records[0].id), id);
    EXPECT_EQ(records[0].type, u"");
    // The record takes the fresh identifier, an empty type, format 3 and the very storage object
    // given as the return value.
    EXPECT_EQ(records[0].tnf, 3);
    EXPECT_TRUE(SameObject(records[0].storage.Get(), picture.Get()));
    EXPECT_EQ(records[0].options, "");

    // Framed as the server frames a response: the envelope, then each record.
    dime::DimeMessage out;
    std::string wire;
    try {
      ASSERT_TRUE(out.InitSerializer(4096));
      // The envelope is the first payload, typed by the version's envelope namespace with format
      // 2.
      ASSERT_TRUE(out.AddPayloadFromBytes(envelope.data(), envelope.size(), "",
                                          version == 11 ? Narrow(xml::kSoap11EnvelopeNamespace)
                                                        : Narrow(xml::kSoap12EnvelopeNamespace),
                                          2));
      // The records follow the envelope in the order the response walk reports them.
      for (const Attachment& a : records) {
        ComPtr<IStorage> storage = com::QueryInterfacePtr<IStorage>(a.storage.Get());
        ASSERT_TRUE(out.AddPayload(storage.Get(), Narrow(a.id), Narrow(a.type), uint32_t(a.tnf)));
      }
      wire = dime::testing::DimeWire(out, 4096);
    } catch (dime::DIMEParserException* e) {
      delete e;
      FAIL() << "DIME writer failed";
    }
    // The bytes written must agree with the length the message computes for itself.
    EXPECT_EQ(wire.size(), out.ComputeMessageLength());

    // The peer: the records back from the wire, the first as the envelope.
    dime::DimeMessage in;
    try {
      // The reader is sized to the whole wire and told where the input ends after a single
      // Deserialize call.
      in.InitDeserializer(wire.size());
      in.Deserialize(reinterpret_cast<const uint8_t*>(wire.data()), wire.size());
      in.EndOfInput();
    } catch (dime::DIMEParserException* e) {
      delete e;
      FAIL() << "DIME reader failed";
    }
    // Two payloads come back, the envelope first, and the attachment keeps its identifier and
    // format.
    ASSERT_EQ(in.PayloadCount(), 2u);
    EXPECT_EQ(in.Payload(1)->Id(), id);
    EXPECT_EQ(in.Payload(1)->TypeNameFormat(), 3u);
    EXPECT_EQ(StorageText(in.Payload(0)->Storage()), envelope);
    ComPtr<Iquenlin2> client = NewMessage(Path::Dispatch);
    client->Initialize(svc.Get(), port.Get(), none.Get(), none.Get(), none.Get(), VARIANT_FALSE,
                       VARIANT_FALSE, reader.Get(), &ok);
    client->SetMethodName(Bstr(u"mix").Get());
    client->SetMethodNS(Bstr(u"urn:qv:mix").Get());
    client->SetRequestPhase(VARIANT_FALSE);
    const dime::DimePayload& attachment = *in.Payload(1);
    // The peer registers the received record on its response list before reading the envelope, so
    // the reference can be resolved when ProcessRPC decodes the return value.
    client->AddDIMEAttachmentResp(
        Bstr(text::Widen(attachment.Id())).Get(), Bstr(text::Widen(attachment.Type())).Get(),
        LONG(attachment.TypeNameFormat()), attachment.Storage(), Variant(), &ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
    std::string first_record = StorageText(in.Payload(0)->Storage());
    // The envelope's text, read from the first record's storage, becomes the buffer in byte-array
    // form.
    client->SetBuffer(Bytes({first_record.begin(), first_record.end()}), &ok);
    client->Deserialize(&ok);
    ASSERT_EQ(ok, VARIANT_TRUE) << FaultText(client.Get());
    client->ProcessRPC(&ok);
    ASSERT_EQ(ok, VARIANT_TRUE) << FaultText(client.Get());
    Variant result;
    client->GetReturnValue(&result);
    ASSERT_EQ(result.vt, VT_UNKNOWN);
    // The decoded return value is the attachment's storage itself, and it reads the original
    // content.
    EXPECT_EQ(StorageText(result.punkVal), "picture bytes");

    // Written again: a second record under a new identifier; the first stays.
    server->Serialize(&ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
    const std::string again = BufferText(Buffer(server.Get()));
    records = Attachments(server.Get(), false);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(Narrow(records[0].id), id);
    EXPECT_NE(records[1].id, records[0].id);
    EXPECT_NE(again.find(Narrow(records[1].id)), std::string::npos) << again;
    // The new envelope refers only to the new identifier. The first one remains listed but is no
    // longer referenced.
    EXPECT_EQ(again.find(id), std::string::npos) << again;
  }
}

// The envelope's bytes given and read back by the helpers, which take the
// in-process door of a message that has it and the byte array of one that
// has not (a dispatch proxy): both ways keep every byte and agree with
// SetBuffer and GetBuffer.
TEST(EnvelopeBytesTest, HelpersKeepTheBytesWithAndWithoutTheDoor) {
  // The texts are empty, short, and four bytes with an embedded NUL and a 0xFF byte. The length
  // argument keeps the NUL, which a C-string constructor would cut off.
  const std::string texts[] = {"", "<a/>", std::string("a\0b\xff", 4)};
  for (Path path : {Path::Vtable, Path::Dispatch}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(PathName(path) + " " + std::to_string(text.size()) + " bytes");
      ComPtr<Iquenlin2> m = NewMessage(path);
      ASSERT_TRUE(m);
      // Only the object reached directly answers for the envelope-bytes interface. The dispatch
      // proxy does not, so the helpers fall back to byte arrays for it.
      EXPECT_EQ(static_cast<bool>(com::QueryInterfacePtr<IquenlinEnvelopeBytes>(m.Get())),
                path == Path::Vtable);
      ASSERT_EQ(SetMessageBuffer(m.Get(), text), BufferSet::Taken);
      EXPECT_EQ(BufferText(Buffer(m.Get())), text);
      // Prefilling with "stale" makes a helper that left the string untouched fail, even when the
      // expected text is empty.
      std::string read = "stale";
      ASSERT_TRUE(GetMessageBuffer(m.Get(), &read));
      EXPECT_EQ(read, text);
      VARIANT_BOOL ok = VARIANT_FALSE;
      // Bytes set through SetBuffer must read back through the helper the same way.
      m->SetBuffer(Bytes({text.begin(), text.end()}), &ok);
      ASSERT_EQ(ok, VARIANT_TRUE);
      read = "stale";
      ASSERT_TRUE(GetMessageBuffer(m.Get(), &read));
      EXPECT_EQ(read, text);
      // Taken: handed over by a message of this process, which then holds
      // none, and copied from one of another's.
      com::LargeArray<char> taken;
      ASSERT_TRUE(TakeMessageBuffer(m.Get(), &taken));
      EXPECT_EQ(std::string_view(taken), text);
      read = "stale";
      (void)GetMessageBuffer(m.Get(), &read);
      // After the take, the vtable message holds nothing. The proxy's message still has its bytes,
      // because they were only copied out.
      EXPECT_EQ(read, path == Path::Vtable ? "" : text);
      // Given: taken over by a message of this process, copied by another's.
      ASSERT_EQ(GiveMessageBuffer(m.Get(), &taken), BufferSet::Taken);
      EXPECT_EQ(std::string_view(taken), path == Path::Vtable ? "" : text);
      ASSERT_TRUE(GetMessageBuffer(m.Get(), &read));
      EXPECT_EQ(read, text);
    }
  }
}

// A block that readers share is never handed over: they would read it freed.
TEST(EnvelopeBytesTest, ASharedEnvelopeIsNotTaken) {
  message::MessageBuffer buffer;
  // The block comes from malloc and is handed over to the buffer. The block taken back below is
  // released with free by the caller.
  char* bytes = static_cast<char*>(malloc(4));
  memcpy(bytes, "<a/>", 4);
  buffer.SetEnvelopeBytes(bytes, 4);
  const std::shared_ptr<const char> reader = buffer.ShareEnvelopeBytes();
  // The length is preset to 7, so the test sees the refused take write 0.
  uint32_t length = 7;
  EXPECT_EQ(buffer.TakeEnvelopeBytes(&length), nullptr);
  EXPECT_EQ(length, 0u);
  // After the refused take, the buffer and the sharing reader both still see the four bytes.
  EXPECT_EQ(std::string_view(buffer.EnvelopeBytes(), buffer.EnvelopeLength()), "<a/>");
  EXPECT_EQ(std::string_view(reader.get(), 4), "<a/>");

  message::MessageBuffer other;
  char* own = static_cast<char*>(malloc(2));
  other.SetEnvelopeBytes(own, 2);
  // An unshared block comes back as the same pointer, the buffer is left empty, and the caller
  // owns the block.
  EXPECT_EQ(other.TakeEnvelopeBytes(&length), own);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(other.EnvelopeBytes(), nullptr);
  free(own);
}

TEST(QuenlinRegistrationTest, ProgIdsNameTheClass) {
  // Both the version-suffixed and the plain prog id must resolve to the class's CLSID.
  for (const char16_t* prog_id : {u"braskel.quenlin2.1", u"braskel.quenlin2"}) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(prog_id, &clsid), S_OK);
    EXPECT_TRUE(clsid == CLSID_quenlin2);
  }
}

// What a message sends with itself to another process: the answers to what
// processors ask on every call, in the shape their description gives, and
// only methods that change none of the answers keep them (a setter listed
// would leave a stale answer over there): readers, and the adds to the
// fault's header blocks.
TEST(QuenlinSnapshotTest, ThePlanAnswersTheStateAndKeepsOnlyReaders) {
  ComPtr<QuenlinImpl> message = com::MakeComObject<QuenlinImpl>();
  // The object is built directly, and FinalConstruct runs before any other call.
  ASSERT_EQ(message->FinalConstruct(), S_OK);
  // Version 12 is set, so the version answer in the plan can be checked for it.
  ASSERT_EQ(message->SetSOAPVersion(12), S_OK);
  com::remote::CallSnapshotPlan plan;
  ASSERT_EQ(message->GetCallSnapshotPlan(&plan), S_OK);
  const com::InterfaceDesc& desc = Iquenlin2::Description();
  std::vector<std::u16string> asked;
  for (const com::remote::CallAnswer& a : plan.answers) {
    const com::MethodDesc* method = desc.FindMethod(a.dispid);
    ASSERT_NE(method, nullptr);
    asked.emplace_back(method->name);
    ASSERT_EQ(method->param_count, 1u) << text::Narrow(method->name);
    const com::ParamDesc& only = method->params[0];
    // Each answered method has a single parameter. A retval goes in `result` and anything else in
    // `outs`, each with the vt its description declares.
    if (only.dir == com::ParamDir::Retval) {
      EXPECT_TRUE(a.outs.empty());
      EXPECT_EQ(a.result.vt, only.vt);
    } else {
      ASSERT_EQ(a.outs.size(), 1u);
      EXPECT_EQ(a.outs[0].vt, only.vt);
    }
  }
  // The four state answers come in this exact order, which lets GetSOAPVersion be checked at index
  // 3.
  EXPECT_EQ(asked, (std::vector<std::u16string>{u"IsSOAPFault", u"IsRequestPhase",
                                                u"GetServiceName", u"GetSOAPVersion"}));
  EXPECT_EQ(plan.answers[3].outs[0].lVal, 12);
  // Only the first keep_count entries of `keeps` are read.
  for (size_t i = 0; i < plan.keep_count; ++i) {
    const com::MethodDesc* method = desc.FindMethod(plan.keeps[i]);
    ASSERT_NE(method, nullptr) << plan.keeps[i];
    const std::u16string_view name(method->name);
    EXPECT_TRUE(name.starts_with(u"Get") || name.starts_with(u"Is") ||
                name.starts_with(u"AddFaultHeaderElem"))
        << text::Narrow(name);
  }
}

// The answers given for taking a header block by name: the first block a take
// finds, once, its take still to be made here; a SOAP 1.2 none-role block
// (which a take leaves) is asked of the message; any other name finds
// nothing. Adding blocks and setting the fault answer true and are made here.
TEST(QuenlinSnapshotTest, TakesAreAnsweredOnceAndWritesAnswerTrue) {
  ComPtr<QuenlinImpl> message = com::MakeComObject<QuenlinImpl>();
  ASSERT_EQ(message->FinalConstruct(), S_OK);
  ASSERT_EQ(message->SetSOAPVersion(12), S_OK);
  Bstr ns(u"urn:t"), none_role(xml::kSoap12NoneRole), other(u"urn:elsewhere"), empty;
  VARIANT_BOOL ok = VARIANT_FALSE;
  // Two blocks share the name A, with values 1 and 2. Far is addressed to another role, and N to
  // the SOAP 1.2 none role.
  const struct {
    const char16_t* name;
    LONG value;
    BSTR role;
  } blocks[] = {{u"A", 1, empty.Get()},
                {u"A", 2, empty.Get()},
                {u"Far", 3, other.Get()},
                {u"N", 4, none_role.Get()}};
  for (const auto& b : blocks) {
    ASSERT_EQ(message->AddHeaderElem12(ns.Get(), Bstr(b.name).Get(), Variant::FromI4(b.value),
                                       VARIANT_FALSE, b.role, VARIANT_FALSE, &ok),
              S_OK);
  }
  ASSERT_EQ(message->AddHeaderElemLiteral(ns.Get(), Bstr(u"L").Get(),
                                          Bstr(u"<t:L xmlns:t=\"urn:t\"/>").Get(), VARIANT_FALSE,
                                          empty.Get(), empty.Get(), &ok),
            S_OK);
  com::remote::CallSnapshotPlan plan;
  ASSERT_EQ(message->GetCallSnapshotPlan(&plan), S_OK);
  // Each answer is rendered as: method name, matched strings, then "ask", or the replay and once
  // flags followed by the outputs and true or false. For example, the first block named A renders
  // as "GetHeaderElem urn:t A replay once 1 true".
  auto described = [](const com::remote::CallAnswer& a) {
    std::string d = text::Narrow(Iquenlin2::Description().FindMethod(a.dispid)->name);
    for (const Variant& m : a.match) d.append(" ").append(text::Narrow(BstrView(m.bstrVal)));
    if (a.ask) return d + " ask";
    d += a.replay ? " replay" : "";
    d += a.once ? " once" : "";
    for (const Variant& o : a.outs) {
      if (o.vt == VT_I4) d += " " + std::to_string(o.lVal);
      if (o.vt == VT_BSTR) d += " '" + text::Narrow(BstrView(o.bstrVal)) + "'";
    }
    return d + (a.result.vt == VT_BOOL && a.result.boolVal ? " true" : " false");
  };
  std::vector<std::string> got;
  // The first four answers are the state answers checked by the test above, so they are skipped
  // here.
  ASSERT_GE(plan.answers.size(), 4u);  // the state's first
  for (size_t i = 4; i < plan.answers.size(); ++i) got.push_back(described(plan.answers[i]));
  ASSERT_NE(plan.fixed, nullptr);
  // The fixed answers, which do not depend on the message's blocks, follow the ones built from its
  // state.
  for (const com::remote::CallAnswer& a : *plan.fixed) got.push_back(described(a));
  // Only the first A is answered, with its value 1. Far is not answered and N is asked of the
  // message. Any other name gets false, and every add or fault setter replays and answers true.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "GetHeaderElem urn:t A replay once 1 true",
                     "GetHeaderElem urn:t N ask",
                     "GetHeaderElemLiteral urn:t L replay once '<t:L xmlns:t=\"urn:t\"/>' true",
                     "GetHeaderElem false",
                     "GetHeaderElemLiteral '' false",
                     "AddHeaderElem replay true",
                     "AddFaultHeaderElem replay true",
                     "AddHeaderElemLiteral replay true",
                     "AddFaultHeaderElemLiteral replay true",
                     "AddHeaderElem12 replay true",
                     "AddHeaderElemLiteral12 replay true",
                     "AddFaultHeaderElem12 replay true",
                     "AddFaultHeaderElemLiteral12 replay true",
                     "SetSOAPFault replay true",
                     "SetSOAP12Fault replay true",
                 }));
}

// The request-side checks of ProcessRPC against the real reader, in both
// versions: the method's namespace, the SOAPAction, the parameters.
TEST(ProcessRpcTest, RequestChecks) {
  struct Case {
    const char* name;
    int version;
    const char* method_ns;
    const char16_t* action;
    const char* param;
    const char16_t* code;  // empty: accepted
    const char16_t* subcode;
    const char16_t* text;
    const char* attributes = "";  // of the parameter
  } cases[] = {
      {"ok 1.1", 11, "urn:qv:mix", u"\"urn:qv:mix#mix\"", "inputString", u"", u"", u""},
      {"unknown ns 1.1", 11, "urn:wrong", u"\"urn:qv:mix#mix\"", "inputString", u"Client", u"",
       u"Unrecognized Remote Procedure: '{urn:wrong}mix'."},
      {"unknown ns 1.2", 12, "urn:wrong", u"", "inputString", u"Sender", u"ProcedureNotPresent",
       u"Unrecognized Remote Procedure: '{urn:wrong}mix'."},
      {"other action 1.1", 11, "urn:qv:mix", u"\"urn:other\"", "inputString", u"Client", u"",
       u"Unrecognized SOAPAction HTTP header: \"urn:other\"."},
      // A header may carry what XML cannot: the fault must stay readable.
      {"control characters in action 1.1", 11, "urn:qv:mix", u"\"urn:\x02\x1F\uFFFE\xD83D\"",
       "inputString", u"Client", u"",
       u"Unrecognized SOAPAction HTTP header: \"urn:\uFFFD\uFFFD\uFFFD\uFFFD\"."},
      // SOAP 1.2 checks the action only where the description requires it.
      {"any action 1.2", 12, "urn:qv:mix", u"\"urn:other\"", "inputString", u"", u"", u""},
      {"bad parameter 1.1", 11, "urn:qv:mix", u"\"urn:qv:mix#mix\"", "zzz", u"Client", u"",
       u"Bad parameter: 'zzz'."},
      {"bad parameter 1.2", 12, "urn:qv:mix", u"", "zzz", u"Sender", u"BadArguments",
       u"Bad parameter: 'zzz'."},
      {"dangling reference 1.1", 11, "urn:qv:mix", u"\"urn:qv:mix#mix\"", "inputString", u"Client",
       u"", u"Parameter: 'inputString' has invalid reference.", " href=\"#gone\""},
      {"dangling reference 1.2", 12, "urn:qv:mix", u"", "inputString", u"Sender", u"MissingID",
       u"Parameter: 'inputString' has invalid reference.",
       " xmlns:c=\"http://www.w3.org/2003/05/soap-encoding\" c:ref=\"gone\""},
  };
  // Each case writes and loads its own encoded WSDL for its version.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<Idorvish2> reader =
        testing::LoadReader(WriteWsdl(c.version, true), u"MixService", u"MixPort");
    ASSERT_TRUE(reader);
    const std::string env = c.version == 11 ? "http://schemas.xmlsoap.org/soap/envelope/"
                                            : "http://www.w3.org/2003/05/soap-envelope";
    // The attributes go straight after the parameter's name. For example, the 1.1 dangling case
    // writes <inputString href="#gone">x</inputString>.
    const std::string request = "<e:Envelope xmlns:e=\"" + env + "\"><e:Body><m:mix xmlns:m=\"" +
                                c.method_ns + "\"><" + c.param + c.attributes + ">x</" + c.param +
                                "></m:mix></e:Body></e:Envelope>";
    ComPtr<Iquenlin2> m = NewMessage(Path::Vtable);
    Bstr none;
    VARIANT_BOOL ok = VARIANT_FALSE;
    m->Initialize(Bstr(u"MixService").Get(), Bstr(u"MixPort").Get(), none.Get(),
                  Bstr(c.action).Get(), none.Get(), VARIANT_FALSE, VARIANT_FALSE, reader.Get(),
                  &ok);
    Variant buffer = com::ByteArrayVariant(com::MakeByteArray(request.data(), request.size()));
    m->SetBuffer(buffer, &ok);
    m->Deserialize(&ok);
    // Every request reads without error. The faults under test come only from ProcessRPC.
    ASSERT_EQ(ok, VARIANT_TRUE) << FaultText(m.Get());
    m->ProcessRPC(&ok);
    // An empty code means the request must be accepted.
    if (!*c.code) {
      EXPECT_EQ(ok, VARIANT_TRUE) << FaultText(m.Get());
      continue;
    }
    EXPECT_EQ(ok, VARIANT_FALSE);
    Bstr code;
    m->GetSOAPFaultCode(code.Receive());
    EXPECT_EQ(code.View(), c.code);
    // Both sides pass through Narrow, so the replacement characters compare alike after the same
    // truncation.
    EXPECT_EQ(FaultText(m.Get()), Narrow(c.text));
    // The subcode is checked in the written fault after switching to the response phase.
    if (*c.subcode) {
      // The subcode travels in the written fault.
      m->SetRequestPhase(VARIANT_FALSE);
      m->Serialize(&ok);
      EXPECT_NE(BufferText(Buffer(m.Get())).find(Narrow(c.subcode)), std::string::npos);
    }
  }
}

// A call that arrived as an HTTP GET: the operation from the path, the rest
// of the path and the query as two parameters when the operation takes them,
// then the outputs to fill.
TEST(ProcessRpcTest, GetRequests) {
  // The GET cases use the literal SOAP 1.2 description.
  ComPtr<Idorvish2> reader = testing::LoadReader(WriteWsdl(12, false), u"MixService", u"MixPort");
  ASSERT_TRUE(reader);
  struct Case {
    const char16_t* path;
    const char16_t* params;  // names and values, in order
  } cases[] = {
      {u"/where/a/b", u"bstrExtraPath=/a/b;bstrQueryString=q=1;"},
      {u"/where", u"bstrExtraPath=;bstrQueryString=q=1;"},
      // Decoded from the request line: what XML cannot carry is replaced.
      {u"/where/a\x02" u"b\xD800", u"bstrExtraPath=/a\uFFFDb\uFFFD;bstrQueryString=q=1;"},
      // Outputs alone: an object would refuse names its operation never declared.
      {u"/mix/a/b", u"count;outStruct;"},
      {u"/", u""},
      {u"/unknown/x", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    ComPtr<Iquenlin2> m = NewMessage(Path::Vtable);
    Bstr none;
    VARIANT_BOOL ok = VARIANT_FALSE;
    m->Initialize(Bstr(u"MixService").Get(), Bstr(u"MixPort").Get(), none.Get(), none.Get(),
                  none.Get(), VARIANT_FALSE, VARIANT_FALSE, reader.Get(), &ok);
    // The path and the query "q=1" are passed as given. The operation's name is taken from the
    // path's first segment.
    m->ProcessRPCGet(none.Get(), Bstr(c.path).Get(), Bstr(u"q=1").Get(), &ok);
    EXPECT_EQ(ok, VARIANT_TRUE) << FaultText(m.Get());
    // Each parameter adds "name=value;" when its value is a string and "name;" otherwise. For
    // example, "/where" yields "bstrExtraPath=;bstrQueryString=q=1;".
    std::u16string seen;
    for (const Param& p : Params(m.Get())) {
      seen += p.name;
      if (p.value.vt == VT_BSTR) seen += u"=" + std::u16string(BstrView(p.value.bstrVal));
      seen += u";";
    }
    EXPECT_EQ(seen, c.params);
  }
  ComPtr<Iquenlin2> m = NewMessage(Path::Vtable);
  Bstr none, address;
  VARIANT_BOOL ok = VARIANT_FALSE;
  m->Initialize(none.Get(), none.Get(), none.Get(), none.Get(), none.Get(), VARIANT_FALSE,
                VARIANT_FALSE, reader.Get(), &ok);
  // With empty service and port names, the address reported is that of the port the reader was
  // loaded with.
  m->GetPortAddress(address.Receive());
  EXPECT_EQ(address.View(), u"http://localhost:8080/mix");
}

// Every version and use, on every path.
std::vector<RoundTripCase> RpcCases() {
  // Two versions, two uses and three paths give 12 cases.
  std::vector<RoundTripCase> cases;
  for (int version : {11, 12}) {
    for (bool encoded : {true, false}) {
      for (Path path : {Path::Vtable, Path::Dispatch, Path::ByName}) {
        cases.push_back({version, encoded, path});
      }
    }
  }
  return cases;
}

// Case names join version, use and path, for example "Soap12LiteralDispatch".
INSTANTIATE_TEST_SUITE_P(Bindings, RoundTripTest, ::testing::ValuesIn(RpcCases()),
                         [](const auto& info) {
                           return std::string("Soap") + std::to_string(info.param.version) +
                                  (info.param.encoded ? "Encoded" : "Literal") +
                                  PathName(info.param.path);
                         });

}  // namespace
}  // namespace message

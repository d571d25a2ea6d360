// The four component libraries as the server meets them: registered with
// regcomp into a private registry, created by ProgID; and every WSDL document
// of the services read by the WSDL reader.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>

#include "interfaces/dorvish.h"
#include "interfaces/likkelon.h"
#include "interfaces/nimbrel.h"
#include "interfaces/orsquel.h"
#include "interfaces/pellasco.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/registry/registry.h"
#include "platform/registry/testing/temp_registry.h"
#include "platform/text/text.h"

namespace testsvc {
namespace {

// Runs regcomp with -s and the given arguments, discarding its stderr. Returns the exit status,
// with 0 meaning success, or -1 when the tool did not exit normally.
int RunRegcomp(const std::string& args) {
  const std::string command = std::string(QV_REGCOMP) + " -s " + args + " 2>/dev/null";
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Without a name, the key's unnamed value is read. "<missing>" stands in for an absent key or
// value, so expectations stay plain string comparisons.
std::string Read(const std::string& path, const char* name = nullptr) {
  std::string value;
  return registry::ReadString(HKEY_CLASSES_ROOT, path, name, &value) ? value : "<missing>";
}

struct Component {
  const char* library;
  const char* deliverable;
  const CLSID* clsid;
  const IID* iid;
  const GUID* app_id;
  const GUID* lib_id;
  const char* description;
  const char* prog_id;
  const char* independent_prog_id;
};

// Every versioned ProgID ends in ".1" and is listed as the CurVer of its independent ProgID.
const Component kComponents[] = {
    {QV_LIKKELON_COMPONENT, "likkelon", &CLSID_likkelonObj, &IID_IlikkelonObj, &APPID_likkelon,
     &LIBID_likkelonLib, "likkelonObj Class", "tessaval.dimedoc.1", "tessaval.dimedoc"},
    {QV_ORSQUEL_COMPONENT, "orsquel", &CLSID_orsquel, &IID_Iorsquel, &APPID_orsquel,
     &LIBID_orsquelLib, "orsquel Class", "orsquin.doc.1", "orsquin.doc"},
    {QV_PELLASCO_COMPONENT, "pellasco", &CLSID_pellasco2, &IID_Ipellasco2, &APPID_pellasco,
     &LIBID_pellascoLib, "pellasco2 Class", "Pellasco2.interop.1", "Pellasco2.interop"},
    {QV_NIMBREL_COMPONENT, "nimbrel", &CLSID_nimbrel, &IID_Inimbrel, &APPID_nimbrel,
     &LIBID_nimbrelLib, "nimbrel Class", "nimbor.doc.1", "nimbor.doc"},
};

// Initialises an apartment-threaded COM for each test and balances it in TearDown; the registry
// fixture supplies the private registry.
class ComponentTest : public registry::testing::RegistryTest {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
};

// Each component goes through the whole cycle in turn: register, check every key, resolve both
// ProgIDs, create, unregister and check removal. A failing ASSERT stops the components after it.
TEST_F(ComponentTest, RegistrationIsWrittenResolvedAndRemoved) {
  for (const Component& c : kComponents) {
    SCOPED_TRACE(c.deliverable);
    ASSERT_EQ(RunRegcomp(c.library), 0);
    const std::string clsid = "CLSID\\" + com::GuidToRegistryString(*c.clsid);
    const std::string app_id = com::GuidToRegistryString(*c.app_id);
    const std::string lib_id = com::GuidToRegistryString(*c.lib_id);
    EXPECT_EQ(Read(clsid), c.description);
    EXPECT_EQ(Read(clsid, "AppID"), app_id);
    EXPECT_EQ(Read(clsid + "\\ProgID"), c.prog_id);
    EXPECT_EQ(Read(clsid + "\\VersionIndependentProgID"), c.independent_prog_id);
    EXPECT_EQ(Read(clsid + "\\InprocServer32", "ThreadingModel"), "Apartment");
    EXPECT_EQ(Read(clsid + "\\TypeLib"), lib_id);
    // Only the Programmable key's existence is checked; it carries no value.
    HKEY programmable = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, (clsid + "\\Programmable").c_str(), 0, KEY_READ,
                            &programmable),
              ERROR_SUCCESS);
    RegCloseKey(programmable);
    EXPECT_EQ(Read(c.prog_id), c.description);
    EXPECT_EQ(Read(std::string(c.prog_id) + "\\CLSID"), com::GuidToRegistryString(*c.clsid));
    EXPECT_EQ(Read(c.independent_prog_id), c.description);
    EXPECT_EQ(Read(std::string(c.independent_prog_id) + "\\CurVer"), c.prog_id);
    EXPECT_EQ(Read("AppID\\" + app_id), c.deliverable);
    EXPECT_EQ(Read("AppID\\" + std::string(c.deliverable) + ".DLL", "AppID"), app_id);
    EXPECT_EQ(Read("TypeLib\\" + lib_id + "\\1.0"),
              std::string(c.deliverable) + " 1.0 Type Library");

    // Both ProgIDs must resolve to the same CLSID.
    for (const char* prog_id : {c.prog_id, c.independent_prog_id}) {
      CLSID found = GUID_NULL;
      EXPECT_EQ(CLSIDFromProgID(text::Widen(prog_id).c_str(), &found), S_OK) << prog_id;
      EXPECT_EQ(found, *c.clsid) << prog_id;
    }
    // Created as the server creates it; no outer object is taken.
    ComPtr<IDispatch> object;
    EXPECT_EQ(
        CoCreateInstance(*c.clsid, nullptr, CLSCTX_SERVER, IID_IDispatch, object.ReceiveVoid()),
        S_OK);
    ComPtr<IUnknown> own;
    // Passing an outer object must be refused with CLASS_E_NOAGGREGATION.
    EXPECT_EQ(
        CoCreateInstance(*c.clsid, object.Get(), CLSCTX_SERVER, IID_IUnknown, own.ReceiveVoid()),
        CLASS_E_NOAGGREGATION);
    ComPtr<IUnknown> typed;
    EXPECT_EQ(object->QueryInterface(*c.iid, typed.ReceiveVoid()), S_OK);
    ITypeInfo* info = nullptr;
    // The objects offer no type information.
    EXPECT_EQ(object->GetTypeInfo(0, 0, &info), E_NOTIMPL);
    // References are released before unregistering.
    object.Reset();
    typed.Reset();

    // "-u" unregisters the library. Afterwards the keys are gone and the independent ProgID no
    // longer resolves.
    EXPECT_EQ(RunRegcomp(std::string("-u ") + c.library), 0);
    EXPECT_EQ(Read(clsid), "<missing>");
    EXPECT_EQ(Read(c.prog_id), "<missing>");
    EXPECT_EQ(Read(c.independent_prog_id), "<missing>");
    CLSID gone = GUID_NULL;
    EXPECT_NE(CLSIDFromProgID(text::Widen(c.independent_prog_id).c_str(), &gone), S_OK);
  }
}

// The WSDL reader component is registered once. Each document is then read by service and port
// name, and must report document style and the expected address URI. The routing document is
// checked for two of its ports.
TEST_F(ComponentTest, EveryWsdlDocumentSelectsItsServiceAndPort) {
  ASSERT_EQ(RunRegcomp(QV_DORVISH_COMPONENT), 0);
  struct Case {
    std::string file;
    const char16_t* service;
    const char16_t* port;
    const char16_t* uri;  // of the port's address
  } cases[] = {
      {QV_INTEROPDOC_WSDL, u"interopDocSvc", u"interopDocPort", u"/interopdoc"},
      {QV_SOAP12_TEST_WSDL, u"QuorvelOrsquin", u"Soap12TestDocPort", u"/soap12/test-doc"},
      {QV_ROUTING_WSDL, u"interopRoutingSvc", u"interopRoutingSoapPort",
       u"/interop/wsrouter/intermediary"},
      {QV_ROUTING_WSDL, u"interopRoutingSvc", u"interopRoutingSoap12Port",
       u"/soap12/test-intermediary"},
      {QV_TEST_SERVICES_TESTDATA "/interopdoc12.wsdl", u"interopDocSvc", u"interopDocPort12",
       u"/interopdoc12"},
      {QV_TEST_SERVICES_TESTDATA "/likkelon.wsdl", u"DimeDocService", u"DimeDocPort", u"/dimedoc"},
      {QV_TEST_SERVICES_TESTDATA "/likkelon.wsdl", u"DimeDocService", u"DimeDocPort12",
       u"/dimedoc12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + text::Narrow(c.port));
    ComPtr<Idorvish2> reader;
    // A fresh reader for each case, so no state from an earlier ReadServiceDesc carries over.
    ASSERT_EQ(CoCreateInstance(CLSID_dorvish2, nullptr, CLSCTX_SERVER, IID_Idorvish2,
                               reader.ReceiveVoid()),
              S_OK);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(reader->ReadServiceDesc(Bstr(c.service).Get(), Bstr(c.port).Get(),
                                      Bstr(text::Widen("file://" + c.file)).Get(), &ok),
              S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
    Bstr style, host, uri;
    INT port = 0;
    EXPECT_EQ(reader->GetSOAPBindingStyle(style.Receive(), &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    EXPECT_EQ(style.View(), u"document");
    EXPECT_EQ(reader->GetSOAPAddress(host.Receive(), uri.Receive(), &port, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    // Only the URI part of the address is compared; host and port are not checked.
    EXPECT_EQ(uri.View(), c.uri);
  }
}

}  // namespace
}  // namespace testsvc

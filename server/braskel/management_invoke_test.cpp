// The management class as the server's RPC invoker reaches it: created by
// ProgID from the class object this process registered, called by name with
// the decoded parameters, its results written back into the message.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "interfaces/braskelmgr.h"
#include "platform/com/activation.h"
#include "platform/com/module.h"
#include "platform/com/remote/remote.h"
#include "platform/registry/registry.h"
#include "platform/text/text.h"
#include "server/braskel/management.h"
#include "server/soap/rpc_invoker.h"
#include "server/braskel/soap_server.h"
#include "server/soap/testing/scripted_message.h"
#include "server/http/testing/test_files.h"

namespace server {
namespace {

namespace fs = std::filesystem;
using server_testing::ScriptedMessage;
using server_testing::SummaryMessage;
using server_testing::FakeParam;

// CreateForRunningServer takes no context, so the object it creates is bound to whatever server
// this holds. SetUp sets it after InitServer succeeds, and TearDown clears it only after the class
// object is revoked.
SoapServer* g_server = nullptr;  // what the registered class object serves

// Aggregation is refused with CLASS_E_NOAGGREGATION. Any other request goes to
// CreateManagementObject, which with a null g_server still creates an object, but every method of
// that object gives false.
HRESULT CreateForRunningServer(IUnknown* outer, REFIID iid, void** object) {
  if (outer) return CLASS_E_NOAGGREGATION;
  return CreateManagementObject(g_server, iid, object);
}

class ManagementInvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // Only the ProgID is registered: the class object comes from this process.
    HKEY key = nullptr;
    // The ProgID key gets a CLSID subkey whose default value is CLSID_braskelmgr2. Lookup by
    // ProgID therefore resolves to the class object registered further down in this process, and
    // no server path is registered.
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "braskel.braskelmgr2\\CLSID", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::string clsid = com::GuidToRegistryString(CLSID_braskelmgr2);
    // The length counts the terminating NUL as well as the characters, which REG_SZ data includes.
    ASSERT_EQ(RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                             DWORD(clsid.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(key);

    dir_ = server_testing::FreshTestDir("qvmgmtinvoke");
    // The tests read back clientTimeout 17 and numWorkThreads 2. listenPort 0 lets the server bind
    // any free port.
    server_testing::WriteFile(dir_ / kConfigFileName,
                              "<configuration><listenAddress>127.0.0.1</listenAddress>"
                              "<listenPort>0</listenPort><numWorkThreads>2</numWorkThreads>"
                              "<clientTimeout>17</clientTimeout></configuration>");
    // The log callback drops every line, since these tests look only at results and configuration.
    server_ = std::make_unique<SoapServer>((dir_ / "braskel").string(), [](const std::string&) {});
    server_->SetStartPauseForTest(std::chrono::milliseconds(0));
    ASSERT_TRUE(server_->InitServer());
    // This is set before the class object is registered, so no instance can be created while it is
    // still null.
    g_server = server_.get();
    ComPtr<com::ClassFactory> factory =
        com::MakeComObject<com::ClassFactory>(CreateForRunningServer);
    // With REGCLS_MULTIPLEUSE, every creation by ProgID in a test is served by this one factory.
    // The cookie is kept so TearDown can revoke it.
    ASSERT_EQ(CoRegisterClassObject(CLSID_braskelmgr2, factory.Get(), CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie_),
              S_OK);
  }
  void TearDown() override {
    // The class object is revoked before g_server is cleared and the server destroyed. No new
    // object can then be bound to a server that is gone.
    if (cookie_) CoRevokeClassObject(cookie_);
    g_server = nullptr;
    server_.reset();
    RegDeleteTreeA(HKEY_CLASSES_ROOT, "braskel.braskelmgr2");
    CoUninitialize();
    fs::remove_all(dir_);
  }

  static FakeParam Param(std::u16string name, Variant value, bool in, bool out) {
    FakeParam p;
    p.name = std::move(name);
    p.value = std::move(value);
    p.in = in;
    p.out = out;
    return p;
  }

  fs::path dir_;
  std::unique_ptr<SoapServer> server_;
  DWORD cookie_ = 0;
};

TEST_F(ManagementInvokeTest, OutParametersAndResultComeBackByName) {
  ComPtr<ScriptedMessage> message = SummaryMessage();
  message->rpc = true;
  message->method = u"GetServerParams";
  // Decoded in another order than the method declares them.
  for (const char16_t* name :
       {u"WatchdogTimer", u"ClientTimeout", u"ListenPort", u"NumClientConn", u"NumWorkThreads"}) {
    // Each parameter is out-only with an empty value. The order differs from the declaration, so
    // the results can only land correctly if the invoker matches by name.
    message->params.push_back(Param(name, Variant(), false, true));
  }
  RpcInvoker invoker;
  ASSERT_TRUE(ProcessRpcBody(invoker, u"braskel.braskelmgr2", message.Get()));
  EXPECT_FALSE(message->HasFault());
  ASSERT_TRUE(message->return_set);
  EXPECT_EQ(message->return_value.vt, VT_BOOL);
  EXPECT_EQ(message->return_value.boolVal, VARIANT_TRUE);
  ASSERT_EQ(message->out_params.size(), 5u);
  // Only the two values fixed by the configuration file are checked. The other three depend on the
  // running server.
  int checked = 0;
  for (const FakeParam& p : message->out_params) {
    if (p.name == u"ClientTimeout") {
      EXPECT_EQ(p.value.lVal, 17);
      ++checked;
    } else if (p.name == u"NumWorkThreads") {
      EXPECT_EQ(p.value.lVal, 2);
      ++checked;
    }
  }
  EXPECT_EQ(checked, 2);
}

TEST_F(ManagementInvokeTest, InParametersChangeTheRunningServer) {
  ComPtr<ScriptedMessage> message = SummaryMessage();
  message->rpc = true;
  message->method = u"SetLogSettings";
  const std::string log = (dir_ / "invoked.log").string();
  // The six in-parameters are also given out of declared order. The log file existing afterwards
  // shows the server log was opened by the call itself.
  message->params.push_back(Param(u"SOAPTraceLogEnabled", Variant::FromBool(false), true, false));
  message->params.push_back(
      Param(u"ServerLogPath", Variant::FromText(text::Widen(log)), true, false));
  message->params.push_back(Param(u"UserAgentLogPath", Variant::FromText(u""), true, false));
  message->params.push_back(Param(u"SOAPTraceLogPath", Variant::FromText(u""), true, false));
  message->params.push_back(Param(u"ServerLogEnabled", Variant::FromBool(true), true, false));
  message->params.push_back(Param(u"UserAgentLogEnabled", Variant::FromBool(false), true, false));
  RpcInvoker invoker;
  ASSERT_TRUE(ProcessRpcBody(invoker, u"braskel.braskelmgr2", message.Get()));
  EXPECT_EQ(message->return_value.boolVal, VARIANT_TRUE);
  EXPECT_EQ(server_->Config()->logs.server_log_path, log);
  EXPECT_TRUE(server_->Config()->logs.enable_server_log);
  EXPECT_TRUE(fs::exists(log));
}

}  // namespace
}  // namespace server

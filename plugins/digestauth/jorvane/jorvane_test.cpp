// The jorvane program run as its users run it: registration switches, the
// service under the service manager, and the plain local server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/jorvex.h"
#include "interfaces/quenlin.h"
#include "interfaces/soapstruct.h"
#include "platform/com/activation.h"
#include "platform/com/byte_array.h"
#include "platform/com/remote/connection.h"
#include "platform/com/variant.h"
#include "platform/registry/registry.h"
#include "platform/service/testing/service_process.h"
#include "plugins/digestauth/jorvane/digest_host.h"
#include "plugins/digestauth/protocol.h"

namespace jorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kClsidKey[] = "CLSID\\{494A9B00-E5E2-463D-83B7-E38911A3ACAE}";
constexpr char kAppIdKey[] = "AppID\\{03D3F0FC-7114-415B-A722-276CA9B01315}";
constexpr char kAppIdText[] = "{03D3F0FC-7114-415B-A722-276CA9B01315}";
constexpr char kLibKey[] = "TypeLib\\{02567E97-96DA-411A-8DCE-13A96CFBC493}\\1.0";

class JorvaneTest : public service_testing::ServiceProcessTest {
 protected:
  JorvaneTest() : ServiceProcessTest(JORVANE_PATH, "jorvane", JorvaneIdentity()) {}

  void SetUp() override {
    ServiceProcessTest::SetUp();
    if (HasFatalFailure()) return;
    const char* units = std::getenv("QUORVEL_UNIT_DIR");
    ASSERT_NE(units, nullptr);
    unit_dir_ = units;
    std::ofstream(dir_ / "auth-config.xml")
        << "<authConfig><defaultRealm>R</defaultRealm></authConfig>";
  }

  // The value, "<absent>" when it is not there, "<no key>" without the key.
  static std::string Value(const std::string& key, const char* name) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) {
      return "<no key>";
    }
    RegCloseKey(k);
    std::string v;
    return registry::ReadString(HKEY_CLASSES_ROOT, key, name, &v) ? v : "<absent>";
  }
  size_t UnitCount() const {
    if (!fs::exists(unit_dir_)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(unit_dir_), {}));
  }

  fs::path unit_dir_;
};

TEST_F(JorvaneTest, SwitchesWriteAndRemoveExactlyTheRegistration) {
  const std::string service = kServiceName;
  const struct {
    const char* sw;
    bool registered;
    bool as_service;
  } cases[] = {
      {"-RegServer", true, false}, {"/UNREGSERVER", false, false}, {"/regserver", true, false},
      {"-Service", true, true},    {"-unregserver", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sw);
    ASSERT_EQ(Run({c.sw}), 0);
    if (!c.registered) {
      for (const std::string& key :
           {std::string(kClsidKey), std::string(kAppIdKey), std::string("AppID\\jorvane.EXE"),
            std::string(kLibKey), std::string("jorvane.jorvex2"),
            std::string("jorvane.jorvex2.1")}) {
        EXPECT_EQ(Value(key, nullptr), "<no key>") << key;
      }
      EXPECT_EQ(UnitCount(), 0u);
      continue;
    }
    EXPECT_EQ(Value(kAppIdKey, nullptr), "jorvane");
    EXPECT_EQ(Value(kAppIdKey, "LocalService"), c.as_service ? service : "<absent>");
    EXPECT_EQ(Value("AppID\\jorvane.EXE", "AppID"), kAppIdText);
    EXPECT_EQ(Value("jorvane.jorvex2.1", nullptr), "jorvex2 Class");
    EXPECT_EQ(Value("jorvane.jorvex2", nullptr), "jorvex2 Class");
    EXPECT_EQ(Value("jorvane.jorvex2\\CurVer", nullptr), "jorvane.jorvex2.1");
    EXPECT_EQ(Value(kClsidKey, nullptr), "jorvex2 Class");
    EXPECT_EQ(Value(kClsidKey, "AppID"), kAppIdText);
    const std::string clsid = kClsidKey;
    EXPECT_EQ(Value(clsid + "\\ProgID", nullptr), "jorvane.jorvex2.1");
    EXPECT_EQ(Value(clsid + "\\VersionIndependentProgID", nullptr), "jorvane.jorvex2");
    EXPECT_NE(Value(clsid + "\\Programmable", nullptr), "<no key>");
    EXPECT_EQ(Value(clsid + "\\LocalServer32", nullptr), exe_.string());
    EXPECT_EQ(Value(clsid + "\\TypeLib", nullptr), "{02567E97-96DA-411A-8DCE-13A96CFBC493}");
    EXPECT_EQ(Value(kLibKey, nullptr), "jorvane 1.0 Type Library");
    EXPECT_EQ(UnitCount(), c.as_service ? 1u : 0u);
  }

  // Not a switch: the program runs instead (as a local server that nobody
  // reaches, so it ends by itself), and registers nothing.
  ASSERT_EQ(Run({"-RegServerX"}), 0);
  EXPECT_EQ(Value(kAppIdKey, nullptr), "<no key>");
  EXPECT_EQ(Value(kClsidKey, nullptr), "<no key>");
}

TEST_F(JorvaneTest, ServiceStartsAndStopsOnSigterm) {
  ASSERT_EQ(Run({"-Service"}), 0);
  pid_ = Spawn(exe_, {}, std::string(kServiceName));
  ASSERT_TRUE(WaitForEvent(std::string(kServiceName) + ": Service started", 30s));
  kill(pid_, SIGTERM);
  EXPECT_EQ(Wait(pid_, 30s), 0);
  pid_ = -1;
  ASSERT_FALSE(EventLines().empty());
  EXPECT_EQ(EventLines().back(), std::string(kServiceName) + ": Service stopped");
}

TEST_F(JorvaneTest, StartedByHandWhileAServiceItRunsAsALocalServerAndEnds) {
  ASSERT_EQ(Run({"-Service"}), 0);
  pid_ = Spawn(exe_, {}, std::nullopt);
  // No client ever holds it: it ends after the idle delay and the pause.
  EXPECT_EQ(Wait(pid_, 60s), 0);
  pid_ = -1;
  for (const std::string& line : EventLines()) {
    EXPECT_EQ(line.find("Service started"), std::string::npos) << line;
  }
}

constexpr char16_t kDigestNs[] = u"urn:quorvel:soap:digest-auth";

ComPtr<Iquenlin2> NewRequest() {
  ComPtr<Iquenlin2> m;
  EXPECT_EQ(CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_INPROC_SERVER, IID_Iquenlin2,
                             m.ReceiveVoid()),
            S_OK);
  if (m) m->SetRequestPhase(VARIANT_TRUE);
  return m;
}

// Adds a struct block of these text members (and `auth`, when given, as bytes).
void AddBlock(Iquenlin2* m, std::u16string_view name,
              const std::vector<std::pair<std::u16string_view, std::string>>& members,
              const digestauth::Digest* auth = nullptr) {
  ComPtr<ISoapStruct> s;
  ASSERT_EQ(CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_INPROC_SERVER, ISoapStruct::kIid,
                             s.ReceiveVoid()),
            S_OK);
  VARIANT_BOOL ok = VARIANT_FALSE;
  for (const auto& [member, value] : members) {
    s->AddMember(Bstr(member).Get(), nullptr,
                 Variant::FromText(std::u16string(value.begin(), value.end())), &ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
  }
  if (auth) {
    Variant bytes = com::ByteArrayVariant(com::MakeByteArray(auth->data(), auth->size()));
    ASSERT_NE(bytes.parray, nullptr);
    s->AddMember(Bstr(digestauth::kAuthMember).Get(), nullptr, bytes, &ok);
    ASSERT_EQ(ok, VARIANT_TRUE);
  }
  Variant content;
  content.vt = VT_DISPATCH;
  content.pdispVal = s.Detach();
  ASSERT_EQ(m->AddHeaderElem(Bstr(kDigestNs).Get(), Bstr(name).Get(), content, VARIANT_TRUE,
                             Bstr(u"").Get(), &ok),
            S_OK);
  ASSERT_EQ(ok, VARIANT_TRUE);
}

// A logged-on request costs the processor's host no call back into the
// message: the caller reads the reply of each leg and the frames that come
// with it.
TEST_F(JorvaneTest, ALoggedOnRequestCallsNothingBack) {
  const char* components[] = {QV_SOAPSTRUCT_COMPONENT, QV_DORVISH_COMPONENT, QV_QUENLIN_COMPONENT};
  for (const char* c : components) {
    ASSERT_EQ(std::system((std::string(QV_REGCOMP) + " -s " + c).c_str()), 0) << c;
  }
  std::ofstream(dir_ / "auth-config.xml")
      << "<authConfig><defaultRealm>R</defaultRealm><authRealms><realm name='R'><users>"
         "<user userId='u' password='p'/></users></realm></authRealms></authConfig>";
  ASSERT_EQ(Run({"-RegServer"}), 0);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  {
    ComPtr<IDispatch> object;
    ASSERT_EQ(CoCreateInstance(CLSID_jorvex2, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               object.ReceiveVoid()),
              S_OK);
    ComPtr<Ijorvex2> processor = com::MakeDispatchProxy<Ijorvex2>(object.Get());
    const auto connection = com::remote::internal::ConnectionOf(object.Get());
    ASSERT_TRUE(connection);
    auto frames = [&] {
      const com::remote::internal::FramesRead read =
          com::remote::internal::FramesReadOf(connection);
      return read.by_reader + read.by_waiters;
    };
    auto calls = [&] { return com::remote::internal::FramesReadOf(connection).calls; };
    // A release needs no answer, so it may come after the reply it follows:
    // counts are taken once the connection stays quiet.
    auto settled = [&] {
      for (uint64_t last = frames();;) {
        std::this_thread::sleep_for(100ms);
        const uint64_t now = frames();
        if (now == last) return now;
        last = now;
      }
    };
    auto process = [&](Iquenlin2* m) {
      Variant arg;
      arg.vt = VT_DISPATCH;
      arg.pdispVal = m;
      m->AddRef();
      VARIANT_BOOL result = VARIANT_FALSE;
      EXPECT_EQ(processor->OnProcessHeader(arg, &result), S_OK);
      EXPECT_EQ(result, VARIANT_TRUE);
    };

    // An InitChallenge brings the first nonce.
    ComPtr<Iquenlin2> first = NewRequest();
    ASSERT_TRUE(first);
    AddBlock(first.Get(), digestauth::kInitChallengeBlock,
             {{digestauth::kUserIdMember, "u"}, {digestauth::kRealmMember, "R"}});
    process(first.Get());
    Bstr ns, name, actor;
    Variant content;
    VARIANT_BOOL mu = VARIANT_FALSE, found = VARIANT_FALSE;
    LONG position = 0;
    ASSERT_EQ(first->GetFirstFaultHeaderElem(ns.Receive(), name.Receive(), content.Receive(), &mu,
                                             actor.Receive(), &position, &found),
              S_OK);
    ASSERT_EQ(found, VARIANT_TRUE);
    ASSERT_EQ(name.View(), digestauth::kNextChallengeBlock);
    ComPtr<ISoapStruct> challenge = com::QueryInterfacePtr<ISoapStruct>(content.pdispVal);
    ASSERT_TRUE(challenge);
    Variant nonce_value;
    challenge->GetMember(Bstr(digestauth::kNonceMember).Get(), nonce_value.Receive(), &found);
    ASSERT_EQ(found, VARIANT_TRUE);
    ASSERT_EQ(nonce_value.vt, VT_BSTR);
    const std::u16string wide(BstrView(nonce_value.bstrVal));
    const std::string nonce(wide.begin(), wide.end());

    // The logged-on request, both legs.
    ComPtr<Iquenlin2> request = NewRequest();
    ASSERT_TRUE(request);
    const digestauth::Digest proof =
        digestauth::ClientProof(digestauth::UserHash("u", "R", "p"), nonce, nullptr);
    AddBlock(request.Get(), digestauth::kClientAuthBlock,
             {{digestauth::kUserIdMember, "u"},
              {digestauth::kRealmMember, "R"},
              {digestauth::kNonceMember, nonce}},
             &proof);
    const uint64_t start = settled();
    const uint64_t calls_before = calls();
    process(request.Get());
    VARIANT_BOOL fault = VARIANT_TRUE;
    request->IsSOAPFault(&fault);
    EXPECT_EQ(fault, VARIANT_FALSE);
    request->SetRequestPhase(VARIANT_FALSE);
    process(request.Get());
    // Each leg is one round trip: the message brings the answers of what the
    // processor asks (phase, service, version, fault, the blocks it takes or
    // looks for) and of the block it adds, and the leg's reply comes behind
    // the calls that still change the message here (the take of ClientAuth,
    // the add of NextChallenge) and before the release of the message. No
    // call comes back (each would cost a round trip more).
    EXPECT_EQ(settled() - start, 2u * 3u);
    EXPECT_EQ(calls() - calls_before, 0u);
    Variant next;
    ASSERT_EQ(
        request->GetHeaderElem(Bstr(kDigestNs).Get(), Bstr(digestauth::kNextChallengeBlock).Get(),
                               next.Receive(), &found),
        S_OK);
    EXPECT_EQ(found, VARIANT_TRUE);
  }
  CoUninitialize();
}

}  // namespace
}  // namespace jorvane

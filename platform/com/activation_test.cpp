/*
 * Tests COM activation against a registry built by registry::testing::RegistryTest. The regcomp
 * tool writes and removes a class's keys, ProgIDs resolve to class IDs, and CoCreateInstance and
 * CoGetClassObject answer each broken registration with its own error code. A component library is
 * loaded, called, freed and loaded again. Each ActivationTest case enters an apartment-threaded
 * apartment in SetUp and leaves it in TearDown, and most cases register the test component by
 * running regcomp as a child process first. Several cases change the registry mid-test to show
 * that activation follows the current registration rather than a remembered one.
 */
#include "platform/com/activation.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/com/registration.h"
#include "platform/com/testcomponent/test_calc.h"
#include "platform/registry/registry.h"
#include "platform/registry/testing/temp_registry.h"

namespace {

std::string ClsidKey(const CLSID& clsid) { return "CLSID\\" + com::GuidToRegistryString(clsid); }

// A failed read gives the marker "<missing>", so an absent key or value is checked with EXPECT_EQ
// like any other string; a null name reads the key's unnamed value.
std::string Read(const std::string& path, const char* name = nullptr) {
  std::string value;
  return registry::ReadString(HKEY_CLASSES_ROOT, path, name, &value) ? value : "<missing>";
}

// Puts -s ahead of the arguments and discards stderr. Returns the exit code, or -1 when the child
// did not exit normally, so a crash can never pass for exit code 0.
int RunRegcomp(const std::string& args) {
  const std::string command = std::string(QV_REGCOMP) + " -s " + args + " 2>/dev/null";
  const int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Register fails the test unless regcomp exits with 0.
class ActivationTest : public registry::testing::RegistryTest {
 protected:
  // S_OK rather than S_FALSE: the test thread must enter a new apartment, not nest inside one left
  // over from an earlier test.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
  void Register() { ASSERT_EQ(RunRegcomp(QV_TEST_COMPONENT), 0); }
};

TEST_F(ActivationTest, RegcompWritesTheClassAndRemovesIt) {
  Register();
  // realpath gives the absolute path that InprocServer32 is expected to hold; it allocates with
  // malloc, so the result is copied and then freed.
  char* real = realpath(QV_TEST_COMPONENT, nullptr);
  ASSERT_NE(real, nullptr);
  const std::string path(real);
  free(real);
  const std::string key = ClsidKey(CLSID_TestCalc);
  EXPECT_EQ(Read(key), "TestCalc Class");
  EXPECT_EQ(Read(key + "\\InprocServer32"), path);
  EXPECT_EQ(Read(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(Read(key + "\\ProgID"), kTestCalcProgId);
  EXPECT_EQ(Read(key + "\\VersionIndependentProgID"), kTestCalcIndependentProgId);
  // The Programmable key carries no value, so the check is only that the key can be opened.
  HKEY programmable = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, (key + "\\Programmable").c_str(), 0, KEY_READ,
                          &programmable),
            ERROR_SUCCESS);
  RegCloseKey(programmable);
  // Both directions are written: the versioned ProgID names the class, and the version-independent
  // ProgID's CurVer names the versioned ProgID.
  EXPECT_EQ(Read(std::string(kTestCalcProgId) + "\\CLSID"), com::GuidToRegistryString(CLSID_TestCalc));
  EXPECT_EQ(Read(std::string(kTestCalcIndependentProgId) + "\\CurVer"), kTestCalcProgId);

  // Unregistering removes the class key, the versioned ProgID's CLSID and the whole
  // version-independent ProgID.
  EXPECT_EQ(RunRegcomp(std::string("-u ") + QV_TEST_COMPONENT), 0);
  EXPECT_EQ(Read(key), "<missing>");
  EXPECT_EQ(Read(std::string(kTestCalcProgId) + "\\CLSID"), "<missing>");
  EXPECT_EQ(Read(kTestCalcIndependentProgId), "<missing>");

  // Exit code 1 is for a library that cannot be used; 2 is for a command line that names no
  // library at all.
  EXPECT_EQ(RunRegcomp("/nonexistent/libnothing.so"), 1);
  EXPECT_EQ(RunRegcomp(""), 2);
}

// A registry others could change is refused; the command says so, not only
// the entry point's failure.
TEST_F(ActivationTest, RegcompSaysWhyARegistryIsRefused) {
  // mkdtemp fills in the XXXXXX and creates the folder. Mode 0777 makes it writable by everyone,
  // which is the condition regcomp must refuse.
  char folder[] = "/tmp/qv-open-registry-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  ASSERT_EQ(chmod(folder, 0777), 0);
  const std::string out = std::string(folder) + "/stderr";
  // The environment variable points regcomp at a registry inside that folder, and stderr goes to a
  // file so that the message can be read back.
  const std::string command = std::string("QUORVEL_REGISTRY=") + folder + "/registry " +
                              QV_REGCOMP + " -s " + QV_TEST_COMPONENT + " 2>" + out;
  const int status = system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  std::ifstream said(out);
  const std::string text((std::istreambuf_iterator<char>(said)), std::istreambuf_iterator<char>());
  // The full message with its path must appear, so a bare failure exit does not pass; on mismatch
  // the captured text is printed.
  EXPECT_NE(text.find("regcomp: registry " + std::string(folder) +
                      "/registry refused: its folder is writable by others"),
            std::string::npos)
      << text;
  std::filesystem::remove_all(folder);
}

// The version-independent ProgID already belongs to CLSID_TestCalc, so this registration is
// refused with SELFREG_E_CLASS, and neither its class key nor its own ProgID is written.
TEST_F(ActivationTest, ProgIdOfAnotherClassIsNotTakenOver) {
  Register();
  com::ClassRegistration other;
  other.clsid = IID_ITestCalc;  // any other identity
  other.description = "Intruder";
  other.prog_id = "Intruder.1";
  other.version_independent_prog_id = kTestCalcIndependentProgId;
  other.inproc_server = "/nowhere.so";
  EXPECT_EQ(com::RegisterServerClass(other), SELFREG_E_CLASS);
  EXPECT_EQ(Read(ClsidKey(IID_ITestCalc)), "<missing>");
  EXPECT_EQ(Read("Intruder.1"), "<missing>");
  // Unregistering it leaves the owner's ProgID in place.
  EXPECT_EQ(com::UnregisterServerClass(other), S_OK);
  // Unregistering the refused class leaves the owner's CurVer chain intact, so it still resolves
  // to CLSID_TestCalc.
  EXPECT_EQ(Read(std::string(kTestCalcIndependentProgId) + "\\CLSID"),
            com::GuidToRegistryString(CLSID_TestCalc));
}

TEST_F(ActivationTest, ProgIdLookup) {
  Register();
  CLSID clsid = GUID_NULL;
  // A versioned ProgID resolves directly. The lowercase version-independent name resolves through
  // CurVer, which shows that lookup ignores case.
  EXPECT_EQ(CLSIDFromProgID(u"QuorvelTest.Calc.1", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestCalc);
  clsid = GUID_NULL;
  EXPECT_EQ(CLSIDFromProgID(u"quorveltest.calc", &clsid), S_OK);  // through CurVer
  EXPECT_EQ(clsid, CLSID_TestCalc);
  // An empty name, an unknown name and key paths containing a backslash are all refused, even one
  // that names an existing key.
  for (const char16_t* bad : {u"", u"QuorvelTest.Nothing", u"CLSID\\{x}", u"QuorvelTest.Calc\\CurVer"}) {
    EXPECT_EQ(CLSIDFromProgID(bad, &clsid), CO_E_CLASSSTRING);
  }
  // A CurVer loop ends.
  ASSERT_EQ(registry::WriteString(HKEY_CLASSES_ROOT, "Loop.A\\CurVer", nullptr, "Loop.B"),
            ERROR_SUCCESS);
  // Two ProgIDs whose CurVer values point at each other; the lookup must stop with an error
  // instead of looping forever.
  ASSERT_EQ(registry::WriteString(HKEY_CLASSES_ROOT, "Loop.B\\CurVer", nullptr, "Loop.A"),
            ERROR_SUCCESS);
  EXPECT_EQ(CLSIDFromProgID(u"Loop.A", &clsid), CO_E_CLASSSTRING);
}

TEST_F(ActivationTest, ActivationFailures) {
  Register();
  ComPtr<IUnknown> object;
  // Not registered at all.
  EXPECT_EQ(CoCreateInstance(IID_ITestCalc, nullptr, CLSCTX_SERVER, IID_IUnknown,
                             object.ReceiveVoid()),
            REGDB_E_CLASSNOTREG);
  // Registered, but not in the context asked for.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                             object.ReceiveVoid()),
            REGDB_E_CLASSNOTREG);
  // Aggregation is refused by our class factories.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, reinterpret_cast<IUnknown*>(&object),
                             CLSCTX_INPROC_SERVER, IID_IUnknown, object.ReceiveVoid()),
            CLASS_E_NOAGGREGATION);
  // The class itself answers IClassFactory requests through CoGetClassObject; the object its
  // factory makes does not expose that interface, hence E_NOINTERFACE.
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory,
                             object.ReceiveVoid()),
            E_NOINTERFACE);

  // Each case writes a single server entry under the key of a GUID that no registered class uses,
  // then expects the error code for that entry.
  struct Case {
    const char* what;
    const char* inproc;
    const char* local;
    HRESULT expected;
  } cases[] = {
      {"missing library", "/nonexistent/lib.so", nullptr, CO_E_DLLNOTFOUND},
      {"library without entry points", QV_PLATFORM_LIBRARY, nullptr, CO_E_ERRORINDLL},
      {"local server", nullptr, "/usr/bin/server -Embedding", CO_E_SERVER_EXEC_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = ClsidKey(IID_IDispatch);
    // The whole CLSID tree is deleted first, so no entry from the previous case or from Register
    // carries over. Not-found is accepted for when nothing is there.
    const LSTATUS wiped = RegDeleteTreeA(HKEY_CLASSES_ROOT, "CLSID");
    ASSERT_TRUE(wiped == ERROR_SUCCESS || wiped == ERROR_FILE_NOT_FOUND);
    if (c.inproc) {
      ASSERT_EQ(registry::WriteString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", nullptr, c.inproc),
                ERROR_SUCCESS);
    }
    if (c.local) {
      ASSERT_EQ(registry::WriteString(HKEY_CLASSES_ROOT, key + "\\LocalServer32", nullptr, c.local),
                ERROR_SUCCESS);
    }
    EXPECT_EQ(CoCreateInstance(IID_IDispatch, nullptr, CLSCTX_SERVER, IID_IUnknown,
                               object.ReceiveVoid()),
              c.expected);
    // On every failure the out pointer is left null.
    EXPECT_FALSE(object);
  }

  // A thread outside any apartment may not create objects.
  HRESULT off_thread = S_OK;
  // This thread never calls CoInitializeEx, so it is in no apartment.
  std::thread([&] {
    IUnknown* p = nullptr;
    off_thread = CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(&p));
  }).join();
  EXPECT_EQ(off_thread, CO_E_NOTINITIALIZED);

  // A registry that cannot be read says so.
  registry_.WriteFile("garbage\n");
  // Once the registry file is garbage, both ProgID lookup and activation report REGDB_E_READREGDB
  // rather than class-not-registered.
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"QuorvelTest.Calc", &clsid), REGDB_E_READREGDB);
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_SERVER, IID_IUnknown,
                             object.ReceiveVoid()),
            REGDB_E_READREGDB);
}

// What a lookup found for a class served out of process is reused only
// while the registry stays the same: each change below shows at once.
TEST_F(ActivationTest, OutOfProcessClassFollowsRegistryChanges) {
  const std::string key = ClsidKey(IID_IDispatch);
  // ComPtr releases anything created before the lambda returns; only the HRESULT is kept.
  auto create = [] {
    ComPtr<IUnknown> object;
    return CoCreateInstance(IID_IDispatch, nullptr, CLSCTX_SERVER, IID_IUnknown,
                            object.ReceiveVoid());
  };
  ASSERT_EQ(registry::WriteString(HKEY_CLASSES_ROOT, key + "\\LocalServer32", nullptr,
                                  "/nonexistent/server -Embedding"),
            ERROR_SUCCESS);
  EXPECT_EQ(create(), CO_E_SERVER_EXEC_FAILURE);
  // Asked twice, the second request can reuse the first lookup, and it still fails the same way.
  EXPECT_EQ(create(), CO_E_SERVER_EXEC_FAILURE);
  // An in-process server registered later wins.
  ASSERT_EQ(registry::WriteString(HKEY_CLASSES_ROOT, key + "\\InprocServer32", nullptr,
                                  "/nonexistent/lib.so"),
            ERROR_SUCCESS);
  // With both entries present, CLSCTX_SERVER takes the in-process one, so the missing library is
  // now reported instead of the server failing to start.
  EXPECT_EQ(create(), CO_E_DLLNOTFOUND);
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, (key + "\\InprocServer32").c_str()), ERROR_SUCCESS);
  // Removing the in-process entry makes the local server the choice again at once.
  EXPECT_EQ(create(), CO_E_SERVER_EXEC_FAILURE);
  // Unregistered: nothing is left to start.
  ASSERT_EQ(RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str()), ERROR_SUCCESS);
  EXPECT_EQ(create(), REGDB_E_CLASSNOTREG);
}

TEST(ApartmentTest, NestingAndModeChanges) {
  std::thread([] {
    // A second multithreaded initialisation nests and returns S_FALSE. A request for the other
    // mode is refused with RPC_E_CHANGED_MODE and adds no count, so two CoUninitialize calls leave
    // the apartment.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoInitialize(nullptr), RPC_E_CHANGED_MODE);
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoInitialize(nullptr), S_OK);  // out of it again: any mode
    CoUninitialize();
  }).join();
}

TEST_F(ActivationTest, CreatedByProgIdAndCalledThroughItsInterface) {
  Register();
  // Two rounds: after the first, CoFreeUnusedLibraries may unload the library, and the second
  // round must load it again.
  for (int round = 0; round < 2; ++round) {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"QuorvelTest.Calc", &clsid), S_OK);
    ComPtr<ITestCalc> calc;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER |
                                                   CLSCTX_REMOTE_SERVER,
                               ITestCalc::kIid, calc.ReceiveVoid()),
              S_OK);
    Bstr joined;
    VARIANT_BOOL ok = VARIANT_FALSE;
    // Join of "a" with a null second argument gives "a|" and reports success through ok.
    EXPECT_EQ(calc->Join(Bstr(u"a").Get(), nullptr, joined.Receive(), &ok), S_OK);
    EXPECT_EQ(joined.View(), u"a|");
    EXPECT_EQ(ok, VARIANT_TRUE);
    ComPtr<IDispatch> dispatch = com::QueryInterfacePtr<IDispatch>(calc.Get());
    EXPECT_TRUE(dispatch);
    // Every reference gone: the library may go and come back.
    calc.Reset();
    dispatch.Reset();
    CoFreeUnusedLibraries();
  }
}

// A class's object is found once and handed out again while its registration
// holds; a registration another process removes or restores is followed.
TEST_F(ActivationTest, ClassObjectIsKeptWhileItsRegistrationHolds) {
  // Two requests return the same pointer, so the class object is kept rather than fetched anew.
  // Each request still adds a reference, which is why both are released.
  Register();
  auto class_object = [](IUnknown** out) {
    return CoGetClassObject(CLSID_TestCalc, CLSCTX_INPROC_SERVER, nullptr, IID_IUnknown,
                            reinterpret_cast<void**>(out));
  };
  IUnknown* first = nullptr;
  IUnknown* second = nullptr;
  ASSERT_EQ(class_object(&first), S_OK);
  ASSERT_EQ(class_object(&second), S_OK);
  EXPECT_EQ(first, second);
  first->Release();
  second->Release();

  // regcomp unregisters the class in another process; the kept class object is dropped, and the
  // out pointer stays null.
  ASSERT_EQ(RunRegcomp(std::string("-u ") + QV_TEST_COMPONENT), 0);
  IUnknown* gone = nullptr;
  EXPECT_EQ(class_object(&gone), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(gone, nullptr);

  // After registering again, creation works without any restart.
  Register();
  ComPtr<ITestCalc> calc;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, ITestCalc::kIid,
                             calc.ReceiveVoid()),
            S_OK);
}

// Another thread may be between its lookup and its call into the library, or
// still inside the library's Release, when the last object goes away.
TEST_F(ActivationTest, LibraryStaysLoadedWhileOtherThreadsMayBeInIt) {
  // One thread creates and releases 300 objects while this thread calls CoFreeUnusedLibraries
  // without pause, so an unload can land between any lookup and call. Any failed creation is
  // counted.
  Register();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread creator([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    for (int i = 0; i < 300; ++i) {
      ComPtr<ITestCalc> calc;
      if (CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, ITestCalc::kIid,
                           calc.ReceiveVoid()) != S_OK) {
        ++failures;
      }
    }
    CoUninitialize();
    stop = true;
  });
  while (!stop) CoFreeUnusedLibraries();
  creator.join();
  EXPECT_EQ(failures.load(), 0);

  // With every object gone the library is still mapped: code of it may still
  // be running on a thread that has just released its last reference.
  CoFreeUnusedLibraries();
  // RTLD_NOLOAD returns a handle only when the library is already mapped, without loading it.
  // dlclose gives back the reference that this dlopen added.
  void* still = dlopen(QV_TEST_COMPONENT, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(still, nullptr);
  if (still) dlclose(still);
}

}  // namespace

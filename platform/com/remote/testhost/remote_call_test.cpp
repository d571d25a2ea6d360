#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/quenlin.h"
#include "interfaces/soapstruct.h"
#include "platform/com/activation.h"
#include "platform/com/module.h"
#include "platform/com/remote/call_snapshot.h"
#include "platform/com/remote/connection.h"
#include "platform/com/remote/remote.h"
#include "platform/com/remote/testhost/remote_test_setup.h"
#include "platform/com/remote/testhost/test_remote.h"
#include "platform/com/remote/wire.h"
#include "platform/thread/message_loop.h"

namespace {

using com::testing::RemoteTestSetup;

// One registry and runtime directory for the whole binary, so that a host
// started by one test may serve the next.
RemoteTestSetup* g_setup = nullptr;

class SetupEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_setup = new RemoteTestSetup(/*linger_ms=*/3000); }
  void TearDown() override {
    delete g_setup;
    g_setup = nullptr;
  }
};
[[maybe_unused]] auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SetupEnvironment);

size_t CountEntries(const char* dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// What a /proc descriptor link names ("pipe:[1234]").
std::string Target(const std::string& link) {
  char buf[256];
  const ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Runs the messages posted to this thread (a client that is an apartment
// pumps them between calls).
void Pump() {
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
}

// What the caller hands the remote class: a name, a record and notes.
class Caller final : public com::ComObject<Caller, com::Dispatch<ITestCaller>> {
 public:
  HRESULT FinalConstruct() {
    HRESULT hr = CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_INPROC_SERVER,
                                  ISoapStruct::kIid, record_.ReceiveVoid());
    if (FAILED(hr)) return hr;
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr count(u"Count");
    return record_->AddMember(count.Get(), nullptr, Variant::FromI4(41), &ok);
  }
  HRESULT GetName(BSTR* name) override {
    *name = SysAllocString(u"caller");
    return S_OK;
  }
  HRESULT GetRecord(VARIANT* record) override {
    VariantInit(record);
    record->vt = VT_DISPATCH;
    record->pdispVal = record_.Get();
    record_->AddRef();
    return S_OK;
  }
  HRESULT PutRecord(VARIANT record) override {
    ComPtr<ISoapStruct> fields = com::QueryInterfacePtr<ISoapStruct>(record.pdispVal);
    if (record.vt != VT_DISPATCH || !fields) return DISP_E_TYPEMISMATCH;
    put_was_a_copy_ = fields.Get() != record_.Get();
    record_ = fields;
    return S_OK;
  }
  HRESULT AddNote(BSTR note) override {
    notes_ += std::u16string(BstrView(note)) + u";";
    return S_OK;
  }
  HRESULT Bounce(IDispatch* peer, LONG depth, LONG* count) override {
    *count = 0;
    if (GetCurrentThreadId() != home_) off_thread_ = true;
    if (depth <= 0) return S_OK;
    ComPtr<ITestRemote> remote = com::MakeDispatchProxy<ITestRemote>(peer);
    LONG inner = 0;
    if (HRESULT hr = remote->Bounce(this, depth - 1, &inner); FAILED(hr)) return hr;
    *count = inner + 1;
    return S_OK;
  }

  ComPtr<ISoapStruct> record_;
  std::u16string notes_;
  bool put_was_a_copy_ = false;
  bool off_thread_ = false;
  DWORD home_ = GetCurrentThreadId();
};

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_setup && g_setup->error().empty()) << (g_setup ? g_setup->error() : "");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  }
  void TearDown() override {
    Pump();
    CoUninitialize();
  }

  // `connection`, when given, receives the connection the object is called through.
  ComPtr<ITestRemote> Create(
      std::shared_ptr<com::remote::internal::Connection>* connection = nullptr) {
    ComPtr<IDispatch> object;
    EXPECT_EQ(CoCreateInstance(CLSID_TestRemote, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               object.ReceiveVoid()),
              S_OK);
    if (connection) *connection = com::remote::internal::ConnectionOf(object.Get());
    return com::MakeDispatchProxy<ITestRemote>(object.Get());
  }
};

TEST_F(RemoteTest, StartedOnDemandCallsRunOnTheRegisteringThread) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  LONG pid = 0;
  ASSERT_EQ(remote->GetProcessId(&pid), S_OK);
  EXPECT_NE(pid, LONG(getpid()));
  VARIANT_BOOL on_loop = VARIANT_FALSE;
  ASSERT_EQ(remote->OnLoopThread(&on_loop), S_OK);
  EXPECT_EQ(on_loop, VARIANT_TRUE);
  Bstr echoed;
  ASSERT_EQ(remote->Echo(Bstr(u"h\u00e9llo").Get(), echoed.Receive()), S_OK);
  EXPECT_EQ(echoed.View(), u"h\u00e9llo");

  // Names resolve remotely; the typed interface itself does not cross.
  LPOLESTR names[] = {const_cast<LPOLESTR>(u"Echo"), const_cast<LPOLESTR>(u"bstrText"),
                      const_cast<LPOLESTR>(u"NoSuch")};
  DISPID ids[3] = {};
  EXPECT_EQ(remote->GetIDsOfNames(GUID_NULL, names, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 0);
  EXPECT_EQ(remote->GetIDsOfNames(GUID_NULL, names + 2, 1, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], DISPID_UNKNOWN);
  ComPtr<IUnknown> typed;
  EXPECT_EQ(CoCreateInstance(CLSID_TestRemote, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestRemote,
                             typed.ReceiveVoid()),
            E_NOINTERFACE);
}

TEST_F(RemoteTest, TheRemoteSideWorksOnTheCallersObject) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  ComPtr<Caller> caller = com::MakeComObject<Caller>();
  ASSERT_EQ(caller->FinalConstruct(), S_OK);
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(remote->VisitCaller(caller.Get(), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_TRUE);
  EXPECT_EQ(caller->notes_, u"visited caller;");
  // The record went there and back by value: a new struct holding the changes.
  EXPECT_TRUE(caller->put_was_a_copy_);
  Variant count;
  VARIANT_BOOL found = VARIANT_FALSE;
  ASSERT_EQ(caller->record_->GetMember(Bstr(u"Count").Get(), count.Receive(), &found), S_OK);
  ASSERT_EQ(found, VARIANT_TRUE);
  EXPECT_EQ(count.vt, VT_I4);
  EXPECT_EQ(count.lVal, 42);
  Variant seen;
  Bstr ns;
  ASSERT_EQ(caller->record_->GetMember(Bstr(u"SeenBy").Get(), seen.Receive(), &found), S_OK);
  ASSERT_EQ(found, VARIANT_TRUE);
  EXPECT_EQ(BstrView(seen.bstrVal), u"caller");
  caller->record_->GetMemberNamespace(Bstr(u"SeenBy").Get(), ns.Receive(), &found);
  EXPECT_EQ(ns.View(), u"urn:test");
}

ComPtr<ISoapStruct> NewStruct() {
  ComPtr<ISoapStruct> s;
  EXPECT_EQ(CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_INPROC_SERVER, ISoapStruct::kIid,
                             s.ReceiveVoid()),
            S_OK);
  return s;
}

// A real message object handed to the other process: what the remote class
// reads, adds and sets through its dispatch proxy lands in the caller's own.
TEST_F(RemoteTest, TheRemoteSideWorksOnTheCallersMessage) {
  std::shared_ptr<com::remote::internal::Connection> connection;
  ComPtr<ITestRemote> remote = Create(&connection);
  ASSERT_TRUE(remote && connection);
  ComPtr<Iquenlin2> message;
  ASSERT_EQ(CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_INPROC_SERVER, IID_Iquenlin2,
                             message.ReceiveVoid()),
            S_OK);
  ComPtr<ISoapStruct> session = NewStruct();
  ASSERT_TRUE(session);
  VARIANT_BOOL ok = VARIANT_FALSE;
  session->AddMember(Bstr(u"Count").Get(), nullptr, Variant::FromI4(41), &ok);
  session->AddMember(Bstr(u"Who").Get(), nullptr, Variant::FromText(u"caller"), &ok);
  Variant content;
  content.vt = VT_DISPATCH;
  content.pdispVal = session.Get();
  session->AddRef();
  Bstr ns(u"urn:test"), none;
  ASSERT_EQ(message->AddHeaderElem(ns.Get(), Bstr(u"Session").Get(), content, VARIANT_TRUE,
                                   none.Get(), &ok),
            S_OK);
  ASSERT_EQ(ok, VARIANT_TRUE);

  const uint64_t calls = com::remote::internal::FramesReadOf(connection).calls;
  VARIANT_BOOL answered = VARIANT_FALSE;
  ASSERT_EQ(remote->AnswerMessage(message.Get(), &answered), S_OK);
  EXPECT_EQ(answered, VARIANT_TRUE);
  // The take and the add were answered from what came with the message; the
  // fault set after the add (which changed what it answers) came back.
  EXPECT_EQ(com::remote::internal::FramesReadOf(connection).calls - calls, 1u);

  // Getting a block by name takes it out of the message: the read happened on
  // the caller's object, and only the added block is left.
  LONG count = 0;
  message->GetNumHeaderElems(&count);
  EXPECT_EQ(count, 1);
  Variant gone;
  EXPECT_EQ(message->GetHeaderElem(ns.Get(), Bstr(u"Session").Get(), gone.Receive(), &ok), S_OK);
  EXPECT_EQ(ok, VARIANT_FALSE);
  Variant reply;
  ASSERT_EQ(message->GetHeaderElem(ns.Get(), Bstr(u"Reply").Get(), reply.Receive(), &ok), S_OK);
  ASSERT_EQ(ok, VARIANT_TRUE);
  ASSERT_EQ(reply.ChangeType(VT_I4), S_OK);
  EXPECT_EQ(reply.lVal, 42);
  // Reading the block over there handed out a copy; the caller's struct stays.
  Variant kept;
  ASSERT_EQ(session->GetMember(Bstr(u"Count").Get(), kept.Receive(), &ok), S_OK);
  EXPECT_EQ(kept.lVal, 41);

  VARIANT_BOOL fault = VARIANT_FALSE;
  message->IsSOAPFault(&fault);
  EXPECT_EQ(fault, VARIANT_TRUE);
  Bstr code, text;
  message->GetSOAPFaultCode(code.Receive());
  message->GetSOAPFaultString(text.Receive());
  EXPECT_EQ(code.View(), u"Server");
  EXPECT_EQ(text.View(), u"answered caller");
}

// The message handed over answers its fault flag and version from what came
// with it, until a change goes through it (the fault set over there is read
// back from the message) or the call that carried it ends (a later call sees
// what changed here meanwhile).
TEST_F(RemoteTest, TheMessagesSnapshotHoldsUntilAChangeOrTheCallsEnd) {
  ComPtr<IDispatch> object;
  ASSERT_EQ(CoCreateInstance(CLSID_TestRemote, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                             object.ReceiveVoid()),
            S_OK);
  ComPtr<ITestRemote> remote = com::MakeDispatchProxy<ITestRemote>(object.Get());
  ASSERT_TRUE(remote);
  ComPtr<Iquenlin2> message;
  ASSERT_EQ(CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_INPROC_SERVER, IID_Iquenlin2,
                             message.ReceiveVoid()),
            S_OK);
  ASSERT_EQ(message->SetSOAPVersion(12), S_OK);
  const std::shared_ptr<com::remote::internal::Connection> connection =
      com::remote::internal::ConnectionOf(object.Get());
  ASSERT_TRUE(connection);
  auto frames = [&] {
    const com::remote::internal::FramesRead read = com::remote::internal::FramesReadOf(connection);
    return read.by_reader + read.by_waiters;
  };
  struct Case {
    VARIANT_BOOL set;
    VARIANT_BOOL after;
    // Frames the caller reads: the reply, and when the fault is set (which
    // the snapshot answers, but which changes the fault flag) the reading of
    // the flag again, behind the setting to be made here.
    uint64_t frames;
  };
  for (const Case& c :
       {Case{VARIANT_FALSE, VARIANT_FALSE, 1}, Case{VARIANT_TRUE, VARIANT_TRUE, 3}}) {
    SCOPED_TRACE(c.set);
    ASSERT_EQ(message->ClearSOAPFault(), S_OK);
    VARIANT_BOOL before = VARIANT_TRUE, after = VARIANT_FALSE;
    LONG version = 0;
    const uint64_t start = frames();
    ASSERT_EQ(remote->ReadFault(message.Get(), c.set, &before, &version, &after), S_OK);
    EXPECT_EQ(frames() - start, c.frames);
    EXPECT_EQ(before, VARIANT_FALSE);
    EXPECT_EQ(version, 12);
    EXPECT_EQ(after, c.after);
    VARIANT_BOOL here = VARIANT_FALSE;
    message->IsSOAPFault(&here);
    EXPECT_EQ(here, c.after);
  }
  ASSERT_EQ(message->ClearSOAPFault(), S_OK);
  VARIANT_BOOL kept = VARIANT_TRUE;
  ASSERT_EQ(remote->KeptFault(&kept), S_OK);
  EXPECT_EQ(kept, VARIANT_FALSE);
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(message->SetSOAPFault(Bstr(u"Client").Get(), Bstr().Get(), Bstr(u"here").Get(),
                                  VARIANT_FALSE, &ok),
            S_OK);
  ASSERT_EQ(remote->KeptFault(&kept), S_OK);
  EXPECT_EQ(kept, VARIANT_TRUE);
}

// A block taken over there from what came with the message is still taken
// here, before anything else reaches the message: a second take of the name
// finds the next block of that name, and both are gone when the call returns.
TEST_F(RemoteTest, ATakeAnsweredInAdvanceHappensBeforeTheNextCall) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  ComPtr<Iquenlin2> message;
  ASSERT_EQ(CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_INPROC_SERVER, IID_Iquenlin2,
                             message.ReceiveVoid()),
            S_OK);
  Bstr ns(u"urn:test"), name(u"Turn"), none;
  VARIANT_BOOL ok = VARIANT_FALSE;
  for (LONG turn : {1, 2}) {
    ASSERT_EQ(message->AddHeaderElem(ns.Get(), name.Get(), Variant::FromI4(turn), VARIANT_FALSE,
                                     none.Get(), &ok),
              S_OK);
  }
  Variant first, second;
  ASSERT_EQ(remote->TakeTwice(message.Get(), name.Get(), first.Receive(), second.Receive()), S_OK);
  ASSERT_EQ(first.vt, VT_I4);
  ASSERT_EQ(second.vt, VT_I4);
  EXPECT_EQ(first.lVal, 1);
  EXPECT_EQ(second.lVal, 2);
  LONG left = -1;
  message->GetNumHeaderElems(&left);
  EXPECT_EQ(left, 0);
}

// A block too big to send in advance is taken from the message itself, each
// time it is asked for.
TEST_F(RemoteTest, ABigBlockIsAskedOfTheMessage) {
  std::shared_ptr<com::remote::internal::Connection> connection;
  ComPtr<ITestRemote> remote = Create(&connection);
  ASSERT_TRUE(remote && connection);
  ComPtr<Iquenlin2> message;
  ASSERT_EQ(CoCreateInstance(CLSID_quenlin2, nullptr, CLSCTX_INPROC_SERVER, IID_Iquenlin2,
                             message.ReceiveVoid()),
            S_OK);
  const std::u16string big(40 * 1024, u'b');  // 80 KiB of text
  Bstr ns(u"urn:test"), name(u"Big"), none;
  VARIANT_BOOL ok = VARIANT_FALSE;
  ASSERT_EQ(message->AddHeaderElem(ns.Get(), name.Get(), Variant::FromText(big), VARIANT_FALSE,
                                   none.Get(), &ok),
            S_OK);
  const uint64_t calls = com::remote::internal::FramesReadOf(connection).calls;
  Variant first, second;
  ASSERT_EQ(remote->TakeTwice(message.Get(), name.Get(), first.Receive(), second.Receive()), S_OK);
  ASSERT_EQ(first.vt, VT_BSTR);
  EXPECT_EQ(BstrView(first.bstrVal), big);
  EXPECT_EQ(second.vt, VT_EMPTY);
  EXPECT_EQ(com::remote::internal::FramesReadOf(connection).calls - calls, 2u);
}

// A caller whose note-taking answers in advance that it succeeds, while the
// note taken here may fail.
class PromisingCaller final : public com::ComObject<PromisingCaller, com::Dispatch<ITestCaller>,
                                                    com::remote::ICallSnapshot> {
 public:
  HRESULT GetName(BSTR* name) override {
    *name = SysAllocString(u"promising");
    return S_OK;
  }
  HRESULT GetRecord(VARIANT* record) override {
    VariantInit(record);
    return S_OK;
  }
  HRESULT PutRecord(VARIANT) override { return S_OK; }
  HRESULT AddNote(BSTR note) override {
    notes_ += std::u16string(BstrView(note)) + u";";
    return note_answer_;
  }
  HRESULT Bounce(IDispatch*, LONG, LONG* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetCallSnapshotPlan(com::remote::CallSnapshotPlan* plan) override {
    com::remote::CallAnswer note;
    note.dispid = 4;  // AddNote
    note.replay = true;
    plan->answers.push_back(std::move(note));
    return S_OK;
  }

  std::u16string notes_;
  HRESULT note_answer_ = S_OK;
};

// A call answered in advance is made here before the call that carried the
// answer returns; when it answers otherwise here, that call fails.
TEST_F(RemoteTest, ACallAnsweredInAdvanceIsMadeHereAndHeldToItsAnswer) {
  std::shared_ptr<com::remote::internal::Connection> connection;
  ComPtr<ITestRemote> remote = Create(&connection);
  ASSERT_TRUE(remote && connection);
  ASSERT_EQ(remote->Remember(Bstr(u"kept").Get()), S_OK);
  const struct {
    HRESULT note_answer;
    HRESULT recalled;
  } cases[] = {{S_OK, S_OK}, {E_FAIL, E_UNEXPECTED}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note_answer);
    ComPtr<PromisingCaller> caller = com::MakeComObject<PromisingCaller>();
    caller->note_answer_ = c.note_answer;
    const uint64_t calls = com::remote::internal::FramesReadOf(connection).calls;
    Bstr tag;
    EXPECT_EQ(remote->Recall(caller.Get(), tag.Receive()), c.recalled);
    EXPECT_EQ(caller->notes_, u"kept;");
    EXPECT_EQ(com::remote::internal::FramesReadOf(connection).calls, calls);
  }
}

// A list of structs in a variant array, as the management class passes its
// service information, crosses by value both ways.
TEST_F(RemoteTest, AnArrayOfStructsCrossesByValue) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  const std::u16string names[] = {u"alpha", u"beta", u"gamma"};
  SAFEARRAYBOUND bound = {3, 0};
  Variant list;
  list.vt = VT_ARRAY | VT_VARIANT;
  list.parray = SafeArrayCreate(VT_VARIANT, 1, &bound);
  ASSERT_NE(list.parray, nullptr);
  std::vector<ComPtr<ISoapStruct>> originals;
  for (LONG i = 0; i < 3; ++i) {
    ComPtr<ISoapStruct> s = NewStruct();
    ASSERT_TRUE(s);
    VARIANT_BOOL ok = VARIANT_FALSE;
    s->AddMember(Bstr(u"Name").Get(), nullptr, Variant::FromText(names[i]), &ok);
    s->AddMember(Bstr(u"Threads").Get(), nullptr, Variant::FromI4(i + 1), &ok);
    Variant element;
    element.vt = VT_DISPATCH;
    element.pdispVal = s.Get();
    s->AddRef();
    ASSERT_EQ(SafeArrayPutElement(list.parray, &i, &element), S_OK);
    originals.push_back(s);
  }
  Variant back;
  ASSERT_EQ(remote->Reflect(list, back.Receive()), S_OK);
  ASSERT_EQ(back.vt, VT_ARRAY | VT_VARIANT);
  ASSERT_EQ(SafeArrayGetDim(back.parray), 1u);
  LONG lower = -1, upper = -1;
  SafeArrayGetLBound(back.parray, 1, &lower);
  SafeArrayGetUBound(back.parray, 1, &upper);
  ASSERT_EQ(lower, 0);
  ASSERT_EQ(upper, 2);
  for (LONG i = 0; i < 3; ++i) {
    Variant element;
    ASSERT_EQ(SafeArrayGetElement(back.parray, &i, element.Receive()), S_OK);
    ASSERT_EQ(element.vt, VT_DISPATCH);
    ComPtr<ISoapStruct> s = com::QueryInterfacePtr<ISoapStruct>(element.pdispVal);
    ASSERT_TRUE(s);
    EXPECT_NE(s.Get(), originals[size_t(i)].Get()) << i;
    Variant name, threads;
    VARIANT_BOOL ok = VARIANT_FALSE;
    s->GetMember(Bstr(u"Name").Get(), name.Receive(), &ok);
    ASSERT_EQ(ok, VARIANT_TRUE) << i;
    EXPECT_EQ(BstrView(name.bstrVal), names[i]);
    s->GetMember(Bstr(u"Threads").Get(), threads.Receive(), &ok);
    ASSERT_EQ(ok, VARIANT_TRUE) << i;
    ASSERT_EQ(threads.ChangeType(VT_I4), S_OK);
    EXPECT_EQ(threads.lVal, i + 1);
  }
}

// The home thread reads the socket itself while it waits: replies meant for
// another thread's calls on the same connection reach that thread, and
// callbacks still run, whichever thread happens to read them.
TEST_F(RemoteTest, RepliesThatTheHomeThreadReadsReachTheirCallers) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  constexpr int kCalls = 200;
  std::atomic<int> other_ok{0};
  std::thread other([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (int i = 0; i < kCalls; ++i) {
      const std::u16string text = u"other " + std::u16string(size_t(i % 50), u'o');
      Bstr echoed;
      if (remote->Echo(Bstr(text).Get(), echoed.Receive()) == S_OK && echoed.View() == text) {
        ++other_ok;
      }
    }
    CoUninitialize();
  });
  ComPtr<Caller> caller = com::MakeComObject<Caller>();
  int home_ok = 0;
  for (int i = 0; i < kCalls; ++i) {
    const std::u16string text = u"home " + std::u16string(size_t(i % 70), u'h');
    Bstr echoed;
    if (remote->Echo(Bstr(text).Get(), echoed.Receive()) == S_OK && echoed.View() == text) {
      ++home_ok;
    }
    if (i % 20 == 0) {
      LONG count = 0;
      EXPECT_EQ(remote->Bounce(caller.Get(), 3, &count), S_OK);
      EXPECT_EQ(count, 3);
    }
  }
  other.join();
  EXPECT_EQ(home_ok, kCalls);
  EXPECT_EQ(other_ok.load(), kCalls);
  EXPECT_FALSE(caller->off_thread_);
}

TEST_F(RemoteTest, CallsNestInBothDirections) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  ComPtr<Caller> caller = com::MakeComObject<Caller>();
  LONG count = 0;
  // Each side calls the other back while its own call waits.
  ASSERT_EQ(remote->Bounce(caller.Get(), 7, &count), S_OK);
  EXPECT_EQ(count, 7);
  EXPECT_FALSE(caller->off_thread_);
}

TEST_F(RemoteTest, OutValuesAndVariantsComeBack) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  LONG value = 21;
  BSTR text = SysAllocString(u"ab");
  Variant old;
  ASSERT_EQ(remote->Twice(&value, &text, old.Receive()), S_OK);
  EXPECT_EQ(value, 42);
  EXPECT_EQ(BstrView(text), u"abab");
  SysFreeString(text);
  EXPECT_EQ(old.vt, VT_I4);
  EXPECT_EQ(old.lVal, 21);

  SAFEARRAYBOUND bounds[2] = {{2, 1}, {2, -3}};
  Variant grid;
  grid.vt = VT_ARRAY | VT_BSTR;
  grid.parray = SafeArrayCreate(VT_BSTR, 2, bounds);
  LONG idx[2] = {2, -2};
  Bstr corner(u"corner");
  SafeArrayPutElement(grid.parray, idx, corner.Get());
  Variant raw_bool;
  raw_bool.vt = VT_BOOL;
  raw_bool.boolVal = VARIANT_BOOL(0x00F0);
  for (const Variant* sent : {&grid, &raw_bool}) {
    Variant back;
    ASSERT_EQ(remote->Reflect(*sent, back.Receive()), S_OK);
    ASSERT_EQ(back.vt, sent->vt);
    if (back.vt == VT_BOOL) {
      EXPECT_EQ(back.boolVal, VARIANT_BOOL(0x00F0));
    } else {
      BSTR got = nullptr;
      ASSERT_EQ(SafeArrayGetElement(back.parray, idx, &got), S_OK);
      EXPECT_EQ(BstrView(got), u"corner");
      SysFreeString(got);
      LONG lbound = 0;
      EXPECT_EQ(SafeArrayGetLBound(back.parray, 2, &lbound), S_OK);
      EXPECT_EQ(lbound, -3);
    }
  }
}

TEST_F(RemoteTest, AnObjectSentThereAndBackIsTheObjectItself) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  ComPtr<Caller> caller = com::MakeComObject<Caller>();
  ComPtr<IUnknown> identity = com::QueryInterfacePtr<IUnknown>(caller.Get());
  // Inside an array of variants, once as IUnknown and once as IDispatch.
  Variant list;
  list.vt = VT_ARRAY | VT_VARIANT;
  list.parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
  Variant as_unknown, as_dispatch;
  as_unknown.vt = VT_UNKNOWN;
  as_unknown.punkVal = identity.Get();
  as_unknown.punkVal->AddRef();
  as_dispatch.vt = VT_DISPATCH;
  as_dispatch.pdispVal = caller.Get();
  as_dispatch.pdispVal->AddRef();
  LONG i = 0;
  SafeArrayPutElement(list.parray, &i, &as_unknown);
  i = 1;
  SafeArrayPutElement(list.parray, &i, &as_dispatch);
  Variant back;
  ASSERT_EQ(remote->Reflect(list, back.Receive()), S_OK);
  ASSERT_EQ(back.vt, VT_ARRAY | VT_VARIANT);
  for (LONG k : {0, 1}) {
    Variant element;
    ASSERT_EQ(SafeArrayGetElement(back.parray, &k, element.Receive()), S_OK);
    ASSERT_EQ(element.vt, k == 0 ? VT_UNKNOWN : VT_DISPATCH);
    EXPECT_EQ(com::QueryInterfacePtr<IUnknown>(element.punkVal).Get(), identity.Get());
  }
}

TEST_F(RemoteTest, ATypeThatCannotCrossFailsOnlyThatCall) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  Variant record;
  record.vt = 36;  // a record type: no automation value crosses as that
  Variant back;
  EXPECT_EQ(remote->Reflect(record, back.Receive()), DISP_E_BADVARTYPE);
  record.vt = VT_EMPTY;
  Bstr echoed;
  EXPECT_EQ(remote->Echo(Bstr(u"still there").Get(), echoed.Receive()), S_OK);
  EXPECT_EQ(echoed.View(), u"still there");
}

TEST_F(RemoteTest, AHostKilledMidCallFailsTheCall) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  ComPtr<ITestRemote> second = Create();
  ASSERT_TRUE(second);
  EXPECT_EQ(remote->Die(), RPC_E_DISCONNECTED);
  Bstr echoed;
  EXPECT_EQ(second->Echo(Bstr(u"x").Get(), echoed.Receive()), RPC_E_DISCONNECTED);
  remote.Reset();
  second.Reset();
  // The next creation starts a new host over the dead one's socket; a
  // descriptor of ours that is not closed on exec does not go with it.
  int inherited[2];
  ASSERT_EQ(pipe(inherited), 0);
  ComPtr<ITestRemote> fresh = Create();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Echo(Bstr(u"y").Get(), echoed.Receive()), S_OK);
  LONG pid = 0;
  ASSERT_EQ(fresh->GetProcessId(&pid), S_OK);
  const std::string ours = Target("/proc/self/fd/" + std::to_string(inherited[0]));
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(fd_dir.c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) {
    EXPECT_NE(Target(fd_dir + "/" + e->d_name), ours) << e->d_name;
  }
  closedir(d);
  close(inherited[0]);
  close(inherited[1]);
}

TEST_F(RemoteTest, CyclesLeaveNoDescriptorsOrThreadsBehind) {
  auto cycle = [] {
    ComPtr<IDispatch> object;
    ASSERT_EQ(CoCreateInstance(CLSID_TestRemote, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               object.ReceiveVoid()),
              S_OK);
    ComPtr<ITestRemote> remote = com::MakeDispatchProxy<ITestRemote>(object.Get());
    ComPtr<Caller> caller = com::MakeComObject<Caller>();
    LONG count = 0;
    ASSERT_EQ(remote->Bounce(caller.Get(), 2, &count), S_OK);
    ASSERT_EQ(count, 2);
  };
  cycle();  // starts the host
  Pump();
  const size_t fds = CountEntries("/proc/self/fd");
  const size_t threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 1000; ++i) {
    cycle();
    Pump();
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
}

int RawConnect(const std::string& path);

// Threads of process `pid` now.
size_t ThreadsOf(LONG pid) {
  return CountEntries(("/proc/" + std::to_string(pid) + "/task").c_str()) - 2;
}

bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 10000 && !done(); ++i) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Objects created one after another by a thread share its one connection:
// neither side makes a connection or starts a thread per object.
TEST_F(RemoteTest, ObjectsInARowShareOneConnection) {
  using com::remote::internal::ConnectionOf;
  ComPtr<IDispatch> object;
  ASSERT_EQ(CoCreateInstance(CLSID_TestRemote, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                             object.ReceiveVoid()),
            S_OK);
  const auto first = ConnectionOf(object.Get());
  ASSERT_TRUE(first);
  LONG pid = 0;
  ASSERT_EQ(com::MakeDispatchProxy<ITestRemote>(object.Get())->GetProcessId(&pid), S_OK);
  object.Reset();
  EXPECT_GE(com::remote::internal::KeptConnectionCount(), 1u);
  const size_t host_threads = ThreadsOf(pid);
  const size_t our_threads = CountEntries("/proc/self/task");
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(CoCreateInstance(CLSID_TestRemote, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                               object.ReceiveVoid()),
              S_OK);
    EXPECT_EQ(ConnectionOf(object.Get()), first) << i;
    Bstr echoed;
    ASSERT_EQ(
        com::MakeDispatchProxy<ITestRemote>(object.Get())->Echo(Bstr(u"x").Get(), echoed.Receive()),
        S_OK);
    object.Reset();
    Pump();
  }
  EXPECT_EQ(ThreadsOf(pid), host_threads);
  EXPECT_EQ(CountEntries("/proc/self/task"), our_threads);
}

// The objects a class object makes share the ids of their members: once
// asked, a name costs no round trip for them (the connection keeps it for
// the class's later objects too). A name the class does not know is asked
// each time.
TEST_F(RemoteTest, TheClassesNamesAreAskedOnce) {
  ComPtr<IDispatch> object;
  ASSERT_EQ(CoCreateInstance(CLSID_TestRemote, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                             object.ReceiveVoid()),
            S_OK);
  const auto connection = com::remote::internal::ConnectionOf(object.Get());
  ASSERT_TRUE(connection);
  const auto frames = [&] {
    const com::remote::internal::FramesRead read = com::remote::internal::FramesReadOf(connection);
    return read.by_reader + read.by_waiters;
  };
  std::u16string echo = u"Echo", unknown = u"NoSuchMember";
  LPOLESTR echo_name = echo.data();
  LPOLESTR unknown_name = unknown.data();
  DISPID first = DISPID_UNKNOWN, again = DISPID_UNKNOWN;
  ASSERT_EQ(object->GetIDsOfNames(GUID_NULL, &echo_name, 1, LOCALE_USER_DEFAULT, &first), S_OK);
  const uint64_t before = frames();
  ASSERT_EQ(object->GetIDsOfNames(GUID_NULL, &echo_name, 1, LOCALE_USER_DEFAULT, &again), S_OK);
  EXPECT_EQ(again, first);
  EXPECT_EQ(frames(), before);
  for (uint64_t asked = 1; asked <= 2; ++asked) {
    DISPID none = 0;
    EXPECT_NE(object->GetIDsOfNames(GUID_NULL, &unknown_name, 1, LOCALE_USER_DEFAULT, &none), S_OK);
    EXPECT_EQ(frames(), before + asked);
  }
  DISPPARAMS params{};
  Variant result;
  Variant text = Variant::FromText(u"x");
  params.rgvarg = &text;
  params.cArgs = 1;
  EXPECT_EQ(object->Invoke(first, GUID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                           nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_BSTR);
}

// What the host released after its last reply is given up when the
// connection is kept, not only at this thread's next call.
TEST_F(RemoteTest, AKeptConnectionHoldsNothingTheHostReleased) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  ComPtr<Caller> caller = com::MakeComObject<Caller>();
  LONG count = 0;
  ASSERT_EQ(remote->Bounce(caller.Get(), 0, &count), S_OK);
  // The host's release of our object arrives meanwhile, queued for this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  remote.Reset();
  ASSERT_GE(com::remote::internal::KeptConnectionCount(), 1u);
  caller->AddRef();
  EXPECT_EQ(caller->Release(), 1u);  // ours is the only reference left
}

// Waits (without pumping) until `done` holds; false if it never does.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  for (int i = 0; i < 200000 && !done(); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return done();
}

// Whether a call posted for this thread waits in its queue.
bool PostedCallWaits() {
  MSG msg;
  return PeekMessage(&msg, nullptr, WM_QV_POSTED_CALL, WM_QV_POSTED_CALL, PM_NOREMOVE) &&
         msg.message == WM_QV_POSTED_CALL;
}

// Threads that never run their loop, as a server's workers, make objects one
// after another through their kept connections: each object keeps its own
// tag from one call to the next and hands it to its own thread's caller. The
// host lets the caller go after the last call's reply, and keeping the
// connection takes that release from the queue whole. Each queue starts
// nearly full, so that what a round left behind would soon have the
// thread's calls refused.
TEST_F(RemoteTest, ThreadsThatNeverRunTheirLoopKeepRoomInTheirQueues) {
  constexpr int kThreads = 4;
  constexpr size_t kRoom = 4;  // twice what one round has posted at once
  constexpr int kRounds = 12;
  std::latch filled(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &filled] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      MSG msg;
      PeekMessage(&msg, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue
      size_t queued = 0;
      while (queued + kRoom < kMaxPostedMessages &&
             PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0)) {
        ++queued;
      }
      filled.arrive_and_wait();
      ASSERT_EQ(queued + kRoom, kMaxPostedMessages);
      ComPtr<Caller> caller = com::MakeComObject<Caller>();
      std::u16string notes;
      for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "thread " << t << ", round " << round);
        std::u16string tag;
        for (char c : std::to_string(t) + "-" + std::to_string(round)) tag += char16_t(c);
        ComPtr<ITestRemote> remote = Create();
        ASSERT_TRUE(remote);
        ASSERT_EQ(remote->Remember(Bstr(tag).Get()), S_OK);
        Bstr recalled;
        ASSERT_EQ(remote->Recall(caller.Get(), recalled.Receive()), S_OK);
        EXPECT_EQ(recalled.View(), tag);
        notes += tag + u";";
        EXPECT_EQ(caller->notes_, notes);
        EXPECT_TRUE(WaitUntil(PostedCallWaits));  // the host's release of the caller
        remote.Reset();
        EXPECT_FALSE(PostedCallWaits());
      }
      CoUninitialize();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// A host that ends while its connection is kept is noticed at the next
// creation, which reaches a new host.
// Kills the host that serves `remote` (released here) and waits until it is
// gone; its pid.
LONG KillHost(ComPtr<ITestRemote> remote) {
  LONG pid = 0;
  EXPECT_EQ(remote->GetProcessId(&pid), S_OK);
  remote.Reset();
  Pump();
  EXPECT_GE(com::remote::internal::KeptConnectionCount(), 1u);
  EXPECT_EQ(kill(pid_t(pid), SIGKILL), 0);
  // Gone, or a zombie nobody reaps here whose threads have all ended: its
  // first thread turns zombie while the others still hold its sockets open.
  const std::string proc = "/proc/" + std::to_string(pid);
  EXPECT_TRUE(WaitFor([&] {
    std::ifstream in(proc + "/stat");
    std::string line;
    if (!std::getline(in, line)) return true;
    // ".", ".." and the first thread's own entry
    return line.find(") Z") != std::string::npos && CountEntries((proc + "/task").c_str()) <= 3;
  }));
  return pid;
}

TEST_F(RemoteTest, AHostThatEndsBetweenObjectsIsReplaced) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  const LONG pid = KillHost(std::move(remote));
  ComPtr<ITestRemote> fresh = Create();
  ASSERT_TRUE(fresh);
  Bstr echoed;
  EXPECT_EQ(fresh->Echo(Bstr(u"y").Get(), echoed.Receive()), S_OK);
  LONG fresh_pid = 0;
  ASSERT_EQ(fresh->GetProcessId(&fresh_pid), S_OK);
  EXPECT_NE(fresh_pid, pid);
}

// Threads that all find no host at once start one between them: the others
// wait for its start and connect to it.
TEST_F(RemoteTest, ThreadsThatFindNoHostAtOnceStartOne) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  KillHost(std::move(remote));
  const std::string starts = ::testing::TempDir() + "qv-host-starts";
  unlink(starts.c_str());
  ASSERT_EQ(setenv("QV_TEST_HOST_STARTS", starts.c_str(), 1), 0);
  constexpr int kThreads = 6;
  std::vector<LONG> pids(kThreads, 0);
  {
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        go.arrive_and_wait();
        if (ComPtr<ITestRemote> mine = Create()) mine->GetProcessId(&pids[i]);
        Pump();
        CoUninitialize();
      });
    }
    for (std::thread& t : threads) t.join();
  }
  unsetenv("QV_TEST_HOST_STARTS");
  for (LONG pid : pids) EXPECT_EQ(pid, pids[0]);
  EXPECT_NE(pids[0], 0);
  std::ifstream log(starts);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u) << "hosts started";
  EXPECT_EQ(lines[0], std::to_string(pids[0]));
  unlink(starts.c_str());
}

// However many connections a local peer opens, the host starts a bounded
// number of threads, and gives them back when the connections end.
TEST_F(RemoteTest, ConnectionsCostTheHostABoundedNumberOfThreads) {
  ComPtr<ITestRemote> remote = Create();
  ASSERT_TRUE(remote);
  LONG pid = 0;
  ASSERT_EQ(remote->GetProcessId(&pid), S_OK);
  const size_t before = ThreadsOf(pid);
  const std::string path = com::remote::ClassSocketPath(CLSID_TestRemote);
  std::vector<int> held;
  for (size_t i = 0; i < com::remote::kMaxClassConnections + 64; ++i) {
    const int fd = RawConnect(path);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
  }
  // The last ones are refused once the others were taken.
  char byte;
  pollfd last{held.back(), POLLIN, 0};
  EXPECT_EQ(poll(&last, 1, 10000), 1);
  EXPECT_EQ(recv(held.back(), &byte, 1, 0), 0);
  EXPECT_LE(ThreadsOf(pid), before + com::remote::kMaxClassConnections);
  for (int fd : held) close(fd);
  EXPECT_TRUE(WaitFor([&] { return ThreadsOf(pid) <= before; }));
  // The connection in use was never cut.
  Bstr echoed;
  EXPECT_EQ(remote->Echo(Bstr(u"z").Get(), echoed.Receive()), S_OK);
}

std::atomic<int> g_served_alive{0};

std::atomic<int> g_served_runs{0};
std::atomic<int> g_served_runs_off_home{0};
// AddNote waits inside the call until this many callers are in it at once.
std::atomic<int> g_meeting{0};
std::atomic<int> g_met{0};

// A class object of this process, served over its socket. Bounce calls its
// peer back until the depth is spent, noting any run off the thread that
// made the object.
class Served final : public com::ComObject<Served, com::Dispatch<ITestCaller>> {
 public:
  Served() { ++g_served_alive; }
  ~Served() override { --g_served_alive; }
  HRESULT GetName(BSTR* name) override {
    *name = SysAllocString(u"served");
    return S_OK;
  }
  HRESULT GetRecord(VARIANT* record) override {
    VariantInit(record);
    return S_OK;
  }
  HRESULT PutRecord(VARIANT) override { return S_OK; }
  HRESULT AddNote(BSTR) override {
    ++g_met;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (g_met.load() < g_meeting.load()) {
      if (std::chrono::steady_clock::now() > until) return E_FAIL;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return S_OK;
  }
  HRESULT Bounce(IDispatch* peer, LONG depth, LONG* count) override {
    ++g_served_runs;
    if (GetCurrentThreadId() != home_) ++g_served_runs_off_home;
    *count = 0;
    if (depth <= 0) return S_OK;
    LONG inner = 0;
    if (HRESULT hr = com::MakeDispatchProxy<ITestCaller>(peer)->Bounce(this, depth - 1, &inner);
        FAILED(hr)) {
      return hr;
    }
    *count = inner + 1;
    return S_OK;
  }

 private:
  const DWORD home_ = GetCurrentThreadId();
};

int RawConnect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

constexpr CLSID kServedClsid = {
    0x0A1B2C3D, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

class ClassObjectTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    factory_ = com::MakeComObject<com::ClassFactory>(&com::CreateInstance<Served>);
  }
  ComPtr<com::ClassFactory> factory_;
};

TEST_F(ClassObjectTest, SuspendedUntilResumedThenFoundInProcess) {
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kServedClsid, factory_.Get(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie),
            S_OK);
  const std::string path = com::remote::ClassSocketPath(kServedClsid);
  EXPECT_EQ(RawConnect(path), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  ComPtr<IClassFactory> found;
  EXPECT_EQ(
      CoGetClassObject(kServedClsid, CLSCTX_ALL, nullptr, IID_IClassFactory, found.ReceiveVoid()),
      REGDB_E_CLASSNOTREG);

  ASSERT_EQ(CoResumeClassObjects(), S_OK);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const int fd = RawConnect(path);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // This process creates its own class directly, on this thread.
  ASSERT_EQ(
      CoGetClassObject(kServedClsid, CLSCTX_ALL, nullptr, IID_IClassFactory, found.ReceiveVoid()),
      S_OK);
  EXPECT_EQ(static_cast<IClassFactory*>(found.Get()), static_cast<IClassFactory*>(factory_.Get()));
  // A second registration of the class is refused.
  DWORD other = 0;
  EXPECT_EQ(CoRegisterClassObject(kServedClsid, factory_.Get(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &other),
            CO_E_OBJISREG);

  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(ClassObjectTest, ACallRefusedByAFullQueueFailsAndIsNotLost) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto served = com::remote::internal::ServeConnection(
      pair[0], factory_.Get(), com::remote::internal::ThisThreadContext(), nullptr);
  size_t posted = 0;
  while (PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0)) ++posted;
  ASSERT_EQ(posted, kMaxPostedMessages);
  HRESULT refused = S_OK;
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IUnknown* object = nullptr;
    refused = com::remote::internal::CreateRemoteInstance(pair[1], IID_IDispatch,
                                                          reinterpret_cast<void**>(&object));
    CoUninitialize();
  }).join();
  EXPECT_EQ(refused, RPC_E_SERVERCALL_RETRYLATER);
  Pump();

  // With room in the queue the same class is served through this loop.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto again = com::remote::internal::ServeConnection(
      pair[0], factory_.Get(), com::remote::internal::ThisThreadContext(), nullptr);
  std::atomic<bool> done{false};
  Bstr name;
  HRESULT created = E_FAIL, called = E_FAIL;
  std::thread client([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IDispatch* object = nullptr;
    created = com::remote::internal::CreateRemoteInstance(pair[1], IID_IDispatch,
                                                          reinterpret_cast<void**>(&object));
    if (SUCCEEDED(created)) {
      called = com::MakeDispatchProxy<ITestCaller>(object)->GetName(name.Receive());
      object->Release();
    }
    CoUninitialize();
    done = true;
  });
  while (!done) {
    MSG msg;
    if (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      DispatchMessage(&msg);
    } else {
      std::this_thread::yield();
    }
  }
  client.join();
  EXPECT_EQ(created, S_OK);
  EXPECT_EQ(called, S_OK);
  EXPECT_EQ(name.View(), u"served");
  com::remote::internal::CloseConnection(served);
  com::remote::internal::CloseConnection(again);
}

// Where a frame is cut and how long its second part waits: within the
// length, at the end of the header, inside the payload; after pauses short
// enough to meet the reader still reading and long enough to meet it asleep.
struct FrameCut {
  size_t cut;
  std::chrono::microseconds pause;
};
constexpr FrameCut kFrameCuts[] = {
    {2, std::chrono::microseconds(5)},
    {com::remote::kFrameHeaderBytes, std::chrono::microseconds(20)},
    {com::remote::kFrameHeaderBytes, std::chrono::microseconds(3000)},
    {com::remote::kFrameHeaderBytes + 7, std::chrono::microseconds(50)},
    {com::remote::kFrameHeaderBytes + 7, std::chrono::microseconds(3000)},
};

// Sends `bytes` in two parts as `cut` says (a cut of 0: whole).
void SendInTwo(int fd, const std::string& bytes, FrameCut cut) {
  const size_t first = std::min(cut.cut, bytes.size());
  if (first != 0) {
    (void)!send(fd, bytes.data(), first, MSG_NOSIGNAL);
    std::this_thread::sleep_for(cut.pause);
  }
  (void)!send(fd, bytes.data() + first, bytes.size() - first, MSG_NOSIGNAL);
}

// A create frame as a client writes it: length, type, call id, interface;
// sent in two parts when `cut` says so.
void SendCreate(int fd, FrameCut cut = {0, {}}) {
  char frame[4 + 1 + 4 + sizeof(IID)];
  const uint32_t length = sizeof frame - 4, call = 1;
  memcpy(frame, &length, 4);
  frame[4] = 1;
  memcpy(frame + 5, &call, 4);
  memcpy(frame + 9, &IID_IDispatch, sizeof(IID));
  SendInTwo(fd, std::string(frame, sizeof frame), cut);
}

// Runs this thread's loop until `done` holds; false if it never does.
template <typename Predicate>
bool PumpUntil(Predicate done) {
  for (int i = 0; i < 100000 && !done(); ++i) {
    Pump();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return done();
}

// Two callers that each wait inside a call until the other is in one meet only
// when their connections are served side by side: an agile class's are, on
// threads of their own without this (the registering) thread's loop; the
// others' calls run one at a time on this thread.
TEST_F(ClassObjectTest, AnAgileClassServesItsConnectionsSideBySide) {
  struct Case {
    DWORD flags;
    bool side_by_side;
  };
  for (const Case& c : {Case{REGCLS_AGILE, true}, Case{0, false}}) {
    SCOPED_TRACE(c.flags);
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(kServedClsid, factory_.Get(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE | c.flags, &cookie),
              S_OK);
    const std::string path = com::remote::ClassSocketPath(kServedClsid);
    g_meeting = 2;
    g_met = 0;
    HRESULT met[2] = {E_UNEXPECTED, E_UNEXPECTED};
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (HRESULT& hr : met) {
      callers.emplace_back([&path, &hr, &done] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        IDispatch* object = nullptr;
        const int fd = RawConnect(path);
        if (fd >= 0 && SUCCEEDED(com::remote::internal::CreateRemoteInstance(
                           fd, IID_IDispatch, reinterpret_cast<void**>(&object)))) {
          hr = com::MakeDispatchProxy<ITestCaller>(object)->AddNote(Bstr(u"meet").Get());
          object->Release();
        }
        CoUninitialize();
        ++done;
      });
    }
    if (c.side_by_side) {
      for (std::thread& t : callers) t.join();
    } else {
      EXPECT_TRUE(PumpUntil([&] { return done.load() == 2; }));
      for (std::thread& t : callers) t.join();
    }
    EXPECT_EQ(met[0] == S_OK && met[1] == S_OK, c.side_by_side);
    if (c.side_by_side) {
      EXPECT_TRUE(WaitFor([] { return g_served_alive.load() == 0; }));
    } else {
      EXPECT_TRUE(PumpUntil([] { return g_served_alive.load() == 0; }));
    }
    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  }
  g_meeting = 0;
}

TEST_F(ClassObjectTest, AClientThatGoesAwayUnlocksAndReleasesWhatItHeld) {
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kServedClsid, factory_.Get(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  const ULONG locks = com::remote::ModuleLockCount();
  const int fd = RawConnect(com::remote::ClassSocketPath(kServedClsid));
  ASSERT_GE(fd, 0);
  SendCreate(fd);
  EXPECT_TRUE(PumpUntil([] { return g_served_alive.load() == 1; }));
  EXPECT_EQ(com::remote::ModuleLockCount(), locks + 1);
  close(fd);  // without releasing anything
  EXPECT_TRUE(PumpUntil([] { return g_served_alive.load() == 0; }));
  EXPECT_TRUE(PumpUntil([&] { return com::remote::ModuleLockCount() == locks; }));
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// Connects to `path` in a child acting as `uid` (the peer credentials carry
// the effective user; file access stays root's, so only the peer check can
// refuse), asks for an object and reports: 0 answered, 1 closed unanswered.
int AskAs(uid_t uid, const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    if (uid != 0 && seteuid(uid) != 0) _exit(10);
    setfsuid(0);
    const int fd = RawConnect(path);
    if (fd < 0) _exit(11);
    SendCreate(fd);
    char buf[16];
    const ssize_t got = recv(fd, buf, sizeof buf, 0);
    _exit(got > 0 ? 0 : 1);
  }
  int status = 0;
  // The answer comes from this thread's loop.
  while (waitpid(child, &status, WNOHANG) == 0) {
    Pump();
    std::this_thread::yield();
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ClassObjectTest, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kServedClsid, factory_.Get(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  const std::string path = com::remote::ClassSocketPath(kServedClsid);
  EXPECT_EQ(AskAs(0, path), 0);
  EXPECT_EQ(AskAs(65534, path), 1);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// A peer that connects and stays silent, or holds nothing any more, does not
// keep its place (and its thread) for ever; one that holds an object does.
TEST_F(ClassObjectTest, IdleConnectionsAreClosed) {
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kServedClsid, factory_.Get(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  const std::string path = com::remote::ClassSocketPath(kServedClsid);
  const int silent = RawConnect(path);
  ASSERT_GE(silent, 0);
  const int holding = RawConnect(path);
  ASSERT_GE(holding, 0);
  SendCreate(holding);
  EXPECT_TRUE(PumpUntil([] { return g_served_alive.load() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  char byte;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    Pump();
    pollfd p{silent, POLLIN, 0};
    ended = poll(&p, 1, 50) == 1 && recv(silent, &byte, 1, 0) == 0;
  }
  EXPECT_TRUE(ended);
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(com::remote::kIdleConnectionMs - 1000));
  // The other was just as quiet but holds its object; its answer is still to be read.
  std::vector<char> answer(64);
  EXPECT_GT(recv(holding, answer.data(), answer.size(), MSG_DONTWAIT), 0);
  EXPECT_EQ(recv(holding, &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(g_served_alive.load(), 1);
  close(silent);
  close(holding);
  EXPECT_TRUE(PumpUntil([] { return g_served_alive.load() == 0; }));
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// Each accepted connection costs a thread: the class object serves a bounded
// number and disconnects the peers beyond them, until one of its own ends.
TEST_F(ClassObjectTest, ConnectionsBeyondTheCapAreRefused) {
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kServedClsid, factory_.Get(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  const std::string path = com::remote::ClassSocketPath(kServedClsid);
  const auto closed_by_server = [](int fd) {
    char byte;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 10000) == 1 && recv(fd, &byte, 1, 0) == 0;
  };
  std::vector<int> held;
  for (size_t i = 0; i < com::remote::kMaxClassConnections; ++i) {
    const int fd = RawConnect(path);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  const int beyond = RawConnect(path);
  ASSERT_GE(beyond, 0);
  // Accepted in order: once the last is refused, every earlier one was taken.
  EXPECT_TRUE(closed_by_server(beyond));
  close(beyond);
  char byte;
  EXPECT_EQ(recv(held.front(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(held.front());
  held.erase(held.begin());
  // The connection's end frees its place once this (its home) thread runs.
  const ULONG locks = com::remote::ModuleLockCount();
  EXPECT_TRUE(PumpUntil([&] { return com::remote::ModuleLockCount() < locks; }));
  const int again = RawConnect(path);
  ASSERT_GE(again, 0);
  SendCreate(again);
  EXPECT_TRUE(PumpUntil([] { return g_served_alive.load() == 1; }));
  close(again);
  for (int fd : held) close(fd);
  EXPECT_TRUE(PumpUntil([] { return g_served_alive.load() == 0; }));
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// ---- Frames read by the threads that use them --------------------------------

using com::remote::Frame;
using com::remote::FrameReader;
using com::remote::FrameType;
using com::remote::internal::ConnectionOf;
using com::remote::internal::FramesReadOf;
using com::remote::internal::HomeWaitsOn;

// A thread that runs incoming calls through its message loop (GetMessage)
// until it is told to quit.
class LoopThread {
 public:
  LoopThread() {
    std::latch ready(1);
    thread_ = std::thread([this, &ready] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      context_ = com::remote::internal::ThisThreadContext();
      id_ = GetCurrentThreadId();
      ready.count_down();
      MSG msg;
      while (GetMessage(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_USER) ++user_messages_;
        DispatchMessage(&msg);
      }
      CoUninitialize();
    });
    ready.wait();
  }
  ~LoopThread() { Quit(); }
  void Quit() {
    if (!thread_.joinable()) return;
    PostThreadMessage(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  std::weak_ptr<com::remote::internal::ThreadContext> context() const { return context_; }
  DWORD id() const { return id_; }
  int user_messages() const { return user_messages_.load(); }

 private:
  std::thread thread_;
  std::weak_ptr<com::remote::internal::ThreadContext> context_;
  DWORD id_ = 0;
  std::atomic<int> user_messages_{0};
};

// Values without objects, for the frames a raw peer writes.
class NoObjects final : public com::remote::ObjectCodec {
 public:
  HRESULT EncodeObject(com::remote::Writer&, IUnknown*, int) override { return E_NOTIMPL; }
  HRESULT DecodeObject(com::remote::Reader&, bool, IUnknown**, int) override { return E_NOTIMPL; }
};

// One end of a connection driven by the test itself, frame by frame.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // The next frame; false at the end of input (or a minute without one).
  bool Read(Frame* frame) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    return reader_.Read(fd_, frame, now + 60000);
  }
  void Send(FrameType type, uint32_t call_id, const std::string& payload) {
    com::remote::Writer w;
    w.U32(uint32_t(payload.size() + com::remote::kFrameHeaderBytes - 4));
    w.U8(uint8_t(type));
    w.U32(call_id);
    w.Raw(payload.data(), payload.size());
    SendInTwo(fd_, w.buffer(), {cut_, pause_});
  }
  // The frames sent from here on go in two parts, the first `cut` bytes,
  // then after `pause` the rest (a cut of 0: whole).
  void CutFrames(size_t cut, std::chrono::microseconds pause) {
    cut_ = cut;
    pause_ = pause;
  }
  // The answer to a create: an object of the peer's with IDispatch.
  void AnswerCreate(uint32_t call_id) {
    com::remote::Writer w;
    w.U32(uint32_t(S_OK));
    w.U8(2);  // an object the sender exports
    w.U64(7);
    w.U8(1);
    Send(FrameType::Return, call_id, w.buffer());
  }
  // The answer to a call that returns `text`.
  void AnswerText(uint32_t call_id, const std::u16string& text) {
    com::remote::Writer w;
    w.U32(uint32_t(S_OK));
    w.U8(1);
    NoObjects none;
    EXPECT_EQ(com::remote::EncodeVariant(w, Variant::FromText(text), none, false), S_OK);
    w.U8(0);  // no exception
    w.U32(0);
    w.U32(0);  // no out values
    Send(FrameType::Return, call_id, w.buffer());
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  FrameReader reader_;
  size_t cut_ = 0;
  std::chrono::microseconds pause_{};
};

HRESULT ResultOf(const Frame& reply) {
  uint32_t hr = uint32_t(E_UNEXPECTED);
  if (reply.type == FrameType::Return && reply.payload.size() >= 4)
    memcpy(&hr, &reply.payload[0], 4);
  return HRESULT(hr);
}

class WaitingReaderTest : public ClassObjectTest {
 protected:
  void SetUp() override {
    ClassObjectTest::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
  }
  int pair_[2] = {-1, -1};
};

// Calls that reach a home thread idle in its loop are read by that thread,
// not handed over by the reader thread, while a quiet connection of the same
// loop stays with its reader thread; a peer that goes away meanwhile is
// noticed by the same wait, and the connection closes on the home thread.
TEST_F(WaitingReaderTest, TheIdleLoopReadsTheCallsItServes) {
  LoopThread loop;
  int quiet_pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quiet_pair), 0);
  auto quiet = com::remote::internal::ServeConnection(quiet_pair[0], factory_.Get(), loop.context(),
                                                      nullptr);
  RawPeer quiet_client(quiet_pair[1]);
  std::atomic<DWORD> closed_on{0};
  auto served = com::remote::internal::ServeConnection(pair_[0], factory_.Get(), loop.context(),
                                                       [&] { closed_on = GetCurrentThreadId(); });
  RawPeer client(pair_[1]);
  constexpr int kCalls = 3;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return HomeWaitsOn(served); }));
    SendCreate(client.fd());
    Frame reply;
    ASSERT_TRUE(client.Read(&reply));
    EXPECT_EQ(ResultOf(reply), S_OK);
  }
  const auto read = FramesReadOf(served);
  EXPECT_EQ(read.by_waiters, uint64_t(kCalls));
  EXPECT_EQ(read.by_reader, 0u);
  EXPECT_EQ(g_served_alive.load(), kCalls);
  EXPECT_FALSE(HomeWaitsOn(quiet));

  ASSERT_TRUE(WaitUntil([&] { return HomeWaitsOn(served); }));
  client.Close();
  EXPECT_TRUE(WaitUntil([] { return g_served_alive.load() == 0; }));
  EXPECT_TRUE(WaitUntil([&] { return closed_on.load() != 0; }));
  EXPECT_EQ(closed_on.load(), loop.id());
  EXPECT_FALSE(HomeWaitsOn(served));
  // The loop goes on taking its messages; the quiet connection's call is
  // read by its reader thread.
  EXPECT_TRUE(PostThreadMessage(loop.id(), WM_USER, 0, 0));
  EXPECT_TRUE(WaitUntil([&] { return loop.user_messages() == 1; }));
  SendCreate(quiet_client.fd());
  Frame answer;
  ASSERT_TRUE(quiet_client.Read(&answer));
  EXPECT_EQ(ResultOf(answer), S_OK);
  EXPECT_EQ(FramesReadOf(quiet).by_reader, 1u);
  com::remote::internal::CloseConnection(quiet);
  EXPECT_EQ(g_served_alive.load(), 0);
}

// A call that reaches a loop in parts is served whole.
TEST_F(WaitingReaderTest, ACallArrivingInPartsIsServedWhole) {
  LoopThread loop;
  auto served =
      com::remote::internal::ServeConnection(pair_[0], factory_.Get(), loop.context(), nullptr);
  RawPeer client(pair_[1]);
  for (const FrameCut& cut : kFrameCuts) {
    SCOPED_TRACE(testing::Message() << cut.cut << " bytes, then " << cut.pause.count() << " us");
    SendCreate(client.fd(), cut);
    Frame reply;
    ASSERT_TRUE(client.Read(&reply));
    EXPECT_EQ(ResultOf(reply), S_OK);
  }
  client.Close();
  EXPECT_TRUE(WaitUntil([] { return g_served_alive.load() == 0; }));
  com::remote::internal::CloseConnection(served);
}

// A reply that arrives in parts is read whole by the caller waiting for it.
TEST_F(WaitingReaderTest, AReplyArrivingInPartsIsReadWhole) {
  std::thread peer([&] {
    RawPeer server(pair_[0]);
    Frame frame;
    if (!server.Read(&frame)) return;
    server.AnswerCreate(frame.call_id);
    for (size_t i = 0; i < std::size(kFrameCuts); ++i) {
      if (!server.Read(&frame)) return;
      server.CutFrames(kFrameCuts[i].cut, kFrameCuts[i].pause);
      server.AnswerText(frame.call_id, u"reply " + std::u16string(i, u'!'));
    }
  });
  IDispatch* object = nullptr;
  ASSERT_EQ(com::remote::internal::CreateRemoteInstance(pair_[1], IID_IDispatch,
                                                        reinterpret_cast<void**>(&object)),
            S_OK);
  ComPtr<ITestCaller> remote = com::MakeDispatchProxy<ITestCaller>(object);
  for (size_t i = 0; i < std::size(kFrameCuts); ++i) {
    SCOPED_TRACE(i);
    Bstr name;
    EXPECT_EQ(remote->GetName(name.Receive()), S_OK);
    EXPECT_EQ(name.View(), u"reply " + std::u16string(i, u'!'));
  }
  remote.Reset();
  object->Release();
  peer.join();
}

// A caller that waits for its reply reads it itself; a peer that closes while
// it waits fails the call.
TEST_F(WaitingReaderTest, TheCallerWaitingForItsReplyReadsIt) {
  constexpr int kCalls = 3;
  std::shared_ptr<com::remote::internal::Connection> connection;
  std::latch connected(1);
  std::thread peer([&] {
    RawPeer server(pair_[0]);
    Frame frame;
    if (!server.Read(&frame)) return;
    server.AnswerCreate(frame.call_id);
    connected.wait();
    for (int i = 0; i <= kCalls; ++i) {
      if (!server.Read(&frame)) return;
      // Answered (or, the last, closed on) only once the caller waits on the socket.
      if (!WaitUntil([&] { return HomeWaitsOn(connection); })) return;
      if (i < kCalls) server.AnswerText(frame.call_id, u"peer " + std::u16string(size_t(i), u'!'));
    }
  });
  IDispatch* object = nullptr;
  ASSERT_EQ(com::remote::internal::CreateRemoteInstance(pair_[1], IID_IDispatch,
                                                        reinterpret_cast<void**>(&object)),
            S_OK);
  connection = ConnectionOf(object);
  ASSERT_TRUE(connection);
  const auto before = FramesReadOf(connection);
  connected.count_down();
  ComPtr<ITestCaller> remote = com::MakeDispatchProxy<ITestCaller>(object);
  for (int i = 0; i < kCalls; ++i) {
    Bstr name;
    EXPECT_EQ(remote->GetName(name.Receive()), S_OK);
    EXPECT_EQ(name.View(), u"peer " + std::u16string(size_t(i), u'!'));
  }
  const auto after = FramesReadOf(connection);
  EXPECT_EQ(after.by_waiters - before.by_waiters, uint64_t(kCalls));
  EXPECT_EQ(after.by_reader, before.by_reader);
  Bstr name;
  EXPECT_EQ(remote->GetName(name.Receive()), RPC_E_DISCONNECTED);
  peer.join();
  remote.Reset();
  object->Release();
}

// Calls nest in both directions while each side's waiting thread reads its
// socket itself: every call runs on its object's home thread.
TEST_F(WaitingReaderTest, ACallArrivingWhileAThreadWaitsIsServedByIt) {
  LoopThread loop;
  auto served =
      com::remote::internal::ServeConnection(pair_[0], factory_.Get(), loop.context(), nullptr);
  IDispatch* object = nullptr;
  ASSERT_EQ(com::remote::internal::CreateRemoteInstance(pair_[1], IID_IDispatch,
                                                        reinterpret_cast<void**>(&object)),
            S_OK);
  ComPtr<ITestCaller> remote = com::MakeDispatchProxy<ITestCaller>(object);
  {
    ComPtr<Served> local = com::MakeComObject<Served>();
    g_served_runs = 0;
    g_served_runs_off_home = 0;
    for (LONG depth : {1, 6}) {
      SCOPED_TRACE(depth);
      LONG count = -1;
      EXPECT_EQ(remote->Bounce(local.Get(), depth, &count), S_OK);
      EXPECT_EQ(count, depth);
    }
    EXPECT_EQ(g_served_runs.load(), (1 + 1) + (6 + 1));  // each depth and the last
    EXPECT_EQ(g_served_runs_off_home.load(), 0);
  }
  remote.Reset();
  object->Release();
  com::remote::internal::CloseConnection(served);
  EXPECT_TRUE(WaitUntil([] { return g_served_alive.load() == 0; }));
}

// Closing a connection wakes the thread that waits on its socket: a caller
// fails its call, and an idle loop goes on serving its other connections and
// taking its messages. Once the loop's thread has ended, its calls are
// refused.
TEST_F(WaitingReaderTest, ClosingWakesWhatWaitsOnTheSocket) {
  {
    RawPeer server(pair_[0]);
    std::shared_ptr<com::remote::internal::Connection> connection;
    std::latch connected(1);
    std::thread closer([&] {
      Frame frame;
      if (!server.Read(&frame)) return;
      server.AnswerCreate(frame.call_id);
      connected.wait();
      if (!server.Read(&frame)) return;  // the call, never answered
      if (WaitUntil([&] { return HomeWaitsOn(connection); })) {
        com::remote::internal::CloseConnection(connection);
      }
    });
    IDispatch* object = nullptr;
    ASSERT_EQ(com::remote::internal::CreateRemoteInstance(pair_[1], IID_IDispatch,
                                                          reinterpret_cast<void**>(&object)),
              S_OK);
    connection = ConnectionOf(object);
    connected.count_down();
    Bstr name;
    EXPECT_EQ(com::MakeDispatchProxy<ITestCaller>(object)->GetName(name.Receive()),
              RPC_E_DISCONNECTED);
    closer.join();
    object->Release();
  }

  LoopThread loop;
  int more[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, more), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_), 0);
  auto staying =
      com::remote::internal::ServeConnection(more[0], factory_.Get(), loop.context(), nullptr);
  auto closing =
      com::remote::internal::ServeConnection(pair_[0], factory_.Get(), loop.context(), nullptr);
  RawPeer closed_peer(pair_[1]), peer(more[1]);
  ASSERT_TRUE(WaitUntil([&] { return HomeWaitsOn(closing); }));
  com::remote::internal::CloseConnection(closing);
  Frame frame;
  EXPECT_FALSE(closed_peer.Read(&frame));  // the end of its input
  EXPECT_TRUE(WaitUntil([&] { return !HomeWaitsOn(closing); }));
  // A call, read by either thread; then the loop waits on that connection
  // again and reads the next call itself. A wake-up for anything else (the
  // closed connection's last work, say) ends that wait and leaves the quiet
  // connection to its reader until its next call: call until the loop waits.
  bool waits = false;
  for (int call = 0; call < 50 && !waits; ++call) {
    SendCreate(peer.fd());
    ASSERT_TRUE(peer.Read(&frame));
    EXPECT_EQ(ResultOf(frame), S_OK);
    for (int i = 0; i < 2000 && !(waits = HomeWaitsOn(staying)); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }
  ASSERT_TRUE(waits);
  const auto before = FramesReadOf(staying);
  SendCreate(peer.fd());
  ASSERT_TRUE(peer.Read(&frame));
  EXPECT_EQ(ResultOf(frame), S_OK);
  EXPECT_EQ(FramesReadOf(staying).by_waiters, before.by_waiters + 1);
  EXPECT_TRUE(PostThreadMessage(loop.id(), WM_USER, 0, 0));
  EXPECT_TRUE(WaitUntil([&] { return loop.user_messages() == 1; }));

  loop.Quit();
  SendCreate(peer.fd());
  ASSERT_TRUE(peer.Read(&frame));
  EXPECT_EQ(ResultOf(frame), RPC_E_SERVERCALL_RETRYLATER);
  com::remote::internal::CloseConnection(staying);
  EXPECT_TRUE(WaitUntil([] { return g_served_alive.load() == 0; }));
}

// A creation's answer that carries no new object of the peer's fails the
// creation as a bad packet: nothing is handed out, nothing crashes.
TEST_F(RemoteTest, ACreationAnsweredWithoutANewObjectIsABadPacket) {
  // The bytes after the result: the reference's kind, then for the peer's
  // object (2) its id (8 bytes) and its dispatch flag.
  struct Case {
    const char* name;
    std::vector<uint8_t> object;
  };
  const Case cases[] = {
      {"no object", {}},
      {"a null object", {0}},
      {"a struct by value", {1, 0}},
      {"an object of the caller's", {3, 7, 0, 0, 0, 0, 0, 0, 0}},
      {"an unknown kind", {9, 7, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"a cut reference", {2, 7, 0}},
      {"an object without IDispatch", {2, 7, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"bytes after the object", {2, 7, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::thread peer([&, fd = pair[0]] {
      RawPeer server(fd);
      Frame frame;
      if (!server.Read(&frame)) return;
      com::remote::Writer w;
      w.U32(uint32_t(S_OK));
      w.Raw(c.object.data(), c.object.size());
      server.Send(FrameType::Return, frame.call_id, w.buffer());
      while (server.Read(&frame)) {
      }
    });
    IDispatch* object = nullptr;
    EXPECT_EQ(com::remote::internal::CreateRemoteInstance(pair[1], IID_IDispatch,
                                                          reinterpret_cast<void**>(&object)),
              RPC_E_INVALID_DATAPACKET);
    EXPECT_EQ(object, nullptr);
    peer.join();
    Pump();
  }
}

// Sets QUORVEL_RUNTIME_DIR for the test's life and puts the old value back.
class RuntimeDirectoryTest : public ClassObjectTest {
 protected:
  void SetUp() override {
    ClassObjectTest::SetUp();
    saved_ = getenv("QUORVEL_RUNTIME_DIR");
    char pattern[] = "/tmp/qvruntime.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    setenv("QUORVEL_RUNTIME_DIR", saved_.c_str(), 1);
    (void)!system(("rm -rf '" + root_ + "'").c_str());
    ClassObjectTest::TearDown();
  }
  std::string saved_;
  std::string root_;
};

TEST_F(RuntimeDirectoryTest, ADirectoryThatIsNotPrivatelyOursIsRefused) {
  // Each case makes the directory the server is pointed at.
  const struct {
    const char* name;
    bool needs_root;
    std::function<bool(const std::string& dir, const std::string& target)> make;
  } kCases[] = {
      {"a symlink to a private directory", false,
       [](const std::string& dir, const std::string& target) {
         return mkdir(target.c_str(), 0700) == 0 && symlink(target.c_str(), dir.c_str()) == 0;
       }},
      {"writable by others", false,
       [](const std::string& dir, const std::string&) {
         return mkdir(dir.c_str(), 0700) == 0 && chmod(dir.c_str(), 0733) == 0;
       }},
      {"another user's", true,
       [](const std::string& dir, const std::string&) {
         return mkdir(dir.c_str(), 0700) == 0 && chown(dir.c_str(), 65534, 65534) == 0;
       }},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    const std::string dir = root_ + "/run" + std::to_string(n);
    const std::string target = root_ + "/target" + std::to_string(n++);
    ASSERT_TRUE(c.make(dir, target));
    setenv("QUORVEL_RUNTIME_DIR", dir.c_str(), 1);
    DWORD cookie = 0;
    EXPECT_EQ(CoRegisterClassObject(kServedClsid, factory_.Get(), CLSCTX_LOCAL_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              E_ACCESSDENIED);
    // Nothing was made through it: no lock file, no socket (only . and ..).
    EXPECT_EQ(CountEntries(dir.c_str()), 2u);
    if (access(target.c_str(), F_OK) == 0) {
      EXPECT_EQ(CountEntries(target.c_str()), 2u);
    }
  }
  // A private directory of ours works, and a fresh one is made so.
  const std::string fresh = root_ + "/fresh/run";
  setenv("QUORVEL_RUNTIME_DIR", fresh.c_str(), 1);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kServedClsid, factory_.Get(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  struct stat st {};
  ASSERT_EQ(lstat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const int fd = RawConnect(com::remote::ClassSocketPath(kServedClsid));
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

// A registration refused because another server holds the class's lock
// leaves that server's socket where it is.
TEST_F(RuntimeDirectoryTest, ARefusedRegistrationLeavesTheServingSocket) {
  const std::string dir = root_ + "/run";
  setenv("QUORVEL_RUNTIME_DIR", dir.c_str(), 1);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string path = com::remote::ClassSocketPath(kServedClsid);
  // Another open of the lock file stands for the other server.
  const int lock = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const int socket_file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(socket_file, 0);
  close(socket_file);
  DWORD cookie = 0;
  EXPECT_EQ(CoRegisterClassObject(kServedClsid, factory_.Get(), CLSCTX_LOCAL_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            CO_E_OBJISREG);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  close(lock);
}

// The runtime copies structs by the contract's identities and member ids.
TEST(StructContractTest, TheRuntimeKnowsTheContractAsItIs) {
  using namespace com::remote::internal;
  EXPECT_EQ(kStructClsid, CLSID_SoapStruct);
  EXPECT_EQ(kStructIid, IID_ISoapStruct);
  const com::InterfaceDesc& desc = ISoapStruct::Description();
  struct {
    DISPID id;
    std::u16string_view name;
  } members[] = {{kStructAddMember, u"AddMember"},
                 {kStructGetFirstMember, u"GetFirstMember"},
                 {kStructGetNextMember, u"GetNextMember"}};
  for (const auto& m : members) {
    const com::MethodDesc* method = desc.FindMethod(m.id);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(std::u16string_view(method->name), m.name);
  }
}

TEST(ShutdownMonitorTest, QuitsTheLoopAfterTheLastUnlock) {
  EXPECT_EQ(CoAddRefServerProcess(), 1u);
  com::remote::StartShutdownMonitor(GetCurrentThreadId(), 10);
  EXPECT_EQ(CoReleaseServerProcess(), 0u);
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);  // until the monitor's quit
  com::remote::StopShutdownMonitor();
  EXPECT_EQ(CoReleaseServerProcess(), 0u);  // never below zero
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                 RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
            S_OK);
}

}  // namespace

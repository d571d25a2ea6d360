// A local server for the tests: serves CLSID_TestRemote until its module has
// stayed unlocked for the delay given as its first argument (milliseconds).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "interfaces/quenlin.h"
#include "interfaces/soapstruct.h"
#include "platform/com/activation.h"
#include "platform/com/module.h"
#include "platform/com/remote/remote.h"
#include "platform/com/remote/testhost/test_remote.h"
#include "platform/thread/message_loop.h"

namespace {

// Thread id of the thread that runs main's message loop, set once in main before the class is
// registered; OnLoopThread compares the calling thread against it.
DWORD g_loop_thread = 0;

// Test object whose methods call back into the caller through dispatch proxies and keep
// per-instance state in kept_ and tag_.
class TestRemote final : public com::ComObject<TestRemote, com::Dispatch<ITestRemote>> {
 public:
  HRESULT Echo(BSTR text, BSTR* result) override {
    *result = SysAllocString(BstrView(text));
    return S_OK;
  }
  HRESULT GetProcessId(LONG* pid) override {
    *pid = LONG(getpid());
    return S_OK;
  }
  HRESULT OnLoopThread(VARIANT_BOOL* result) override {
    *result = GetCurrentThreadId() == g_loop_thread ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  HRESULT VisitCaller(IDispatch* caller, VARIANT_BOOL* result) override {
    *result = VARIANT_FALSE;
    ComPtr<ITestCaller> peer = com::MakeDispatchProxy<ITestCaller>(caller);
    if (!peer) return E_POINTER;
    Bstr name;
    Variant record;
    if (HRESULT hr = peer->GetName(name.Receive()); FAILED(hr)) return hr;
    if (HRESULT hr = peer->GetRecord(record.Receive()); FAILED(hr)) return hr;
    // The record arrived by value: it is a struct of this process.
    ComPtr<ISoapStruct> fields = com::QueryInterfacePtr<ISoapStruct>(record.pdispVal);
    // Only a VT_DISPATCH record that also yields ISoapStruct is accepted; anything else gives
    // DISP_E_TYPEMISMATCH before any member is read.
    if (record.vt != VT_DISPATCH || !fields) return DISP_E_TYPEMISMATCH;
    Variant count;
    VARIANT_BOOL ok = VARIANT_FALSE;
    Bstr count_name(u"Count");
    fields->GetMember(count_name.Get(), count.Receive(), &ok);
    // Count must exist and convert to a 4-byte integer; a record with Count 4 is written back with
    // Count 5.
    if (!ok || FAILED(count.ChangeType(VT_I4))) return E_FAIL;
    // The ok flags of SetMember and AddMember are not checked, so only PutRecord and AddNote
    // failures reach the caller.
    fields->SetMember(count_name.Get(), Variant::FromI4(count.lVal + 1), &ok);
    Bstr seen(u"SeenBy"), ns(u"urn:test");
    fields->AddMember(seen.Get(), ns.Get(), Variant::FromText(name.View()), &ok);
    if (HRESULT hr = peer->PutRecord(record); FAILED(hr)) return hr;
    Bstr note(u"visited " + std::u16string(name.View()));
    if (HRESULT hr = peer->AddNote(note.Get()); FAILED(hr)) return hr;
    *result = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT Bounce(IDispatch* peer, LONG depth, LONG* count) override {
    *count = 0;
    // Depth 0 or less answers 0 without calling out. Otherwise the count is the peer's count plus
    // one, so depth 1 gives the peer's answer for depth 0, plus one.
    if (depth <= 0) return S_OK;
    ComPtr<ITestCaller> caller = com::MakeDispatchProxy<ITestCaller>(peer);
    if (!caller) return E_POINTER;
    LONG inner = 0;
    if (HRESULT hr = caller->Bounce(this, depth - 1, &inner); FAILED(hr)) return hr;
    *count = inner + 1;
    return S_OK;
  }
  HRESULT Reflect(VARIANT value, VARIANT* result) override { return VariantCopy(result, &value); }
  HRESULT Twice(LONG* value, BSTR* text, VARIANT* old) override {
    // old takes the value before doubling. For example, 7 and "ab" give old 7, value 14 and text
    // "abab".
    VariantInit(old);
    old->vt = VT_I4;
    old->lVal = *value;
    *value *= 2;
    const std::u16string doubled =
        std::u16string(BstrView(*text)) + std::u16string(BstrView(*text));
    // The incoming string is freed only after the doubled copy has been built from it.
    SysFreeString(*text);
    *text = SysAllocString(doubled);
    return S_OK;
  }
  // Reads the urn:test Session header block, adds a Reply header holding Count plus one, and sets
  // a Server fault whose text is "answered " followed by Who.
  HRESULT AnswerMessage(IDispatch* message, VARIANT_BOOL* result) override {
    *result = VARIANT_FALSE;
    ComPtr<Iquenlin2> m = com::MakeDispatchProxy<Iquenlin2>(message);
    if (!m) return E_POINTER;
    Bstr ns(u"urn:test"), session(u"Session"), reply(u"Reply"), none;
    Variant content;
    VARIANT_BOOL ok = VARIANT_FALSE;
    if (HRESULT hr = m->GetHeaderElem(ns.Get(), session.Get(), content.Receive(), &ok); FAILED(hr))
      return hr;
    if (!ok) return E_FAIL;
    // The block's struct came by value: a struct of this process.
    ComPtr<ISoapStruct> fields = com::QueryInterfacePtr<ISoapStruct>(content.pdispVal);
    if (content.vt != VT_DISPATCH || !fields) return DISP_E_TYPEMISMATCH;
    Variant count, who;
    fields->GetMember(Bstr(u"Count").Get(), count.Receive(), &ok);
    if (!ok || FAILED(count.ChangeType(VT_I4))) return E_FAIL;
    fields->GetMember(Bstr(u"Who").Get(), who.Receive(), &ok);
    if (!ok || FAILED(who.ChangeType(VT_BSTR))) return E_FAIL;
    if (HRESULT hr = m->AddHeaderElem(ns.Get(), reply.Get(), Variant::FromI4(count.lVal + 1),
                                      VARIANT_FALSE, none.Get(), &ok);
        FAILED(hr) || !ok)
      return FAILED(hr) ? hr : E_FAIL;
    Bstr text(u"answered " + std::u16string(BstrView(who.bstrVal)));
    if (HRESULT hr =
            m->SetSOAPFault(Bstr(u"Server").Get(), none.Get(), text.Get(), VARIANT_FALSE, &ok);
        FAILED(hr) || !ok)
      return FAILED(hr) ? hr : E_FAIL;
    *result = VARIANT_TRUE;
    return S_OK;
  }
  HRESULT ReadFault(IDispatch* message, VARIANT_BOOL set, VARIANT_BOOL* before, LONG* version,
                    VARIANT_BOOL* after) override {
    // The proxy is kept past this call so that KeptFault can ask the same message again later.
    kept_ = com::MakeDispatchProxy<Iquenlin2>(message);
    if (!kept_) return E_POINTER;
    // before and after bracket the optional SetSOAPFault, so the caller sees whether setting the
    // fault here changed the message's fault state.
    if (HRESULT hr = kept_->IsSOAPFault(before); FAILED(hr)) return hr;
    if (HRESULT hr = kept_->GetSOAPVersion(version); FAILED(hr)) return hr;
    if (set == VARIANT_TRUE) {
      Bstr code(u"Server"), none, text(u"set over there");
      VARIANT_BOOL ok = VARIANT_FALSE;
      if (HRESULT hr = kept_->SetSOAPFault(code.Get(), none.Get(), text.Get(), VARIANT_FALSE, &ok);
          FAILED(hr) || !ok)
        return FAILED(hr) ? hr : E_FAIL;
    }
    return kept_->IsSOAPFault(after);
  }
  HRESULT KeptFault(VARIANT_BOOL* result) override {
    // E_UNEXPECTED until ReadFault has stored a message.
    return kept_ ? kept_->IsSOAPFault(result) : E_UNEXPECTED;
  }
  HRESULT Remember(BSTR tag) override {
    // Remember and Recall share tag_ only within one instance, so Recall returns what the last
    // Remember on this same object stored.
    tag_ = BstrView(tag);
    return S_OK;
  }
  HRESULT Recall(IDispatch* caller, BSTR* tag) override {
    ComPtr<ITestCaller> peer = com::MakeDispatchProxy<ITestCaller>(caller);
    if (!peer) return E_POINTER;
    // The tag is sent to the caller as a note before it is returned, so a failed AddNote leaves
    // tag unset.
    if (HRESULT hr = peer->AddNote(Bstr(tag_).Get()); FAILED(hr)) return hr;
    *tag = SysAllocString(tag_);
    return S_OK;
  }
  HRESULT TakeTwice(IDispatch* message, BSTR name, VARIANT* first, VARIANT* second) override {
    VariantInit(first);
    VariantInit(second);
    ComPtr<Iquenlin2> m = com::MakeDispatchProxy<Iquenlin2>(message);
    if (!m) return E_POINTER;
    Bstr ns(u"urn:test");
    VARIANT_BOOL found = VARIANT_FALSE;
    if (HRESULT hr = m->GetHeaderElem(ns.Get(), name, first, &found); FAILED(hr)) return hr;
    // The same header is read twice into separate variants. found is overwritten by the second
    // read and not checked.
    return m->GetHeaderElem(ns.Get(), name, second, &found);
  }
  HRESULT Die() override {
    kill(getpid(), SIGKILL);
    // pause blocks until the SIGKILL ends the process, so the return below is not reached.
    pause();
    return S_OK;
  }

 private:
  ComPtr<Iquenlin2> kept_;
  std::u16string tag_;
};

}  // namespace

int main(int argc, char** argv) {
  // Each start is written down (those that then find the class served
  // too), for the tests that count them.
  if (const char* log = getenv("QV_TEST_HOST_STARTS")) {
    // O_APPEND keeps each start's line whole when several hosts append at once. If the open fails,
    // the line is skipped and startup goes on.
    const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const std::string line = std::to_string(getpid()) + "\n";
    if (fd >= 0) (void)!write(fd, line.data(), line.size());
    if (fd >= 0) close(fd);
  }
  // atol turns a non-numeric argument into 0. Without an argument, the library's shutdown delay is
  // used.
  const DWORD linger = argc > 1 ? DWORD(atol(argv[1])) : com::remote::kLocalServerShutdownDelayMs;
  // The exit codes tell the failure points apart: 1 means COM init failed and 2 means registration
  // failed.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  g_loop_thread = GetCurrentThreadId();
  ComPtr<com::ClassFactory> factory =
      com::MakeComObject<com::ClassFactory>(&com::CreateInstance<TestRemote>);
  DWORD cookie = 0;
  // Registering suspended and then resuming makes the class object visible to clients only after
  // registration has fully succeeded.
  if (FAILED(CoRegisterClassObject(CLSID_TestRemote, factory.Get(), CLSCTX_LOCAL_SERVER,
                                   REGCLS_MULTIPLEUSE | REGCLS_SUSPENDED, &cookie)) ||
      FAILED(CoResumeClassObjects())) {
    return 2;
  }
  // Started only after registration, with the loop thread and linger delay; serving continues
  // until GetMessage returns 0 or an error.
  com::remote::StartShutdownMonitor(g_loop_thread, linger);
  MSG msg;
  while (GetMessage(&msg, nullptr, 0, 0) > 0) DispatchMessage(&msg);
  // Teardown runs in reverse of setup: the monitor stops, the class is revoked, the factory is
  // released, and then COM is uninitialized.
  com::remote::StopShutdownMonitor();
  CoRevokeClassObject(cookie);
  factory.Reset();
  CoUninitialize();
  return 0;
}

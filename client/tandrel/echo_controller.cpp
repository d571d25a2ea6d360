/*
 * Runs one echoDataFile round trip for the demo and saves what comes back. OnInvoke binds a
 * SoapClient through the WSDL and builds an ISoapStruct with fileName and fileData, where the data
 * is a byte array in base64 mode and a temporary storage otherwise. It invokes the operation,
 * checks the answer and hands the echoed data to SaveBytes or SaveAttachment. Those ask the picker
 * for a target and write it through WriteReplacing. Every failure sends one fixed text through the
 * notifier and ends the exchange, and a cancelled picker ends it silently.
 */
#include "client/tandrel/echo_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "client/soap_client.h"
#include "dime/payload.h"
#include "interfaces/soapstruct.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/byte_array.h"
#include "platform/text/text.h"

namespace tandrel {
namespace {

// Files go to and from storage in large pieces: one read and one storage
// write per block.
constexpr size_t kBlock = 64 * 1024;
// Passed with an empty id and type when the answer's storage is wrapped in a DimePayload for
// reading.
constexpr uint32_t kUnnamedTypeFormat = 3;

// Each text is the single notification for the failure it names; nothing after it in the exchange
// runs.
constexpr char kInitFailed[] = "Failed to initialize client!";
constexpr char kStructFailed[] = "Failed to instantiate struct object!";
constexpr char kArrayFailed[] = "Failed to create request message byte array!";
constexpr char kPayloadFailed[] = "Failed to create request message payload object!";
constexpr char kInvokeFailed[] = "Invocation failed!";
constexpr char kFaultReturned[] = "Fault Message returned!";
constexpr char kReturnNotStruct[] = "QueryInterface() on return value failed!";
constexpr char kNoFileName[] = "Failed to find filename from response!";
constexpr char kNoFileData[] = "Failed to find echoed file in response!";
constexpr char kNoAttachment[] = "QueryInterface() call on DIME attachment pointer failed!";
constexpr char kSaveFailed[] = "Failed to save echoed file!";

// Owns one descriptor and closes it when the scope ends, if it is non-negative; copying is deleted
// so no descriptor is closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `length` bytes, retrying short reads; -1 on an error.
ssize_t ReadFull(int fd, uint8_t* buffer, size_t length) {
  // Only end of file stops the loop early, so a result below `length` means the file had fewer
  // bytes than asked for.
  size_t done = 0;
  while (done < length) {
    const ssize_t n = read(fd, buffer + done, length - done);
    // An interrupted read is simply retried and does not count as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

// Writes all `length` bytes, retrying partial and interrupted writes. A write of zero bytes counts
// as failure, since looping on it would never finish.
bool WriteFull(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// A regular file opened for reading, with its size; -1 for anything else.
int OpenRegular(const std::string& path, uint64_t* size) {
  if (path.empty()) return -1;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Directories, pipes and devices are refused, so st_size is a real byte count the callers can
  // allocate and compare against.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

// Writes `path` through a temporary file beside it, renamed over it only when
// every block was written, so a failure leaves the old file as it was.
// `next` fills a block and answers its length, or -1 on an error.
bool WriteReplacing(const std::string& path,
                    const std::function<ssize_t(uint8_t*, size_t)>& next) {
  const std::filesystem::path target(path);
  // Appended, not "." + name: GCC 12's -Wrestrict misfires on that form at -O2.
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string temp = (target.parent_path() / name).string();
  // mkstemp fills in the XXXXXX of `temp` in place and creates the file. Keeping it in the
  // target's directory lets the later rename replace the target directly.
  const int raw = mkstemp(temp.data());
  if (raw < 0) return false;
  Fd fd(raw);
  struct stat old {};
  // The umask can only be read by setting it, so it is set to 0 and restored at once.
  const mode_t mask = umask(0);
  umask(mask);
  // An existing target keeps its permission bits; a new one gets 0666 less the umask, so umask 022
  // gives 0644.
  const mode_t mode = stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : (0666 & ~mask);
  bool ok = fchmod(fd.get(), mode) == 0;
  std::vector<uint8_t> block(kBlock);
  while (ok) {
    const ssize_t n = next(block.data(), block.size());
    if (n < 0 || !WriteFull(fd.get(), block.data(), static_cast<size_t>(n))) {
      ok = false;
    } else if (static_cast<size_t>(n) < block.size()) {
      // A short block means the source is exhausted. When its length is an exact multiple of
      // kBlock, the next call answers 0 and ends the loop after an empty write.
      break;
    }
  }
  // The data is synced before the rename, so the name never points at a file whose bytes are still
  // unwritten. If any step fails, the temporary file is removed and the old target stays.
  ok = ok && fsync(fd.get()) == 0 && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

std::string DirectoryOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}
std::string FileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

// Reads the whole regular file into a new byte array, or answers null on any failure.
SAFEARRAY* ReadFileToByteArray(const std::string& path) {
  uint64_t size = 0;
  const int raw = OpenRegular(path, &size);
  if (raw < 0) return nullptr;
  Fd fd(raw);
  // Files too large for a ULONG count are refused.
  if (size > std::numeric_limits<ULONG>::max()) return nullptr;
  // At least one byte is allocated, so an empty file still gets a buffer and becomes an empty
  // array.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size > 0 ? size : 1]);
  if (!buffer) return nullptr;
  const ssize_t n = ReadFull(fd.get(), buffer.get(), static_cast<size_t>(size));
  // A file that shrank since fstat is refused rather than sent short.
  if (n < 0 || static_cast<uint64_t>(n) != size) return nullptr;
  return com::MakeByteArray(buffer.get(), static_cast<size_t>(size));
}

// Copies the file in kBlock pieces into a stream named u"" inside a temporary storage that is
// deleted on release. Any read or write failure answers an empty pointer.
ComPtr<IStorage> CreateDimePayloadFromFile(const std::string& path) {
  uint64_t size = 0;
  const int raw = OpenRegular(path, &size);
  if (raw < 0) return {};
  Fd fd(raw);
  ComPtr<IStorage> storage;
  if (FAILED(StgCreateDocfile(nullptr,
                              STGM_CREATE | STGM_READWRITE | STGM_SHARE_EXCLUSIVE |
                                  STGM_DELETEONRELEASE,
                              0, storage.Receive()))) {
    return {};
  }
  ComPtr<IStream> stream;
  if (FAILED(storage->CreateStream(u"", STGM_CREATE | STGM_WRITE | STGM_SHARE_EXCLUSIVE,
                                   stream.Receive()))) {
    return {};
  }
  std::vector<uint8_t> block(kBlock);
  for (;;) {
    const ssize_t n = ReadFull(fd.get(), block.data(), block.size());
    if (n < 0) return {};
    ULONG written = 0;
    if (n > 0 && (FAILED(stream->Write(block.data(), static_cast<ULONG>(n), &written)) ||
                  written != static_cast<ULONG>(n))) {
      return {};
    }
    // An empty file leaves the stream empty: the first read returns 0, nothing is written, and the
    // loop ends.
    if (static_cast<size_t>(n) < block.size()) break;
  }
  return storage;
}

// A timeout of 0 means the client falls back to the DimeProxyProfile timeout.
EchoController::EchoController(FilePicker& picker, Notifier& notifier, uint32_t timeout_ms)
    : picker_(picker), notifier_(notifier), timeout_ms_(timeout_ms) {}

// Opens the picker at the current path's directory and name. A cancel keeps `current`, and a
// chosen path is made absolute.
std::string EchoController::OnBrowse(const std::string& current) {
  const std::optional<std::string> chosen = picker_.PickOpen(
      {"Select file to send in echoDataFile request", DirectoryOf(current), FileNameOf(current)});
  if (!chosen) return current;
  return std::filesystem::absolute(*chosen).string();
}

// Offers the sent file's directory and "echoed_" plus its name, so /tmp/in.bin is offered as
// /tmp/echoed_in.bin. An empty result means the user cancelled.
std::string EchoController::SaveEchoedFile(const std::string& name) {
  const std::optional<std::string> chosen =
      picker_.PickSave({"Save echoed file as...", DirectoryOf(name), "echoed_" + FileNameOf(name)});
  return chosen ? *chosen : std::string();
}

// With no runner set, the step runs inline on the caller's thread.
void EchoController::RunExchange(const std::function<void()>& step) {
  if (runner_ != nullptr) {
    runner_->Run(step);
  } else {
    step();
  }
}

void EchoController::OnInvoke(const std::string& wsdl_url, const std::string& path, int mode) {
  client::SoapClient soap(client::DimeProxyProfile(),
                          timeout_ms_ != 0 ? timeout_ms_ : client::DimeProxyProfile().timeout_ms);
  bool bound = false;
  RunExchange([&] {
    bound = soap.Initialize(wsdl_url, "TandrelDIMESvc", "TandrelDIMERpcPort", "",
                            "Quorvel echoDataFile Client/1.0", {}, false, false, 0);
  });
  if (!bound) {
    notifier_.Notify(kInitFailed);
    return;
  }
  ComPtr<ISoapStruct> request;
  if (FAILED(CoCreateInstance(CLSID_SoapStruct, nullptr, CLSCTX_SERVER, ISoapStruct::kIid,
                              request.ReceiveVoid())) ||
      !request) {
    notifier_.Notify(kStructFailed);
    return;
  }
  VARIANT_BOOL ok = VARIANT_FALSE;
  {
    Bstr member(u"fileName");
    Variant name = Variant::FromText(text::Widen(path));
    request->SetMember(member.Get(), name, &ok);
  }
  Variant data;
  // Base64 mode sends a byte array; any other mode sends the storage as a VT_UNKNOWN attachment.
  if (mode == kModeBase64) {
    SAFEARRAY* array = ReadFileToByteArray(path);
    if (array == nullptr) {
      notifier_.Notify(kArrayFailed);
      return;
    }
    data = com::ByteArrayVariant(array);
  } else {
    ComPtr<IStorage> storage = CreateDimePayloadFromFile(path);
    if (!storage) {
      notifier_.Notify(kPayloadFailed);
      return;
    }
    data.vt = VT_UNKNOWN;
    // The storage reference moves into the variant, leaving `storage` empty.
    data.punkVal = storage.Detach();
  }
  {
    Bstr member(u"fileData");
    request->SetMember(member.Get(), data, &ok);
  }
  Variant argument;
  // The pointer is written straight into the argument, and vt is set only after it is known to be
  // valid.
  if (FAILED(request->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&argument.pdispVal))) ||
      argument.pdispVal == nullptr) {
    notifier_.Notify(kStructFailed);
    return;
  }
  argument.vt = VT_DISPATCH;
  // The argument's own IDispatch reference keeps the struct alive, so the request pointer can be
  // dropped.
  request.Reset();

  const std::u16string names[] = {u"inputDataFile"};
  Variant result;
  bool invoked = false;
  RunExchange([&] { invoked = soap.Invoke(u"echoDataFile", names, &argument, 1, &result); });
  if (!invoked) {
    notifier_.Notify(kInvokeFailed);
    return;
  }
  if (soap.IsFaultResponse()) {
    notifier_.Notify(kFaultReturned);
    return;
  }
  // A 204 answer leaves the result empty: only a real struct goes on.
  ComPtr<ISoapStruct> answer;
  if (result.vt != VT_DISPATCH || result.pdispVal == nullptr ||
      FAILED(result.pdispVal->QueryInterface(ISoapStruct::kIid, answer.ReceiveVoid())) ||
      !answer) {
    notifier_.Notify(kReturnNotStruct);
    return;
  }
  // Counts as found only when the call succeeds and reports the member as present.
  const auto member = [&answer](std::u16string_view name, Variant* value) {
    Bstr n(name);
    VARIANT_BOOL found = VARIANT_FALSE;
    return SUCCEEDED(answer->GetMember(n.Get(), value, &found)) && found;
  };
  Variant echoed_name;
  if (!member(u"fileName", &echoed_name)) {
    notifier_.Notify(kNoFileName);
    return;
  }
  Variant echoed_data;
  if (!member(u"fileData", &echoed_data)) {
    notifier_.Notify(kNoFileData);
    return;
  }
  std::string name;
  // A name that is not a BSTR stays empty, so the save dialog offers just "echoed_".
  if (echoed_name.vt == VT_BSTR) {
    name = text::Narrow(std::u16string_view(echoed_name.bstrVal, SysStringLen(echoed_name.bstrVal)));
  }
  if (mode == kModeBase64) {
    SaveBytes(name, echoed_data);
  } else {
    SaveAttachment(name, echoed_data);
  }
}

// Accepts only a one-dimensional byte array. Its element count comes from the bounds, and a picker
// cancel returns without any notice.
void EchoController::SaveBytes(const std::string& name, const VARIANT& data) {
  SAFEARRAY* array = data.vt == (VT_ARRAY | VT_UI1) ? data.parray : nullptr;
  LONG low = 0;
  LONG high = -1;
  if (array == nullptr || SafeArrayGetDim(array) != 1 ||
      FAILED(SafeArrayGetLBound(array, 1, &low)) || FAILED(SafeArrayGetUBound(array, 1, &high))) {
    notifier_.Notify(kNoFileData);
    return;
  }
  const std::string chosen = SaveEchoedFile(name);
  if (chosen.empty()) return;
  const com::ScopedArrayAccess access(array);
  if (!access.ok()) {
    notifier_.Notify(kSaveFailed);
    return;
  }
  const auto* bytes = access.As<const uint8_t>();
  // The arithmetic is done in 64 bits, so bounds 0..4096 give 4097 bytes without LONG overflow.
  size_t left = static_cast<size_t>(static_cast<int64_t>(high) - low + 1);
  const bool saved = WriteReplacing(chosen, [&](uint8_t* block, size_t capacity) -> ssize_t {
    const size_t n = left < capacity ? left : capacity;
    std::memcpy(block, bytes, n);
    bytes += n;
    left -= n;
    return static_cast<ssize_t>(n);
  });
  if (!saved) notifier_.Notify(kSaveFailed);
}

// Takes the attachment as an IUnknown or IDispatch that answers for IStorage. It asks for the save
// target only after the payload is built, and opens the stream only once a target was chosen.
void EchoController::SaveAttachment(const std::string& name, const VARIANT& data) {
  IUnknown* object = data.vt == VT_UNKNOWN    ? data.punkVal
                     : data.vt == VT_DISPATCH ? data.pdispVal
                                              : nullptr;
  ComPtr<IStorage> storage;
  if (object == nullptr || FAILED(object->QueryInterface(IID_IStorage, storage.ReceiveVoid())) ||
      !storage) {
    notifier_.Notify(kNoAttachment);
    return;
  }
  dime::DimePayload payload(storage.Get(), "", "", kUnnamedTypeFormat);
  storage.Reset();
  const std::string chosen = SaveEchoedFile(name);
  if (chosen.empty()) return;
  if (!payload.OpenStream()) {
    notifier_.Notify(kSaveFailed);
    return;
  }
  const bool saved = WriteReplacing(chosen, [&](uint8_t* block, size_t capacity) -> ssize_t {
    uint32_t read = 0;
    if (!payload.Read(block, static_cast<uint32_t>(capacity), &read)) return -1;
    return static_cast<ssize_t>(read);
  });
  // The payload is closed whether or not the write succeeded.
  payload.Close();
  if (!saved) notifier_.Notify(kSaveFailed);
}

}  // namespace tandrel

/*
 * Provides a temporary IStorage that holds one unnamed stream, with its bytes either in memory or
 * in an unlinked temporary file. StgCreateDocfile always uses the file, while
 * StgCreateSpillingDocfile starts in memory and moves to a file once the bytes pass the given
 * limit. A TempStream keeps its own position and reads, writes, sizes and resizes through the
 * storage's ReadAt, WriteAt, Size and Resize. An atomic flag taken in NewStream and given back by
 * the stream's destructor allows only one open stream at a time.
 */
#include "platform/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "platform/com/object.h"

namespace {

// The access bits of a mode, compared with STGM_READ, STGM_WRITE and STGM_READWRITE; both bits set
// is refused as a flag error.
constexpr DWORD kAccessMask = 0x3;
// Positions and sizes are kept at or below the largest off_t, so the offsets passed to pread,
// pwrite and ftruncate cannot overflow.
constexpr ULONGLONG kMaxOffset = static_cast<ULONGLONG>(std::numeric_limits<off_t>::max());

bool IsUnnamed(LPCOLESTR name) { return name == nullptr || name[0] == u'\0'; }

// Full-medium errors become STG_E_MEDIUMFULL and every other error STG_E_WRITEFAULT.
HRESULT WriteError(int err) {
  return (err == ENOSPC || err == EDQUOT || err == EFBIG) ? STG_E_MEDIUMFULL : STG_E_WRITEFAULT;
}

int OpenUnlinkedFile() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  // O_TMPFILE creates a file with no name in dir, which goes away when the last descriptor closes.
  int fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Some file systems have no O_TMPFILE: make a named file and unlink it at once.
  std::string path = std::string(dir) + "/quorvel-stg-XXXXXX";
  fd = mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  // Leaves errno from a failed open or mkostemp for the caller to map to an HRESULT.
  unlink(path.c_str());
  return fd;
}

// The stream's bytes: in memory while they fit in `memory_limit_` (when one
// is given), else in the unlinked file, which is made on the first write or
// resize past the limit and kept until the storage goes. Only the open stream
// touches them, and only one stream is open at a time.
class TempDocfile final : public com::ComObject<TempDocfile, IStorage> {
 public:
  // fd is -1 for a storage that starts in memory; memory_limit_ is ignored once a file exists.
  TempDocfile(int fd, DWORD mode, ULONG memory_limit)
      : fd_(fd), mode_(mode), memory_limit_(memory_limit) {}

  HRESULT CreateStream(LPCOLESTR name, DWORD mode, IStream** stream) override;
  HRESULT OpenStream(LPCOLESTR name, DWORD mode, IStream** stream) override;
  HRESULT Stat(STATSTG* stat, DWORD /*flag*/) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    *stat = STATSTG{nullptr, STGTY_STORAGE, 0, mode_};
    return S_OK;
  }

  HRESULT ReadAt(ULONGLONG at, char* out, ULONG cb, ULONG* done);
  HRESULT WriteAt(ULONGLONG at, const char* in, ULONG cb, ULONG* done);
  HRESULT Size(ULONGLONG* size);
  HRESULT Resize(ULONGLONG size);
  // Called from TempStream's destructor so the next CreateStream or OpenStream can succeed.
  void StreamClosed() { stream_open_.store(false, std::memory_order_release); }

 private:
  ~TempDocfile() override {
    if (fd_ >= 0) close(fd_);
  }
  HRESULT NewStream(DWORD mode, IStream** stream);
  // Room in memory for `size` bytes: false when they belong in the file.
  bool FitsInMemory(ULONGLONG size) const { return fd_ < 0 && size <= memory_limit_; }
  HRESULT GrowMemory(size_t size);
  // Moves the bytes to a new file; on failure they stay in memory, unchanged.
  HRESULT MoveToFile();

  int fd_;  // -1 while the bytes are in memory
  const DWORD mode_;
  const ULONG memory_limit_;
  std::vector<char> memory_;
  // Set by the first successful CreateStream; OpenStream needs it, and CreateStream without
  // STGM_CREATE is refused once it is set.
  std::atomic<bool> stream_exists_{false};
  // True while a stream object exists; taken with a compare-exchange in NewStream.
  std::atomic<bool> stream_open_{false};
  friend class com::ComObject<TempDocfile, IStorage>;
};

class TempStream final : public com::ComObject<TempStream, IStream> {
 public:
  TempStream(TempDocfile* storage, DWORD mode) : storage_(storage), mode_(mode) {}

  HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
    if (read) *read = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    // Only a write-only stream is refused; read and read-write streams may read.
    if ((mode_ & kAccessMask) == STGM_WRITE) return STG_E_ACCESSDENIED;
    ULONG done = 0;
    const HRESULT hr = storage_->ReadAt(position_, static_cast<char*>(pv), cb, &done);
    // Advances by the bytes actually read, even when ReadAt fails partway.
    position_ += done;
    if (read) *read = done;
    return hr;
  }

  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    if (written) *written = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    if ((mode_ & kAccessMask) == STGM_READ) return STG_E_ACCESSDENIED;
    // Keeps the end of the write within kMaxOffset: at position kMaxOffset any non-empty write is
    // refused.
    if (cb > kMaxOffset - position_) return STG_E_MEDIUMFULL;
    ULONG done = 0;
    const HRESULT hr = storage_->WriteAt(position_, static_cast<const char*>(pv), cb, &done);
    position_ += done;
    if (written) *written = done;
    return hr;
  }

  HRESULT Seek(LONGLONG move, DWORD origin, ULONGLONG* new_position) override {
    ULONGLONG base = 0;
    switch (origin) {
      case STREAM_SEEK_SET:
        break;
      case STREAM_SEEK_CUR:
        base = position_;
        break;
      case STREAM_SEEK_END:
        // Seeking from the end uses the current size, in memory or from fstat.
        if (HRESULT hr = storage_->Size(&base); FAILED(hr)) return hr;
        break;
      default:
        return STG_E_INVALIDFUNCTION;
    }
    ULONGLONG target;
    if (move < 0) {
      // Negated in unsigned arithmetic so the most negative LONGLONG does not overflow.
      const ULONGLONG back = ULONGLONG(0) - static_cast<ULONGLONG>(move);
      // Moving before offset 0 fails and leaves the position unchanged.
      if (back > base) return STG_E_INVALIDFUNCTION;
      target = base - back;
    } else {
      // Seeking past the end is allowed; a later write fills the gap with zeros, either by vector
      // resize or as a file hole.
      if (static_cast<ULONGLONG>(move) > kMaxOffset - base) return STG_E_INVALIDFUNCTION;
      target = base + static_cast<ULONGLONG>(move);
    }
    position_ = target;
    if (new_position) *new_position = target;
    return S_OK;
  }

  HRESULT SetSize(ULONGLONG size) override {
    if ((mode_ & kAccessMask) == STGM_READ) return STG_E_ACCESSDENIED;
    if (size > kMaxOffset) return STG_E_MEDIUMFULL;
    // Sizes above the memory limit move the bytes to the file.
    return storage_->Resize(size);
  }

  HRESULT Stat(STATSTG* stat, DWORD /*flag*/) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    ULONGLONG size = 0;
    if (HRESULT hr = storage_->Size(&size); FAILED(hr)) return hr;
    *stat = STATSTG{nullptr, STGTY_STREAM, size, mode_};
    return S_OK;
  }

 private:
  // Gives back the open-stream slot in the body. storage_ is released afterwards, when members are
  // destroyed.
  ~TempStream() override { storage_->StreamClosed(); }

  // The stream keeps its storage, and with it the file, alive.
  ComPtr<TempDocfile> storage_;
  const DWORD mode_;
  ULONGLONG position_ = 0;
  friend class com::ComObject<TempStream, IStream>;
};

HRESULT TempDocfile::ReadAt(ULONGLONG at, char* out, ULONG cb, ULONG* done) {
  *done = 0;
  if (fd_ < 0) {
    // A read at or past the end succeeds with zero bytes.
    if (at >= memory_.size()) return S_OK;
    const auto n = static_cast<ULONG>(std::min<ULONGLONG>(cb, memory_.size() - at));
    if (n > 0) std::memcpy(out, memory_.data() + at, n);
    *done = n;
    return S_OK;
  }
  // Loops over short reads until cb bytes arrive or end of file; EINTR retries.
  while (*done < cb) {
    const ssize_t n = pread(fd_, out + *done, cb - *done, static_cast<off_t>(at + *done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return STG_E_READFAULT;
    }
    if (n == 0) break;  // end of stream
    *done += static_cast<ULONG>(n);
  }
  return S_OK;
}

HRESULT TempDocfile::WriteAt(ULONGLONG at, const char* in, ULONG cb, ULONG* done) {
  *done = 0;
  if (fd_ < 0 && cb > 0) {
    // With a limit of 100, a write of 20 bytes at 90 needs 110 bytes and moves everything to the
    // file first.
    if (FitsInMemory(at + cb)) {
      if (at + cb > memory_.size()) {
        if (HRESULT hr = GrowMemory(static_cast<size_t>(at + cb)); FAILED(hr)) return hr;
      }
      // GrowMemory has already sized the vector, zero-filling any gap before at.
      std::memcpy(memory_.data() + at, in, cb);
      *done = cb;
      return S_OK;
    }
    if (HRESULT hr = MoveToFile(); FAILED(hr)) return hr;
  }
  while (*done < cb) {
    const ssize_t n = pwrite(fd_, in + *done, cb - *done, static_cast<off_t>(at + *done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      // A pwrite that writes nothing is treated as a full medium instead of being retried.
      return WriteError(n == 0 ? ENOSPC : errno);  // no progress: never loop on it
    }
    *done += static_cast<ULONG>(n);
  }
  return S_OK;
}

HRESULT TempDocfile::Size(ULONGLONG* size) {
  if (fd_ < 0) {
    *size = memory_.size();
    return S_OK;
  }
  struct stat st;
  if (fstat(fd_, &st) != 0) return STG_E_READFAULT;
  *size = static_cast<ULONGLONG>(st.st_size);
  return S_OK;
}

HRESULT TempDocfile::Resize(ULONGLONG size) {
  // Shrinking in memory keeps the vector's capacity; only the size changes.
  if (FitsInMemory(size)) {
    if (size > memory_.size()) return GrowMemory(static_cast<size_t>(size));
    memory_.resize(static_cast<size_t>(size));
    return S_OK;
  }
  if (fd_ < 0) {
    if (HRESULT hr = MoveToFile(); FAILED(hr)) return hr;
  }
  // Growing the file with ftruncate reads back as zeros.
  while (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return WriteError(errno);
  }
  return S_OK;
}

// Never holds more than the limit, whatever a vector's growth would pick.
HRESULT TempDocfile::GrowMemory(size_t size) {
  try {
    if (size > memory_.capacity()) {
      // Capacity 1000, size 1500 and limit 1800 reserve min(max(1500, 2000), 1800) = 1800 bytes.
      memory_.reserve(std::min<size_t>(std::max(size, 2 * memory_.capacity()), memory_limit_));
    }
    memory_.resize(size);
  } catch (const std::bad_alloc&) {
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

HRESULT TempDocfile::MoveToFile() {
  // Leaves errno from the failed open for WriteError.
  const int fd = OpenUnlinkedFile();
  if (fd < 0) return WriteError(errno);
  for (size_t done = 0; done < memory_.size();) {
    const ssize_t n = pwrite(fd, memory_.data() + done, memory_.size() - done,
                             static_cast<off_t>(done));
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      const int err = n == 0 ? ENOSPC : errno;
      close(fd);
      return WriteError(err);
    }
    done += static_cast<size_t>(n);
  }
  // fd_ is set only once every byte is copied, so a failure leaves the storage in memory.
  fd_ = fd;
  // Swapping with an empty vector frees the capacity, which clear would keep.
  std::vector<char>().swap(memory_);
  return S_OK;
}

HRESULT TempDocfile::NewStream(DWORD mode, IStream** stream) {
  bool expected = false;
  // Fails with STG_E_ACCESSDENIED while another stream is open.
  if (!stream_open_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return STG_E_ACCESSDENIED;
  }
  *stream = new (std::nothrow) TempStream(this, mode);
  if (*stream == nullptr) {
    // Gives the slot back when allocation fails.
    stream_open_.store(false, std::memory_order_release);
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

HRESULT TempDocfile::CreateStream(LPCOLESTR name, DWORD mode, IStream** stream) {
  if (!stream) return STG_E_INVALIDPOINTER;
  *stream = nullptr;
  if (!IsUnnamed(name)) return STG_E_INVALIDNAME;
  // Exclusive sharing is required, and both access bits set is refused.
  if (!(mode & STGM_SHARE_EXCLUSIVE) || (mode & kAccessMask) == kAccessMask) {
    return STG_E_INVALIDFLAG;
  }
  if (stream_exists_.load(std::memory_order_acquire) && !(mode & STGM_CREATE)) {
    return STG_E_FILEALREADYEXISTS;
  }
  // The slot is taken before Resize(0), so no other stream sees the bytes being emptied.
  if (HRESULT hr = NewStream(mode, stream); FAILED(hr)) return hr;
  // Replacing the stream empties it; nobody else can have it open now.
  if (HRESULT hr = Resize(0); FAILED(hr)) {
    (*stream)->Release();
    *stream = nullptr;
    return hr;
  }
  // Marked only after the empty stream exists, so a failed create leaves OpenStream failing as
  // before.
  stream_exists_.store(true, std::memory_order_release);
  return S_OK;
}

HRESULT TempDocfile::OpenStream(LPCOLESTR name, DWORD mode, IStream** stream) {
  if (!stream) return STG_E_INVALIDPOINTER;
  *stream = nullptr;
  if (!IsUnnamed(name)) return STG_E_INVALIDNAME;
  if (!(mode & STGM_SHARE_EXCLUSIVE) || (mode & kAccessMask) == kAccessMask) {
    return STG_E_INVALIDFLAG;
  }
  // Fails until CreateStream has succeeded once.
  if (!stream_exists_.load(std::memory_order_acquire)) return STG_E_FILENOTFOUND;
  return NewStream(mode, stream);
}

HRESULT CheckDocfileArguments(LPCOLESTR name, DWORD mode, IStorage** storage) {
  if (!storage) return STG_E_INVALIDPOINTER;
  *storage = nullptr;
  // Only a null name is accepted.
  if (name != nullptr) return STG_E_INVALIDNAME;
  constexpr DWORD kRequired = STGM_DELETEONRELEASE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
  // The mode must ask for delete-on-release, exclusive sharing and read-write access.
  if ((mode & kRequired) != kRequired || (mode & kAccessMask) != STGM_READWRITE) {
    return STG_E_INVALIDFLAG;
  }
  return S_OK;
}

}  // namespace

HRESULT StgCreateDocfile(LPCOLESTR name, DWORD mode, DWORD /*reserved*/, IStorage** storage) {
  if (HRESULT hr = CheckDocfileArguments(name, mode, storage); FAILED(hr)) return hr;
  const int fd = OpenUnlinkedFile();
  // Reads errno left by OpenUnlinkedFile; every error other than a full medium becomes
  // STG_E_ACCESSDENIED.
  if (fd < 0) return errno == ENOSPC || errno == EDQUOT ? STG_E_MEDIUMFULL : STG_E_ACCESSDENIED;
  *storage = new (std::nothrow) TempDocfile(fd, mode, 0);
  if (*storage == nullptr) {
    ::close(fd);
    return STG_E_INSUFFICIENTMEMORY;
  }
  return S_OK;
}

HRESULT StgCreateSpillingDocfile(DWORD mode, ULONG memory_bytes, IStorage** storage) {
  if (HRESULT hr = CheckDocfileArguments(nullptr, mode, storage); FAILED(hr)) return hr;
  *storage = new (std::nothrow) TempDocfile(-1, mode, memory_bytes);
  return *storage == nullptr ? STG_E_INSUFFICIENTMEMORY : S_OK;
}

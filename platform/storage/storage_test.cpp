/*
 * Tests the temporary compound-file storage: round trips, seeking and sizing, access and sharing
 * modes, refusal of names and flags it does not model, spilling from memory to a file at a bound,
 * failure of that spill, the file's lifetime, and interface queries, plus the fault-injecting test
 * storage. A temporary file is detected by counting this process's descriptors that point at
 * deleted files, so tests compare that count before and after. The parameterized suite runs every
 * case against three backings.
 */
#include "platform/storage/storage.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/storage/testing/faulty_storage.h"

namespace {

// Carries STGM_CREATE on top of the flags StgCreateDocfile requires. Dropping STGM_DELETEONRELEASE
// or using STGM_READ instead of STGM_READWRITE is refused, as RefusesWhatItDoesNotModel checks.
constexpr DWORD kDocfileMode =
    STGM_DELETEONRELEASE | STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE;
// STGM_CREATE here makes Create() empty any existing stream instead of failing with
// STG_E_FILEALREADYEXISTS.
constexpr DWORD kWriteMode = STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE;
constexpr DWORD kReadMode = STGM_SHARE_EXCLUSIVE | STGM_READ;

// Open descriptors of this process that point at deleted files.
int DeletedFilesOpen() {
  // Returns -1 when /proc/self/fd cannot be opened, which the lifetime test asserts against.
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    char link[512];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    // readlink does not terminate its result, so one byte is kept free for the terminator. The "."
    // and ".." entries are not links, so n is not positive and they are skipped.
    const ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = '\0';
    // Linux marks the link target of an unlinked file with "(deleted)", and the storage's
    // temporary file is unlinked as soon as it is made.
    if (std::strstr(link, "(deleted)")) ++count;
  }
  closedir(dir);
  return count;
}

// Every stream behaves the same whether its bytes are in a file from the
// start, stay in memory, or move to a file partway (a bound of 16 bytes).
enum class Backing { File, Memory, MovesToFile };

class StorageTest : public testing::TestWithParam<Backing> {
 protected:
  // The 1 MiB bound is far above the largest stream in this suite (2001 bytes), so Memory never
  // spills. The 16-byte bound is crossed by any stream that grows past 16 bytes, for example
  // SetSize(1000).
  void SetUp() override {
    switch (GetParam()) {
      case Backing::File:
        ASSERT_EQ(StgCreateDocfile(nullptr, kDocfileMode, 0, storage_.Receive()), S_OK);
        break;
      case Backing::Memory:
        ASSERT_EQ(StgCreateSpillingDocfile(kDocfileMode, 1 << 20, storage_.Receive()), S_OK);
        break;
      case Backing::MovesToFile:
        ASSERT_EQ(StgCreateSpillingDocfile(kDocfileMode, 16, storage_.Receive()), S_OK);
        break;
    }
  }
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only compile in functions
  // returning void. On failure it returns an empty pointer.
  ComPtr<IStream> Create() {
    ComPtr<IStream> s;
    EXPECT_EQ(storage_->CreateStream(u"", kWriteMode, s.Receive()), S_OK);
    return s;
  }
  ComPtr<IStream> Open(DWORD mode = kReadMode) {
    ComPtr<IStream> s;
    EXPECT_EQ(storage_->OpenStream(u"", mode, s.Receive()), S_OK);
    return s;
  }
  static ULONGLONG Size(IStream* s) {
    STATSTG st{};
    EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.type, STGTY_STREAM);
    return st.cbSize;
  }
  ComPtr<IStorage> storage_;
};

TEST_P(StorageTest, BytesWrittenAreReadBackAfterReopening) {
  auto w = Create();
  ULONG n = 0;
  EXPECT_EQ(w->Write("hello world", 11, &n), S_OK);
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(Size(w.Get()), 11u);
  // The writer must be released first: while one stream object is open, OpenStream is
  // STG_E_ACCESSDENIED.
  w.Reset();

  auto r = Open();
  char buf[32] = {};
  EXPECT_EQ(r->Read(buf, sizeof buf, &n), S_OK);  // short only at the end
  EXPECT_EQ(n, 11u);
  EXPECT_EQ(std::string(buf, n), "hello world");
  // At the end of the stream, Read still succeeds and reports 0 bytes.
  EXPECT_EQ(r->Read(buf, sizeof buf, &n), S_OK);
  EXPECT_EQ(n, 0u);
}

TEST_P(StorageTest, SeekAndSetSizeMoveWithinTheStream) {
  auto s = Create();
  // Create() opens write-only, so the stream is reopened read-write for the reads below.
  s.Reset();
  s = Open(STGM_SHARE_EXCLUSIVE | STGM_READWRITE);
  ASSERT_EQ(s->Write("abcdef", 6, nullptr), S_OK);
  ULONGLONG pos = 0;
  // The size is 6, so -4 from the end gives position 2.
  EXPECT_EQ(s->Seek(-4, STREAM_SEEK_END, &pos), S_OK);
  EXPECT_EQ(pos, 2u);
  char c[2];
  ULONG n = 0;
  EXPECT_EQ(s->Read(c, 2, &n), S_OK);
  EXPECT_EQ(std::string(c, n), "cd");
  // The two-byte read left the position at 4, so -1 gives 3.
  EXPECT_EQ(s->Seek(-1, STREAM_SEEK_CUR, &pos), S_OK);
  EXPECT_EQ(pos, 3u);
  // 6 - 7 = -1 lies before the start, so the seek fails and the position stays at 3.
  EXPECT_EQ(s->Seek(-7, STREAM_SEEK_END, &pos), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(pos, 3u);
  // 9 is not one of the three STREAM_SEEK origins.
  EXPECT_EQ(s->Seek(0, 9, nullptr), STG_E_INVALIDFUNCTION);

  EXPECT_EQ(s->SetSize(2), S_OK);
  EXPECT_EQ(Size(s.Get()), 2u);
  EXPECT_EQ(s->SetSize(1000), S_OK);
  EXPECT_EQ(Size(s.Get()), 1000u);
  // Writing past the end leaves a zero-filled gap.
  EXPECT_EQ(s->Seek(2000, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(s->Write("z", 1, nullptr), S_OK);
  EXPECT_EQ(Size(s.Get()), 2001u);
  // 1500 lies in the gap between the 1000-byte size and the byte written at 2000.
  EXPECT_EQ(s->Seek(1500, STREAM_SEEK_SET, nullptr), S_OK);
  EXPECT_EQ(s->Read(c, 1, &n), S_OK);
  EXPECT_EQ(c[0], 0);
}

TEST_P(StorageTest, AccessModesAreEnforced) {
  auto w = Create();
  char c;
  // n is preset to a nonzero value to show that Read stores the count of 0 even when it fails.
  ULONG n = 7;
  EXPECT_EQ(w->Read(&c, 1, &n), STG_E_ACCESSDENIED);
  EXPECT_EQ(n, 0u);
  w.Reset();
  auto r = Open();
  EXPECT_EQ(r->Write("x", 1, &n), STG_E_ACCESSDENIED);
  EXPECT_EQ(r->SetSize(0), STG_E_ACCESSDENIED);
}

TEST_P(StorageTest, OnlyOneStreamObjectAtATime) {
  ComPtr<IStream> s;
  // No stream exists before CreateStream.
  EXPECT_EQ(storage_->OpenStream(u"", kReadMode, s.Receive()), STG_E_FILENOTFOUND);
  auto w = Create();
  EXPECT_EQ(storage_->OpenStream(u"", kReadMode, s.Receive()), STG_E_ACCESSDENIED);
  EXPECT_EQ(storage_->CreateStream(u"", kWriteMode, s.Receive()), STG_E_ACCESSDENIED);
  // A refused call leaves the out pointer empty.
  EXPECT_FALSE(s);
  w.Reset();
  // A null name means the same unnamed stream as "".
  EXPECT_EQ(storage_->OpenStream(nullptr, kReadMode, s.Receive()), S_OK);
}

TEST_P(StorageTest, CreateReplacesTheStreamOnlyWithCreateFlag) {
  auto w = Create();
  ASSERT_EQ(w->Write("old", 3, nullptr), S_OK);
  w.Reset();
  // Without STGM_CREATE, the existing 3-byte stream is not replaced.
  EXPECT_EQ(storage_->CreateStream(u"", STGM_SHARE_EXCLUSIVE | STGM_WRITE, w.Receive()),
            STG_E_FILEALREADYEXISTS);
  w = Create();
  EXPECT_EQ(Size(w.Get()), 0u);
}

TEST_P(StorageTest, RefusesWhatItDoesNotModel) {
  ComPtr<IStream> s;
  EXPECT_EQ(storage_->CreateStream(u"named", kWriteMode, s.Receive()), STG_E_INVALIDNAME);
  // The mode lacks STGM_SHARE_EXCLUSIVE.
  EXPECT_EQ(storage_->CreateStream(u"", STGM_WRITE, s.Receive()), STG_E_INVALIDFLAG);
  EXPECT_EQ(storage_->OpenStream(u"named", kReadMode, s.Receive()), STG_E_INVALIDNAME);

  ComPtr<IStorage> other;
  EXPECT_EQ(StgCreateDocfile(u"file.stg", kDocfileMode, 0, other.Receive()), STG_E_INVALIDNAME);
  // The mode lacks STGM_DELETEONRELEASE.
  EXPECT_EQ(StgCreateDocfile(nullptr, STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE, 0,
                             other.Receive()),
            STG_E_INVALIDFLAG);
  // STGM_READ instead of STGM_READWRITE.
  EXPECT_EQ(StgCreateDocfile(nullptr, STGM_DELETEONRELEASE | STGM_SHARE_EXCLUSIVE | STGM_READ, 0,
                             other.Receive()),
            STG_E_INVALIDFLAG);
  EXPECT_FALSE(other);
}

INSTANTIATE_TEST_SUITE_P(Backings, StorageTest,
                         testing::Values(Backing::File, Backing::Memory, Backing::MovesToFile));

// The bytes cycle through 23 letters starting at 'a', so each byte depends on its offset. A
// misplaced or dropped piece therefore shows up in the comparison.
std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// A bound of 64 bytes, written in the given pieces: whether the bytes end up
// in a file, and that they read, seek and stat the same either way.
TEST(SpillingStorage, MovesToAFileOnlyPastItsBound) {
  constexpr ULONG kBound = 64;
  struct Case {
    const char* name;
    std::vector<ULONG> writes;
    bool in_file;
  };
  // The bound is inclusive, so exactly 64 bytes stay in memory while 64 followed by 1 (65 bytes)
  // spills.
  const Case cases[] = {
      {"stays small", {10, 20}, false},
      {"exactly the bound", {40, 24}, false},
      {"crosses in one write", {100}, true},
      {"crosses in several", {30, 30, 30, 30}, true},
      {"crosses after filling it", {64, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = DeletedFilesOpen();
    ComPtr<IStorage> storage;
    ASSERT_EQ(StgCreateSpillingDocfile(kDocfileMode, kBound, storage.Receive()), S_OK);
    std::string want;
    {
      ComPtr<IStream> w;
      ASSERT_EQ(storage->CreateStream(u"", kWriteMode, w.Receive()), S_OK);
      for (ULONG size : c.writes) {
        // Takes the next slice of the pattern so the stream equals Pattern(total). With writes
        // {30, 30}, the second piece is Pattern(60).substr(30).
        const std::string piece = Pattern(want.size() + size).substr(want.size());
        ULONG n = 0;
        ASSERT_EQ(w->Write(piece.data(), size, &n), S_OK);
        ASSERT_EQ(n, size);
        want += piece;
      }
    }
    EXPECT_EQ(DeletedFilesOpen(), before + (c.in_file ? 1 : 0));

    ComPtr<IStream> r;
    ASSERT_EQ(storage->OpenStream(u"", kReadMode, r.Receive()), S_OK);
    STATSTG st{};
    ASSERT_EQ(r->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize, want.size());
    // Asks for 8 more bytes than exist, to check that the read stops at the end.
    std::string got(want.size() + 8, '\0');
    ULONG n = 0;
    ASSERT_EQ(r->Read(got.data(), static_cast<ULONG>(got.size()), &n), S_OK);
    EXPECT_EQ(got.substr(0, n), want);
    ULONGLONG pos = 0;
    // Reading 16 bytes from 7 before the end must return only those 7 bytes.
    ASSERT_EQ(r->Seek(-7, STREAM_SEEK_END, &pos), S_OK);
    EXPECT_EQ(pos, want.size() - 7);
    ASSERT_EQ(r->Read(got.data(), 16, &n), S_OK);
    EXPECT_EQ(got.substr(0, n), want.substr(want.size() - 7));
    r.Reset();
    storage.Reset();
    // Once the stream and storage are released, any spilled file is closed, and the count returns
    // to its earlier value.
    EXPECT_EQ(DeletedFilesOpen(), before);
  }
}

// Where no file can be made, the write that needs one fails whole and the
// bytes already written stay; once a file can be made, the stream goes on.
TEST(SpillingStorage, AFailedMoveKeepsTheBytesInMemory) {
  const char* old_dir = std::getenv("TMPDIR");
  // The old value is saved so TMPDIR can be restored exactly, including its absence.
  const std::string saved = old_dir ? old_dir : "";
  ComPtr<IStorage> storage;
  ASSERT_EQ(StgCreateSpillingDocfile(kDocfileMode, 16, storage.Receive()), S_OK);
  ComPtr<IStream> s;
  ASSERT_EQ(storage->CreateStream(u"", STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_READWRITE,
                                  s.Receive()),
            S_OK);
  ASSERT_EQ(s->Write("0123456789", 10, nullptr), S_OK);

  // Points TMPDIR at a directory expected not to exist, so the temporary file cannot be made.
  setenv("TMPDIR", "/nonexistent-quorvel-dir", 1);
  ULONG n = 7;
  // Both calls would take the 10-byte stream past the 16-byte bound: to 20 bytes, and to 100
  // bytes.
  const HRESULT write = s->Write("abcdefghij", 10, &n);
  const HRESULT resize = s->SetSize(100);
  // TMPDIR is restored before any assertion, because a failing ASSERT returns early and would
  // leave the environment changed for later tests.
  if (old_dir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(write, STG_E_WRITEFAULT);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(resize, STG_E_WRITEFAULT);
  STATSTG st{};
  ASSERT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(st.cbSize, 10u);

  // Seeks explicitly instead of relying on the position the failed calls left.
  ASSERT_EQ(s->Seek(10, STREAM_SEEK_SET, nullptr), S_OK);
  // With TMPDIR restored, this write spills to a file and succeeds.
  ASSERT_EQ(s->Write("abcdefghij", 10, &n), S_OK);
  ASSERT_EQ(s->Seek(0, STREAM_SEEK_SET, nullptr), S_OK);
  char buf[32];
  ASSERT_EQ(s->Read(buf, sizeof buf, &n), S_OK);
  EXPECT_EQ(std::string(buf, n), "0123456789abcdefghij");
}

TEST(StorageLifetime, FileIsGoneFromDiskAndFreedOnLastRelease) {
  const int before = DeletedFilesOpen();
  ASSERT_GE(before, 0);
  ComPtr<IStorage> storage;
  ASSERT_EQ(StgCreateDocfile(nullptr, kDocfileMode, 0, storage.Receive()), S_OK);
  EXPECT_EQ(DeletedFilesOpen(), before + 1);  // held open, never visible by name

  ComPtr<IStream> stream;
  ASSERT_EQ(storage->CreateStream(u"", kWriteMode, stream.Receive()), S_OK);
  // Releasing the storage while the stream is open must not free the file.
  storage.Reset();
  // The open stream keeps the file alive on its own.
  EXPECT_EQ(stream->Write("still here", 10, nullptr), S_OK);
  EXPECT_EQ(DeletedFilesOpen(), before + 1);
  stream.Reset();
  EXPECT_EQ(DeletedFilesOpen(), before);
}

TEST(StorageLifetime, CrossesInterfacesAsIUnknown) {
  ComPtr<IStorage> storage;
  ASSERT_EQ(StgCreateDocfile(nullptr, kDocfileMode, 0, storage.Receive()), S_OK);
  // The storage is passed on as its IUnknown. Querying it back must yield the same object, and
  // querying for IStream must fail.
  IUnknown* unknown = storage.Get();
  auto again = com::QueryInterfacePtr<IStorage>(unknown);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Get(), storage.Get());
  EXPECT_FALSE(com::QueryInterfacePtr<IStream>(unknown));
}

// The test expects the plan to act as follows: create_stream sets what CreateStream returns;
// write_budget caps the bytes a write takes; short_count turns the resulting STG_E_MEDIUMFULL into
// S_OK with a short count; streams_made counts only successful creations.
TEST(FaultyStorage, FailsWhereThePlanSays) {
  auto plan = std::make_shared<storage::testing::FaultPlan>();
  ComPtr<IStorage> storage;
  ASSERT_EQ(storage::testing::CreateFaultyDocfile(plan, storage.Receive()), S_OK);
  ComPtr<IStream> s;
  plan->create_stream = STG_E_MEDIUMFULL;
  EXPECT_EQ(storage->CreateStream(u"", kWriteMode, s.Receive()), STG_E_MEDIUMFULL);
  plan->create_stream = S_OK;
  ASSERT_EQ(storage->CreateStream(u"", kWriteMode, s.Receive()), S_OK);
  plan->write_budget = 5;
  ULONG n = 0;
  EXPECT_EQ(s->Write("abcdefgh", 8, &n), STG_E_MEDIUMFULL);
  EXPECT_EQ(n, 5u);
  plan->write_budget = 2;
  plan->short_count = true;
  EXPECT_EQ(s->Write("abcdefgh", 8, &n), S_OK);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(plan->streams_made, 1);
}

}  // namespace

/*
 * Tests the automation value codec and the frame reader from wire.h. Values are encoded with
 * EncodeVariant and read back with DecodeVariant through NoObjects, a codec that accepts only a
 * null object. The value tests check exact round trips, refused types and references, cut input,
 * huge array counts, nesting depth and mismatched array element types. FrameReadTest gives each
 * case a Unix socket pair, writes frames to fds_[1] and reads them from fds_[0] with a
 * FrameReader. Frames are read either waiting (Read) or not (TryRead), including frames split
 * across receives or packed into one.
 */
#include "platform/com/remote/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/remote/remote.h"

namespace com::remote {
namespace {

// Values without objects: an object is refused both ways.
class NoObjects final : public ObjectCodec {
 public:
  // A non-null object gets E_NOTIMPL, so any value holding a real object fails to encode; a null
  // object is written as one zero byte.
  HRESULT EncodeObject(Writer& w, IUnknown* object, int) override {
    if (object) return E_NOTIMPL;
    w.U8(0);
    return S_OK;
  }
  // Reads the single byte EncodeObject writes; a short input or any kind but zero gives
  // RPC_E_INVALID_DATAPACKET, with *out already cleared.
  HRESULT DecodeObject(Reader& r, bool, IUnknown** out, int) override {
    *out = nullptr;
    uint8_t kind = 0;
    return r.U8(&kind) && kind == 0 ? S_OK : RPC_E_INVALID_DATAPACKET;
  }
};

// A failed encode is recorded as a test failure, but whatever bytes the writer holds are still
// returned.
std::string Encode(const VARIANT& v, bool allow_byref = false) {
  NoObjects none;
  Writer w;
  EXPECT_EQ(EncodeVariant(w, v, none, allow_byref), S_OK);
  return w.buffer();
}

// A decode that succeeds but leaves bytes unread counts as E_FAIL, so each round trip must consume
// exactly what was written.
HRESULT Decode(const std::string& bytes, Variant* out, VARTYPE* ref = nullptr) {
  NoObjects none;
  Reader r(bytes);
  const HRESULT hr = DecodeVariant(r, out->Receive(), none, ref);
  if (SUCCEEDED(hr) && !r.AtEnd()) return E_FAIL;
  return hr;
}

// Copies `size` bytes of `value` to the start of the union (llVal is 8 bytes wide); size 0 copies
// nothing, which VT_NULL uses.
Variant Make(VARTYPE vt, const void* value, size_t size) {
  Variant v;
  v.vt = vt;
  memcpy(&v.llVal, value, size);
  return v;
}

// Lower bound -1 with 2 elements gives rows -1 and 0; lower bound 5 with 3 elements gives columns
// 5 to 7, so (-1, 5) holds -5 and (0, 6) holds 6.
SAFEARRAY* Matrix() {
  // 2 x 3, lower bounds -1 and 5, values 10 * i + j.
  SAFEARRAYBOUND bounds[2] = {{2, -1}, {3, 5}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
  for (LONG i = -1; i <= 0; ++i) {
    for (LONG j = 5; j <= 7; ++j) {
      LONG idx[2] = {i, j};
      LONG value = 10 * i + j;
      SafeArrayPutElement(psa, idx, &value);
    }
  }
  return psa;
}

// Every value decodes to what was sent, and re-encodes to the same bytes.
TEST(WireTest, ValuesCrossExactly) {
  // Order matters: the checks after the loop take cases[3] (raw bool), [11] (null string), [12]
  // (odd byte length) and [13] (matrix).
  std::vector<Variant> cases;
  const int8_t i1 = -5;
  const uint16_t raw_bool = 0x1234;  // not a canonical boolean: kept as is
  const LONG i4 = -123456;
  const double r8 = 1.0 / 3.0;
  const LONGLONG cy = -99999999999LL;
  cases.push_back(Variant());
  cases.push_back(Make(VT_NULL, &i4, 0));
  cases.push_back(Make(VT_I1, &i1, 1));
  cases.push_back(Make(VT_BOOL, &raw_bool, 2));
  cases.push_back(Make(VT_I4, &i4, 4));
  cases.push_back(Make(VT_ERROR, &i4, 4));
  cases.push_back(Make(VT_R8, &r8, 8));
  cases.push_back(Make(VT_CY, &cy, 8));
  cases.push_back(Make(VT_DATE, &r8, 8));
  Variant dec;
  dec.vt = VT_DECIMAL;
  // Scale 7, a negative sign and both high and low words set, so every part of the decimal must
  // survive.
  dec.decVal = DECIMAL{0, 7, DECIMAL_NEG, 0xDEADBEEF, 0x0123456789ABCDEFull};
  cases.push_back(std::move(dec));
  cases.push_back(Variant::FromText(std::u16string(u"a\0b", 3)));  // embedded NUL
  Variant null_text;
  null_text.vt = VT_BSTR;  // a null string is not the empty one
  cases.push_back(std::move(null_text));
  Variant odd;
  odd.vt = VT_BSTR;
  // Three bytes is not a whole number of UTF-16 units, so the codec must keep the byte length, not
  // a character count.
  odd.bstrVal = SysAllocStringByteLen("abc", 3);
  cases.push_back(std::move(odd));
  Variant matrix;
  matrix.vt = VT_ARRAY | VT_I4;
  matrix.parray = Matrix();
  cases.push_back(std::move(matrix));
  Variant mixed;  // an array of variants holding a string and an array
  mixed.vt = VT_ARRAY | VT_VARIANT;
  // Lower bound 1 with two elements: index 1 gets a string and index 2 a nested array.
  mixed.parray = SafeArrayCreateVector(VT_VARIANT, 1, 2);
  {
    Variant text = Variant::FromText(u"x");
    LONG i = 1;
    SafeArrayPutElement(mixed.parray, &i, &text);
    Variant inner;
    inner.vt = VT_ARRAY | VT_I4;
    inner.parray = Matrix();
    i = 2;
    SafeArrayPutElement(mixed.parray, &i, &inner);
  }
  cases.push_back(std::move(mixed));
  Variant empty_array;
  empty_array.vt = VT_ARRAY | VT_BSTR;
  // Zero elements, yet its element type and bound must still cross.
  empty_array.parray = SafeArrayCreateVector(VT_BSTR, 0, 0);
  cases.push_back(std::move(empty_array));

  // Matching type plus identical re-encoded bytes stands in for comparing every field.
  for (const Variant& v : cases) {
    SCOPED_TRACE(v.vt);
    const std::string bytes = Encode(v);
    Variant back;
    ASSERT_EQ(Decode(bytes, &back), S_OK);
    EXPECT_EQ(back.vt, v.vt);
    EXPECT_EQ(Encode(back), bytes);
  }
  Variant back;
  ASSERT_EQ(Decode(Encode(cases[3]), &back), S_OK);
  EXPECT_EQ(uint16_t(back.boolVal), raw_bool);
  ASSERT_EQ(Decode(Encode(cases[11]), &back), S_OK);
  EXPECT_EQ(back.bstrVal, nullptr);
  ASSERT_EQ(Decode(Encode(cases[12]), &back), S_OK);
  EXPECT_EQ(SysStringByteLen(back.bstrVal), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.bstrVal), 3), "abc");
  ASSERT_EQ(Decode(Encode(cases[13]), &back), S_OK);
  LONG lbound = 0, value = 0;
  // The decoded matrix keeps lower bounds -1 and 5, and element (0, 6), written as 10 * 0 + 6,
  // reads back as 6.
  EXPECT_EQ(SafeArrayGetLBound(back.parray, 1, &lbound), S_OK);
  EXPECT_EQ(lbound, -1);
  EXPECT_EQ(SafeArrayGetLBound(back.parray, 2, &lbound), S_OK);
  EXPECT_EQ(lbound, 5);
  LONG idx[2] = {0, 6};
  EXPECT_EQ(SafeArrayGetElement(back.parray, idx, &value), S_OK);
  EXPECT_EQ(value, 6);
}

TEST(WireTest, ByReferenceOnlyWhereAllowed) {
  LONG target = 41;
  Variant ref;
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  NoObjects none;
  Writer w;
  // Outside a call's arguments a by-reference variant is refused.
  EXPECT_EQ(EncodeVariant(w, ref, none, /*allow_byref=*/false), DISP_E_BADVARTYPE);
  const std::string bytes = Encode(ref, /*allow_byref=*/true);
  Variant back;
  VARTYPE ref_type = 0;
  // The reference type comes back through ref_type while `back` holds the plain VT_I4 value 41.
  ASSERT_EQ(Decode(bytes, &back, &ref_type), S_OK);
  EXPECT_EQ(ref_type, VT_BYREF | VT_I4);
  EXPECT_EQ(back.vt, VT_I4);
  EXPECT_EQ(back.lVal, 41);
  // A reader that takes no references refuses one.
  EXPECT_EQ(Decode(bytes, &back), DISP_E_BADVARTYPE);
  ref.Detach();  // it points at a local
}

TEST(WireTest, TypesThatCannotCrossAreRefused) {
  NoObjects none;
  // Each type must be refused when encoding, and when decoding a bare type tag with nothing after
  // it.
  for (VARTYPE vt : {VARTYPE(36) /* a record */, VARTYPE(VT_ARRAY | VT_EMPTY), VARTYPE(VT_VARIANT),
                     VARTYPE(0x0FFF)}) {
    SCOPED_TRACE(vt);
    Variant v;
    v.vt = vt;
    Writer w;
    EXPECT_EQ(EncodeVariant(w, v, none, false), DISP_E_BADVARTYPE);
    // Reset so that `v` is destroyed as empty, since its union holds nothing matching the refused
    // type.
    v.vt = VT_EMPTY;
    Writer raw;
    raw.U16(vt);
    Variant back;
    EXPECT_TRUE(FAILED(Decode(raw.buffer(), &back)));
    EXPECT_EQ(back.vt, VT_EMPTY);
  }
}

// Every cut of a valid message fails cleanly: no crash, nothing leaked.
TEST(WireTest, TruncatedInputFailsAtEveryLength) {
  Variant mixed;
  mixed.vt = VT_ARRAY | VT_VARIANT;
  mixed.parray = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  Variant text = Variant::FromText(u"hello");
  Variant inner;
  inner.vt = VT_ARRAY | VT_I4;
  inner.parray = Matrix();
  LONG i = 0;
  SafeArrayPutElement(mixed.parray, &i, &text);
  i = 2;
  SafeArrayPutElement(mixed.parray, &i, &inner);
  const std::string bytes = Encode(mixed);
  // Every prefix, from empty up to one byte short, must fail and leave `back` empty; element 1 of
  // `mixed` stays empty, so some cuts fall around an empty variant.
  for (size_t n = 0; n < bytes.size(); ++n) {
    Variant back;
    EXPECT_TRUE(FAILED(Decode(bytes.substr(0, n), &back))) << n;
    EXPECT_EQ(back.vt, VT_EMPTY);
  }
}

TEST(WireTest, ArrayCountsBeyondTheInputAreRefusedBeforeAllocating) {
  Writer w;
  w.U16(VT_ARRAY | VT_R8);
  w.U8(1);
  w.U16(VT_R8);
  w.U16(2);
  for (int d = 0; d < 2; ++d) {
    w.U32(0);
    // The second word of each dimension is its element count, 2^28 here, so two dimensions give
    // 2^56 elements of 8 bytes, far beyond the input; the decoder must refuse this with
    // E_INVALIDARG rather than allocate.
    w.U32(0x10000000);  // 2^56 elements in all
  }
  Variant back;
  EXPECT_EQ(Decode(w.buffer(), &back), E_INVALIDARG);
}

TEST(WireTest, NestingIsBounded) {
  // Arrays of variants, each holding the next, deeper than allowed.
  Writer w;
  // Writes kMaxValueDepth + 3 nested one-element arrays of variants, closed by an empty variant;
  // decoding must fail at the depth limit.
  for (int d = 0; d <= kMaxValueDepth + 2; ++d) {
    w.U16(VT_ARRAY | VT_VARIANT);
    w.U8(1);
    w.U16(VT_VARIANT);
    w.U16(1);
    w.U32(0);
    w.U32(1);
  }
  w.U16(VT_EMPTY);
  Variant back;
  EXPECT_TRUE(FAILED(Decode(w.buffer(), &back)));
}

// An empty dimension anywhere keeps the others' bounds: 10 x 0 is not 0 x 0.
TEST(WireTest, ArraysWithAnEmptyDimensionCrossExactly) {
  const struct {
    ULONG first, second;
  } kShapes[] = {{10, 0}, {0, 10}, {0, 0}};
  for (const auto& shape : kShapes) {
    for (VARTYPE vt : {VARTYPE(VT_I4), VARTYPE(VT_BSTR), VARTYPE(VT_VARIANT)}) {
      SCOPED_TRACE(testing::Message() << shape.first << " x " << shape.second << " vt " << vt);
      // Lower bounds 3 and -2: for 10 x 0, one dimension runs from 3 to 12 and the other, with no
      // elements, has upper bound -3, one below its lower bound.
      SAFEARRAYBOUND bounds[2] = {{shape.first, 3}, {shape.second, -2}};
      Variant v;
      v.vt = VARTYPE(VT_ARRAY | vt);
      v.parray = SafeArrayCreate(vt, 2, bounds);
      ASSERT_NE(v.parray, nullptr);
      const std::string bytes = Encode(v);
      Variant back;
      ASSERT_EQ(Decode(bytes, &back), S_OK);
      ASSERT_EQ(back.vt, v.vt);
      ASSERT_EQ(SafeArrayGetDim(back.parray), 2u);
      for (UINT d = 1; d <= 2; ++d) {
        LONG lower = 0, upper = 0, want_lower = 0, want_upper = 0;
        EXPECT_EQ(SafeArrayGetLBound(back.parray, d, &lower), S_OK);
        EXPECT_EQ(SafeArrayGetUBound(back.parray, d, &upper), S_OK);
        // The expected bounds come from the source array, so the check does not depend on how an
        // empty dimension's upper bound is computed.
        SafeArrayGetLBound(v.parray, d, &want_lower);
        SafeArrayGetUBound(v.parray, d, &want_upper);
        EXPECT_EQ(lower, want_lower);
        EXPECT_EQ(upper, want_upper);
      }
      EXPECT_EQ(Encode(back), bytes);
    }
  }
}

// A value claiming one element type must not carry an array of another: the
// receiver would read integers as strings.
TEST(WireTest, AnArrayOfAnotherTypeThanItsValueClaimsIsRefused) {
  Variant ints;
  ints.vt = VT_ARRAY | VT_I4;
  ints.parray = SafeArrayCreateVector(VT_I4, 0, 2);
  std::string bytes = Encode(ints);
  for (VARTYPE claimed : {VARTYPE(VT_BSTR), VARTYPE(VT_VARIANT), VARTYPE(VT_UI4)}) {
    SCOPED_TRACE(claimed);
    const uint16_t vt = uint16_t(VT_ARRAY | claimed);
    // The first two bytes are the variant's type; only they change, and the array written as VT_I4
    // follows unchanged.
    memcpy(bytes.data(), &vt, 2);
    Variant back;
    EXPECT_TRUE(FAILED(Decode(bytes, &back)));
    EXPECT_EQ(back.vt, VT_EMPTY);
  }
}

class FrameReadTest : public testing::Test {
 protected:
  // An ASSERT inside Open returns only from Open, so this wrapper is what stops the test when
  // socketpair fails.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open()); }
  void TearDown() override { Close(); }
  // A fresh pair of sockets, for a case that ends or fouls the input.
  void Reopen() {
    Close();
    Open();
  }
  void Open() { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  // Each descriptor goes back to -1 after closing, so a Close from Reopen followed by TearDown
  // closes nothing twice.
  void Close() {
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // The length counts what follows it: kFrameHeaderBytes - 4 = 5 bytes of type and call id plus
  // the payload, so a 4-byte payload gets length 9.
  static std::string Header(uint32_t payload_bytes, FrameType type, uint32_t call_id) {
    Writer w;
    w.U32(uint32_t(payload_bytes + kFrameHeaderBytes - 4));
    w.U8(uint8_t(type));
    w.U32(call_id);
    return w.buffer();
  }
  int fds_[2] = {-1, -1};
};

// One frame read by a fresh reader.
bool ReadOne(int fd, Frame* frame, int64_t deadline_ms = -1) {
  // A new reader holds no bytes from earlier reads; anything it takes past the first frame is lost
  // with it.
  FrameReader reader;
  return reader.Read(fd, frame, deadline_ms);
}

TEST_F(FrameReadTest, AnnouncedLengthAllocatesNothingBeforeItsBytes) {
  // A header announcing the largest frame, a few bytes of it, then the end.
  Write(Header(kMaxFrameBytes - (kFrameHeaderBytes - 4), FrameType::Invoke, 7));
  Write(std::string(100, 'x'));
  // Ending the input makes Read fail on the missing bytes instead of waiting for them.
  shutdown(fds_[1], SHUT_WR);
  Frame frame;
  EXPECT_FALSE(ReadOne(fds_[0], &frame));
  // What the read left holds is all it allocated.
  EXPECT_LT(frame.payload.capacity(), size_t(1) << 20);
}

TEST_F(FrameReadTest, AFrameArrivingInPiecesIsReadWhole) {
  std::string payload(300000, '\0');
  // Byte i holds the low bits of i * 7, so a misplaced or dropped piece changes the payload.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7);
  const std::string bytes = Header(uint32_t(payload.size()), FrameType::Return, 42) + payload;
  // The writer runs on its own thread because a write that fills the socket buffer blocks until
  // the reader takes bytes.
  std::thread writer([&] {
    for (size_t at = 0; at < bytes.size(); at += 4093) {
      const size_t n = std::min<size_t>(4093, bytes.size() - at);
      if (write(fds_[1], bytes.data() + at, n) != ssize_t(n)) break;
    }
  });
  Frame frame;
  EXPECT_TRUE(ReadOne(fds_[0], &frame));
  writer.join();
  EXPECT_EQ(frame.type, FrameType::Return);
  EXPECT_EQ(frame.call_id, 42u);
  EXPECT_TRUE(frame.payload == payload);
}

TEST_F(FrameReadTest, LengthsOutsideTheLimitsEndTheInput) {
  // 0 and kFrameHeaderBytes - 5 = 4 are below the 5 bytes of type and call id; kMaxFrameBytes + 1
  // is above the limit.
  for (uint32_t length : {uint32_t(0), uint32_t(kFrameHeaderBytes - 5), kMaxFrameBytes + 1}) {
    SCOPED_TRACE(length);
    Writer w;
    w.U32(length);
    w.U8(uint8_t(FrameType::Invoke));
    w.U32(1);
    // A fresh socket pair for each case, as a refused header leaves the old stream mid-frame.
    Reopen();
    Write(w.buffer());
    Frame frame;
    EXPECT_FALSE(ReadOne(fds_[0], &frame));
  }
}

TEST_F(FrameReadTest, APartialFrameGivesUpAtTheDeadline) {
  // The header announces 10 payload bytes but only 3 come and the write end stays open, so only
  // the deadline can end the read.
  Write(Header(10, FrameType::Invoke, 1) + "abc");
  Frame frame;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  EXPECT_FALSE(ReadOne(fds_[0], &frame, now + 50));
}

// Frames sent back to back come out whole and in order, however the bytes
// arrive: several in one receive, one split across receives, one longer than
// the reader's buffer between short ones.
TEST_F(FrameReadTest, TheBufferedReaderKeepsFramesApartAndInOrder) {
  // 65536 - kFrameHeaderBytes makes that frame, header included, exactly 65536 bytes.
  const size_t sizes[] = {0, 5, 3, 200000, 1, 70000, 65536 - kFrameHeaderBytes, 12};
  std::vector<std::string> payloads;
  std::string bytes;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::string payload(sizes[i], '\0');
    // Adding the frame index makes each payload differ, so bytes handed to the wrong frame fail
    // the comparison.
    for (size_t k = 0; k < payload.size(); ++k) payload[k] = char(k * 13 + i);
    bytes += Header(uint32_t(payload.size()), FrameType::Invoke, uint32_t(i + 1)) + payload;
    payloads.push_back(std::move(payload));
  }
  // The same stream goes in one piece, in 4093-byte pieces and in 7-byte pieces, each splitting
  // the frames differently.
  for (size_t piece : {bytes.size(), size_t(4093), size_t(7)}) {
    SCOPED_TRACE(piece);
    std::thread writer([&] {
      for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        // MSG_NOSIGNAL makes a send after the reader's shutdown fail instead of raising SIGPIPE,
        // so the loop breaks and join returns.
        if (send(fds_[1], bytes.data() + at, n, MSG_NOSIGNAL) != ssize_t(n)) break;
      }
    });
    FrameReader reader;
    for (size_t i = 0; i < payloads.size(); ++i) {
      Frame frame;
      if (!reader.Read(fds_[0], &frame)) {
        ADD_FAILURE() << "frame " << i;
        shutdown(fds_[0], SHUT_RDWR);  // the writer stops too
        break;
      }
      EXPECT_EQ(frame.type, FrameType::Invoke);
      EXPECT_EQ(frame.call_id, uint32_t(i + 1));
      EXPECT_TRUE(frame.payload == payloads[i]) << i;
    }
    writer.join();
    // Nothing past the last frame may be left held.
    EXPECT_FALSE(reader.HasFrame());
  }
}

TEST_F(FrameReadTest, HasFrameOnlyForAWholeFrameHeld) {
  FrameReader reader;
  Frame frame;
  // The first Read takes the 4-byte frame and keeps the next header with two of its six payload
  // bytes.
  Write(Header(4, FrameType::Return, 1) + "abcd" + Header(6, FrameType::Return, 2) + "ef");
  ASSERT_TRUE(reader.Read(fds_[0], &frame));
  EXPECT_EQ(frame.payload, "abcd");
  EXPECT_FALSE(reader.HasFrame());  // two of its six bytes
  // The last four payload bytes arrive with a whole empty frame, so once frame 2 is read, frame 3
  // is held entirely.
  Write("ghij" + Header(0, FrameType::Release, 3));
  ASSERT_TRUE(reader.Read(fds_[0], &frame));
  EXPECT_EQ(frame.payload, "efghij");
  EXPECT_TRUE(reader.HasFrame());
  ASSERT_TRUE(reader.Read(fds_[0], &frame));
  EXPECT_EQ(frame.call_id, 3u);
  EXPECT_FALSE(reader.HasFrame());
}

// Reading without waiting takes whole frames only, keeps a frame's start for
// the next read, and leaves a frame longer than the buffer to the waiting read.
TEST_F(FrameReadTest, TryReadTakesOnlyWhatHasArrived) {
  using Took = FrameReader::Took;
  FrameReader reader;
  Frame frame;
  // Nothing written yet: NotYet returns without blocking and nothing is held.
  EXPECT_EQ(reader.TryRead(fds_[0], &frame), Took::NotYet);
  EXPECT_FALSE(reader.HoldsBytes());

  const std::string first = Header(3, FrameType::Invoke, 1) + "abc";
  // Five of the nine header bytes, kept for the next read.
  Write(first.substr(0, 5));
  EXPECT_EQ(reader.TryRead(fds_[0], &frame), Took::NotYet);
  EXPECT_TRUE(reader.HoldsBytes());
  Write(first.substr(5) + Header(2, FrameType::Return, 2) + "de");
  ASSERT_EQ(reader.TryRead(fds_[0], &frame), Took::Frame);
  EXPECT_EQ(frame.call_id, 1u);
  EXPECT_EQ(frame.payload, "abc");
  ASSERT_EQ(reader.TryRead(fds_[0], &frame), Took::Frame);  // held already
  EXPECT_EQ(frame.call_id, 2u);
  EXPECT_EQ(frame.payload, "de");
  EXPECT_EQ(reader.TryRead(fds_[0], &frame), Took::NotYet);
  EXPECT_FALSE(reader.HoldsBytes());

  // Byte i holds the low bits of i * 11, so the comparison after Read catches any byte out of
  // place.
  std::string large(100000, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = char(i * 11);
  const std::string bytes = Header(uint32_t(large.size()), FrameType::Invoke, 3) + large;
  Write(bytes.substr(0, 1000));
  EXPECT_EQ(reader.TryRead(fds_[0], &frame), Took::NotYet);
  EXPECT_EQ(reader.TryRead(fds_[0], &frame), Took::NotYet);  // the rest is for Read
  std::thread writer(
      [&] { (void)!send(fds_[1], bytes.data() + 1000, bytes.size() - 1000, MSG_NOSIGNAL); });
  ASSERT_TRUE(reader.Read(fds_[0], &frame));
  writer.join();
  EXPECT_EQ(frame.call_id, 3u);
  EXPECT_TRUE(frame.payload == large);

  // Four header bytes, then the end of input: the first TryRead keeps them, the second finds the
  // end and reports End.
  Write(Header(1, FrameType::Return, 4).substr(0, 4));
  shutdown(fds_[1], SHUT_WR);
  EXPECT_EQ(reader.TryRead(fds_[0], &frame), Took::NotYet);  // the start of a frame
  EXPECT_EQ(reader.TryRead(fds_[0], &frame), Took::End);

  Reopen();
  Writer bad;
  bad.U32(kMaxFrameBytes + 1);
  bad.U8(uint8_t(FrameType::Invoke));
  bad.U32(5);
  Write(bad.buffer());
  FrameReader fresh;
  // A length over the limit ends the input for TryRead as it does for Read.
  EXPECT_EQ(fresh.TryRead(fds_[0], &frame), Took::End);
}

}  // namespace
}  // namespace com::remote

#include "dime/payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dime/resources.h"
#include "dime/testing/dime_testing.h"

namespace dime {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(DimePayloadOptions, WrittenAndParsedInWireForm) {
  DimePayload writer(nullptr, "", "", 0);
  ASSERT_TRUE(writer.AddOption(DimeOption{1, {'a', 'b', 'c'}}));
  EXPECT_EQ(writer.GetOptionsLength(), 7u);
  uint8_t buf[16];
  size_t n = 0;
  ASSERT_TRUE(writer.WriteOptions(buf, sizeof buf, &n));
  EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0, 1, 0, 3, 'a', 'b', 'c'}));
  EXPECT_FALSE(writer.WriteOptions(buf, 6, &n));  // never past the caller's buffer

  DimePayload reader(nullptr, "", "", 0);
  ASSERT_TRUE(reader.ParseOptions(buf, 7));
  ASSERT_EQ(reader.Options().size(), 1u);
  EXPECT_EQ(reader.Options()[0].type, 1);
  EXPECT_EQ(reader.Options()[0].data, (Bytes{'a', 'b', 'c'}));
}

TEST(DimePayloadOptions, SeveralOptionsIncludingAnEmptyOne) {
  const Bytes field = {0x12, 0x34, 0, 0, 0, 2, 0, 1, 'x'};
  DimePayload p(nullptr, "", "", 0);
  ASSERT_TRUE(p.ParseOptions(field.data(), field.size()));
  ASSERT_EQ(p.Options().size(), 2u);
  EXPECT_EQ(p.Options()[0].type, 0x1234);
  EXPECT_TRUE(p.Options()[0].data.empty());
  EXPECT_EQ(p.Options()[1].type, 2);
  EXPECT_EQ(p.GetOptionsLength(), field.size());
}

// A malformed field is refused; the elements before the bad one stay, as
// AddPayload, which does not check the result, sends them on.
TEST(DimePayloadOptions, MalformedFieldsKeepTheElementsBeforeTheFault) {
  const struct {
    const char* name;
    Bytes field;
    size_t kept;
  } cases[] = {
      {"empty", {}, 0},
      {"shorter than an element head", {0, 1, 0}, 0},
      {"element runs past the end", {0, 1, 0, 5, 'a'}, 0},
      {"good element then a partial head", {0, 1, 0, 1, 'a', 0, 2}, 1},
      {"good element then one that runs past", {0, 1, 0, 0, 0, 2, 0xFF, 0xFF, 'z'}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DimePayload p(nullptr, "", "", 0);
    EXPECT_FALSE(p.ParseOptions(c.field.data(), c.field.size()));
    ASSERT_EQ(p.Options().size(), c.kept);
    if (c.kept == 1) {
      EXPECT_EQ(p.Options()[0].type, 1);
    }
  }
}

// A peer's field of empty options is held as its own bytes, not as one
// object per four bytes, and still reads back element by element.
TEST(DimePayloadOptions, ManyEmptyOptionsAreKeptAsTheirBytes) {
  Bytes field;
  for (uint16_t i = 0; i < 16383; ++i)
    field.insert(field.end(), {uint8_t(i >> 8), uint8_t(i), 0, 0});
  DimePayload p(nullptr, "", "", 0);
  ASSERT_TRUE(p.ParseOptions(field.data(), field.size()));
  EXPECT_EQ(p.RawOptions(), field);
  EXPECT_EQ(p.RawOptions().capacity(), field.size());
  const std::vector<DimeOption> options = p.Options();
  ASSERT_EQ(options.size(), 16383u);
  EXPECT_EQ(options[16382].type, 16382);
  EXPECT_TRUE(options[16382].data.empty());
}

TEST(DimePayloadOptions, OptionLongerThanItsLengthFieldIsRefused) {
  DimePayload p(nullptr, "", "", 0);
  EXPECT_FALSE(p.AddOption(DimeOption{1, Bytes(kMaxFieldLength + 1)}));
  EXPECT_TRUE(p.AddOption(DimeOption{1, Bytes(kMaxFieldLength)}));
}

TEST(DimePayloadStream, WithoutStorageEverythingFails) {
  DimePayload p(nullptr, "id", "type", 1);
  char c = 0;
  uint32_t n = 9;
  EXPECT_FALSE(p.CreateStream());
  EXPECT_FALSE(p.OpenStream());
  EXPECT_FALSE(p.Close());
  EXPECT_FALSE(p.Write("x", 1, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(p.Read(&c, 1, &n));
  EXPECT_EQ(p.GetSize(), 0u);
}

TEST(DimePayloadStream, HoldsItsOwnReferenceOnTheStorage) {
  ComPtr<IStorage> storage;
  ASSERT_EQ(DimeResources::Default().CreateStorage(storage.Receive()), S_OK);
  DimePayload p(storage.Get(), "id", "type", 1);
  storage.Reset();
  ASSERT_TRUE(p.CreateStream());
  uint32_t n = 0;
  ASSERT_TRUE(p.Write("hello", 5, &n));
  EXPECT_EQ(p.GetSize(), 5u);
  EXPECT_TRUE(p.Close());
  EXPECT_EQ(p.GetSize(), 0u);  // no stream open
  EXPECT_EQ(testing::ReadAll(p), "hello");
  // The writer's stream is gone: a new one replaces the bytes.
  ASSERT_TRUE(p.CreateStream());
  EXPECT_EQ(p.GetSize(), 0u);
}

// Past a piece's worth, small writes are gathered: whatever asks the stream
// (its size, a reader after Close) must see them, and a piece lost on its way
// to the file must fail the payload rather than leave a hole in it.
TEST(DimePayloadStream, GatheredBytesAreSeenAndALostPieceFailsThePayload) {
  const std::string bytes = [] {
    std::string s(3 * kStreamPiece + 123, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 31 + i / 977);
    return s;
  }();
  const auto write_in_pieces = [&](DimePayload& p, size_t length) {
    uint32_t n = 0;
    for (size_t at = 0; at < length; at += 1000) {
      const auto piece = static_cast<uint32_t>(std::min<size_t>(1000, length - at));
      if (!p.Write(bytes.data() + at, piece, &n) || n != piece) return false;
    }
    return true;
  };

  ComPtr<IStorage> storage;
  ASSERT_EQ(DimeResources::Default().CreateStorage(storage.Receive()), S_OK);
  DimePayload p(storage.Get(), "id", "type", 1);
  ASSERT_TRUE(p.CreateStream());
  ASSERT_TRUE(write_in_pieces(p, kStreamPiece + 5000));
  EXPECT_EQ(p.GetSize(), kStreamPiece + 5000u);
  ASSERT_TRUE(p.Write(bytes.data() + kStreamPiece + 5000,
                      static_cast<uint32_t>(bytes.size() - kStreamPiece - 5000), nullptr));
  EXPECT_TRUE(p.Close());
  // Read back in record-sized pieces, which cross the read-ahead's edges.
  ASSERT_TRUE(p.OpenStream());
  std::string back;
  std::vector<char> record(4088);
  uint32_t n = 0;
  while (p.Read(record.data(), static_cast<uint32_t>(record.size()), &n) && n > 0) {
    back.append(record.data(), n);
  }
  EXPECT_EQ(back, bytes);
  EXPECT_TRUE(p.Close());

  const auto plan = std::make_shared<storage::testing::FaultPlan>();
  ComPtr<IStorage> faulty;
  ASSERT_EQ(storage::testing::CreateFaultyDocfile(plan, faulty.Receive()), S_OK);
  DimePayload q(faulty.Get(), "id", "type", 1);
  ASSERT_TRUE(q.CreateStream());
  plan->write_budget = kStreamPiece + 500;
  EXPECT_FALSE(write_in_pieces(q, bytes.size()));
  EXPECT_FALSE(q.Write("x", 1, &n));  // nothing more lands after the hole
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(q.Close());
  plan->write_budget = UINT64_MAX;
  ASSERT_TRUE(q.CreateStream());  // a new stream starts whole
  ASSERT_TRUE(write_in_pieces(q, bytes.size()));
  EXPECT_TRUE(q.Close());
  EXPECT_EQ(testing::ReadAll(q), bytes);
}

}  // namespace
}  // namespace dime

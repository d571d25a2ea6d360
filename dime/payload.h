// One DIME payload: its ID, TYPE, type-name format and options, with its bytes
// in the unnamed stream of a temporary compound file. The bytes never sit in
// memory as a whole; the storage itself is what crosses interfaces as an
// attachment. A payload that grows past kStreamPiece is written and read in
// pieces of that size, gathered in a buffer it holds while its stream is open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dime/resources.h"
#include "platform/storage/storage.h"

namespace dime {

// The size of the pieces a large payload's file is written and read in.
inline constexpr uint32_t kStreamPiece = 64 * 1024;

// One element of a record's OPTIONS field.
struct DimeOption {
  uint16_t type = 0;
  std::vector<uint8_t> data;  // at most kMaxFieldLength bytes
};

class DimePayload {
 public:
  // Takes its own reference on `storage` (which may be null: such a payload
  // can do nothing but fail). No stream is open and there are no options.
  DimePayload(IStorage* storage, std::string id, std::string type, uint32_t type_name_format);
  virtual ~DimePayload();
  DimePayload(const DimePayload&) = delete;
  DimePayload& operator=(const DimePayload&) = delete;

  // Creates (emptying) the storage's stream for writing; releases a stream
  // that was open, dropping bytes it still gathered. False without storage or
  // when the storage refuses.
  bool CreateStream();
  // Opens the stream for reading from its start; closes one that was open
  // first (false when that fails).
  bool OpenStream();
  // Writes what is gathered and releases the open stream, if any. False
  // without storage or when written bytes were lost (see Write).
  bool Close();

  // Bytes in the stream, gathered ones written first; 0 without an open
  // stream or when it cannot be told.
  uint64_t GetSize();
  // The same, telling a failure apart from an empty stream.
  bool TryGetSize(uint64_t* size);
  // Read and Write of the open stream. True when the stream call succeeds (a
  // short count is the caller's to check); false without a stream. Once the
  // stream has passed kStreamPiece bytes, smaller pieces are gathered and the
  // stream written or read a whole piece at a time: a Write may then succeed
  // before its bytes reach the file. When gathered bytes fail to reach it,
  // that Write (or Flush, Close, TryGetSize) fails and so does every later
  // one until the stream is created again; *written is 0 for a failed Write.
  bool Read(void* buffer, uint32_t length, uint32_t* read);
  bool Write(const void* bytes, uint32_t length, uint32_t* written);
  // Writes the gathered bytes to the stream; true when none are left and none
  // were lost.
  bool Flush();

  // Bytes of the OPTIONS field: per option 4 + its data length.
  uint64_t GetOptionsLength() const;
  // Writes the OPTIONS field (per option type and length, 16 bits big-endian
  // each, then the data; no padding). False when it needs more than
  // `capacity` bytes; *written is the byte count.
  bool WriteOptions(uint8_t* buffer, size_t capacity, size_t* written) const;
  // Takes an OPTIONS field, appending each whole option element in turn:
  // false for an empty field or at the first element that is not whole (the
  // ones before it stay). The elements are kept as the bytes that came, not
  // one object each: a field of empty options costs its own size.
  bool ParseOptions(const uint8_t* bytes, size_t length);
  // False when the data is longer than an option element can carry.
  bool AddOption(DimeOption option);

  // Counts this payload's file against the process budget while it lives.
  void HoldFileSlot(PayloadFileSlot slot) { file_slot_ = std::move(slot); }

  IStorage* Storage() const { return storage_.Get(); }
  const std::string& Id() const { return id_; }
  const std::string& Type() const { return type_; }
  uint32_t TypeNameFormat() const { return type_name_format_; }
  // The option elements, parsed from the kept bytes on each call.
  std::vector<DimeOption> Options() const;
  // The OPTIONS field as it will be written: whole elements, no padding.
  const std::vector<uint8_t>& RawOptions() const { return options_; }

 private:
  PayloadFileSlot file_slot_;  // first: released after the storage it counts
  ComPtr<IStorage> storage_;
  ComPtr<IStream> stream_;
  std::string id_;
  std::string type_;
  uint32_t type_name_format_;
  std::vector<uint8_t> options_;  // whole elements only

  bool Gathering();
  uint32_t TakeHeld(uint8_t* out, uint32_t length);
  void DropPiece();

  // The open stream's piece buffer: bytes gathered for writing, or read ahead
  // of the caller. Allocated once the stream passes kStreamPiece bytes.
  std::unique_ptr<uint8_t[]> piece_;
  uint32_t gathered_ = 0;   // bytes in piece_ not yet written
  uint32_t held_at_ = 0;    // next byte of piece_ to hand to a reader
  uint32_t held_end_ = 0;   // end of the bytes read into piece_
  uint64_t streamed_ = 0;   // bytes written or read since the stream was opened
  bool lost_ = false;       // gathered bytes failed to reach the stream
};

using DimePayloadPtr = std::unique_ptr<DimePayload>;
// A message's payloads in message order; the first is the SOAP envelope.
using PayloadList = std::vector<DimePayloadPtr>;

}  // namespace dime

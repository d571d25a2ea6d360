/*
 * Keeps one DIME payload's ID, TYPE, type-name format and OPTIONS bytes, and moves its body
 * through one stream of the storage it holds. CreateStream or OpenStream must come before Read,
 * Write or TryGetSize, and Close ends that use; each of these clears the piece state through
 * DropPiece. Once a stream has moved kStreamPiece bytes, Write gathers small calls into piece_ and
 * Flush sends them on whole, while Read fills piece_ ahead of the caller and TakeHeld hands the
 * bytes out. The options only ever hold whole elements, so Options and WriteOptions walk them
 * without checks.
 */
#include "dime/payload.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "dime/record.h"

namespace dime {

DimePayload::DimePayload(IStorage* storage, std::string id, std::string type,
                         uint32_t type_name_format)
    : file_slot_(),
      storage_(storage),
      id_(std::move(id)),
      type_(std::move(type)),
      type_name_format_(type_name_format) {}

// Gathered bytes still reach the file: whoever else holds the storage reads
// them after the payload has gone.
DimePayload::~DimePayload() { Flush(); }

bool DimePayload::CreateStream() {
  // The piece is dropped before the old stream is released, so its gathered bytes are discarded,
  // not written; this also clears lost_, so the new stream starts whole.
  DropPiece();
  stream_.Reset();
  if (!storage_) return false;
  return SUCCEEDED(storage_->CreateStream(u"", STGM_CREATE | STGM_SHARE_EXCLUSIVE | STGM_WRITE,
                                          stream_.Receive()));
}

bool DimePayload::OpenStream() {
  // Close fails without storage, which keeps the storage_ call below from running on null; it also
  // flushes a writer's gathered bytes before the stream is reopened.
  if (!Close()) return false;
  return SUCCEEDED(storage_->OpenStream(u"", STGM_SHARE_EXCLUSIVE | STGM_READ, stream_.Receive()));
}

bool DimePayload::Close() {
  if (!storage_) return false;
  // Flush runs before the reset so gathered bytes reach the stream being released; its result is
  // kept and returned after the state is cleared.
  const bool kept = Flush();
  stream_.Reset();
  DropPiece();
  return kept;
}

void DimePayload::DropPiece() {
  piece_.reset();
  gathered_ = 0;
  held_at_ = 0;
  held_end_ = 0;
  streamed_ = 0;
  lost_ = false;
}

uint64_t DimePayload::GetSize() {
  uint64_t size = 0;
  // A failure and an empty stream both come back as 0 here.
  return TryGetSize(&size) ? size : 0;
}

bool DimePayload::TryGetSize(uint64_t* size) {
  *size = 0;
  // Flushing first makes the size include gathered bytes; a stream that lost a piece reports no
  // size.
  if (!stream_ || !Flush()) return false;
  STATSTG stat{};
  if (FAILED(stream_->Stat(&stat, STATFLAG_NONAME))) return false;
  *size = stat.cbSize;
  return true;
}

// Small payloads, most of them, never cost a piece buffer: one is taken once
// the stream has passed a piece's worth. Without memory for it the stream is
// used unbuffered.
bool DimePayload::Gathering() {
  if (piece_) return true;
  // Example: with kStreamPiece at 65536, a stream that has moved 65535 bytes stays unbuffered; the
  // first call after it reaches 65536 allocates.
  if (streamed_ < kStreamPiece) return false;
  piece_.reset(new (std::nothrow) uint8_t[kStreamPiece]);
  return piece_ != nullptr;
}

uint32_t DimePayload::TakeHeld(uint8_t* out, uint32_t length) {
  // held_end_ - held_at_ is what was read ahead and not yet handed out; both are 0 when nothing is
  // held, so n is 0.
  const uint32_t n = std::min(length, held_end_ - held_at_);
  if (n > 0) std::memcpy(out, piece_.get() + held_at_, n);
  held_at_ += n;
  return n;
}

bool DimePayload::Read(void* buffer, uint32_t length, uint32_t* read) {
  if (read) *read = 0;
  if (!stream_ || !Flush()) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t done = TakeHeld(out, length);
  HRESULT hr = S_OK;
  if (done < length) {
    const uint32_t rest = length - done;
    ULONG n = 0;
    // A request of a piece or more, or one made without a buffer, reads straight into the caller's
    // memory. Otherwise a whole piece is read ahead: a 4088-byte read with nothing held reads
    // 65536 bytes, hands out 4088 and keeps 61448 for later calls.
    if (rest >= kStreamPiece || !Gathering()) {
      hr = stream_->Read(out + done, rest, &n);
      done += n;
    } else {
      hr = stream_->Read(piece_.get(), kStreamPiece, &n);
      held_at_ = 0;
      // A short or failed read sets the end to what actually came, so only real bytes are handed
      // out.
      held_end_ = n;
      done += TakeHeld(out + done, rest);
    }
  }
  // Read bytes count too, so a reader also starts reading ahead once it passes a piece.
  streamed_ += done;
  if (read) *read = done;
  return SUCCEEDED(hr);
}

bool DimePayload::Write(const void* bytes, uint32_t length, uint32_t* written) {
  if (written) *written = 0;
  // lost_ refuses every Write after a failed Flush, so nothing lands after a hole.
  if (!stream_ || lost_) return false;
  const auto* in = static_cast<const uint8_t*>(bytes);
  // The direct path is taken only when nothing is gathered, which keeps bytes in order on the
  // stream.
  if (gathered_ == 0 && (length >= kStreamPiece || !Gathering())) {
    ULONG n = 0;
    const HRESULT hr = stream_->Write(in, length, &n);
    streamed_ += n;
    if (written) *written = n;
    return SUCCEEDED(hr);
  }
  for (uint32_t done = 0; done < length;) {
    // Example: with 65000 bytes gathered, a 1000-byte write puts 536 in, flushes the full piece,
    // then starts the next with 464.
    const uint32_t take = std::min(length - done, kStreamPiece - gathered_);
    std::memcpy(piece_.get() + gathered_, in + done, take);
    gathered_ += take;
    done += take;
    if (gathered_ == kStreamPiece && !Flush()) return false;
  }
  // Counted as written once gathered, before they reach the file.
  streamed_ += length;
  if (written) *written = length;
  return true;
}

bool DimePayload::Flush() {
  if (lost_) return false;
  if (gathered_ == 0) return true;
  const uint32_t length = gathered_;
  // gathered_ is cleared before the write, so a failed piece is not retried; a short count counts
  // as lost.
  gathered_ = 0;
  ULONG n = 0;
  lost_ = !stream_ || FAILED(stream_->Write(piece_.get(), length, &n)) || n != length;
  return !lost_;
}

uint64_t DimePayload::GetOptionsLength() const { return options_.size(); }

bool DimePayload::WriteOptions(uint8_t* buffer, size_t capacity, size_t* written) const {
  *written = 0;
  if (options_.size() > capacity) return false;
  if (!options_.empty()) std::copy(options_.begin(), options_.end(), buffer);
  *written = options_.size();
  return true;
}

std::vector<DimeOption> DimePayload::Options() const {
  std::vector<DimeOption> out;
  const uint8_t* bytes = options_.data();
  for (size_t at = 0; at + 4 <= options_.size();) {
    const uint16_t type = GetBe16(bytes + at);
    const uint16_t size = GetBe16(bytes + at + 2);
    at += 4;
    out.push_back(DimeOption{type, std::vector<uint8_t>(bytes + at, bytes + at + size)});
    at += size;
  }
  return out;
}

bool DimePayload::ParseOptions(const uint8_t* bytes, size_t length) {
  if (length == 0) return false;
  size_t at = 0;
  bool whole = true;
  while (at < length) {
    // Each element needs its 4-byte head and the data length it declares: {0,1,0,5,'a'} declares 5
    // but has 1, so nothing is kept.
    if (length - at < 4 || GetBe16(bytes + at + 2) > length - at - 4) {
      whole = false;
      break;
    }
    at += 4 + GetBe16(bytes + at + 2);
  }
  // Only bytes up to the last whole element are appended.
  options_.insert(options_.end(), bytes, bytes + at);
  return whole;
}

bool DimePayload::AddOption(DimeOption option) {
  // Checked before anything is appended, so a refused option leaves the field as it was.
  if (option.data.size() > kMaxFieldLength) return false;
  uint8_t head[4];
  PutBe16(head, option.type);
  PutBe16(head + 2, static_cast<uint16_t>(option.data.size()));
  options_.insert(options_.end(), head, head + 4);
  options_.insert(options_.end(), option.data.begin(), option.data.end());
  return true;
}

}  // namespace dime

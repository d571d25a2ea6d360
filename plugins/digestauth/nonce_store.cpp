/*
 * Holds the service's issued nonces in a map keyed by their 32 hex digits, beside two oldest-first
 * lists of map iterators, one per kind, so eviction and removal need no search. Each public table
 * method takes mu_ and then calls a Locked helper that assumes it is held. Renew calls Issue
 * inside mu_, and Issue takes seed_mu_, so seed_mu_ is always the inner lock. Random bytes come
 * from a 256-byte buffer refilled by getrandom, with CoCreateGuid as the fallback.
 */
#include "plugins/digestauth/nonce_store.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "platform/base/base.h"
#include "plugins/digestauth/md5.h"

namespace digestauth {

int64_t SystemClock() { return int64_t(time(nullptr)); }

NonceStore::NonceStore(int nonce_life, Clock clock, EventSink log, size_t capacity)
    : nonce_life_(nonce_life),
      clock_(std::move(clock)),
      log_(std::move(log)),
      capacity_(capacity == 0 ? 1 : capacity) {}

bool NonceStore::TakeSeed(unsigned char* out) const {
  std::lock_guard lock(seed_mu_);
  // seeds_used_ starts at 256, the buffer's size, so the first call refills it; 256 / 16 gives
  // sixteen seeds per refill.
  if (seeds_used_ == seeds_.size()) {
    // A short read leaves seeds_used_ unchanged, so the next call tries the refill again.
    if (getrandom(seeds_.data(), seeds_.size(), 0) != ssize_t(seeds_.size())) return false;
    seeds_used_ = 0;
  }
  unsigned char* seed = seeds_.data() + seeds_used_;
  memcpy(out, seed, kSeedBytes);
  // Bytes handed out are not kept: a later reader of the process's memory
  // learns nothing of the nonces already issued.
  explicit_bzero(seed, kSeedBytes);
  seeds_used_ += kSeedBytes;
  return true;
}

NonceStore::Nonce NonceStore::Issue() const {
  Nonce nonce;
  nonce.created = clock_();
  unsigned char seed[kSeedBytes];
  static_assert(sizeof(GUID) == kSeedBytes);
  // TakeSeed runs under seed_mu_ alone, so a failed refill does not block other callers of the
  // store.
  if (!TakeSeed(seed)) {
    // A kernel without getrandom: the GUID reads the random device.
    GUID guid{};
    CoCreateGuid(&guid);
    memcpy(seed, &guid, kSeedBytes);
  }
  Md5 md5;
  md5.Update(seed, kSeedBytes);
  explicit_bzero(seed, kSeedBytes);
  md5.HexDigest(nonce.text);
  return nonce;
}

bool NonceStore::ToKey(std::string_view text, Key* key) {
  // A text of any length but 32 never matches, so Forget, TakeIfFresh or Renew with such a text
  // finds nothing.
  if (text.size() != key->size()) return false;
  std::copy(text.begin(), text.end(), key->begin());
  return true;
}

NonceStore::Table::iterator NonceStore::FindLocked(std::string_view text) {
  Key key;
  return ToKey(text, &key) ? table_.find(key) : table_.end();
}

void NonceStore::EraseLocked(Table::iterator it) {
  // The list node goes first: once the map entry is erased, it->second can no longer be read.
  OrderOf(it->second.kind).erase(it->second.order);
  table_.erase(it);
}

void NonceStore::RecordLocked(const Nonce& nonce, NonceKind kind) {
  Key key;
  if (!ToKey(nonce.text, &key)) return;
  if (table_.count(key)) return;  // a 128-bit collision: keep the first
  // Both lists together hold every entry. With capacity 1, a full table holding only a chained
  // entry drops that entry when an unproven one is recorded.
  while (table_.size() >= capacity_) {
    EraseLocked(unproven_.empty() ? chained_.front() : unproven_.front());
  }
  auto [it, added] = table_.emplace(key, Entry{nonce.created, kind, {}});
  Order& order = OrderOf(kind);
  // The list position is stored in the entry so that EraseLocked unlinks it in constant time.
  it->second.order = order.insert(order.end(), it);
}

void NonceStore::Record(const Nonce& nonce, NonceKind kind) {
  std::lock_guard lock(mu_);
  RecordLocked(nonce, kind);
}

void NonceStore::Forget(std::string_view text) {
  std::lock_guard lock(mu_);
  if (auto it = FindLocked(text); it != table_.end()) EraseLocked(it);
}

bool NonceStore::TakeIfFresh(std::string_view text) {
  const int64_t now = clock_();
  std::lock_guard lock(mu_);
  auto it = FindLocked(text);
  if (it == table_.end() || !Fresh(it->second.created, now)) return false;
  EraseLocked(it);
  return true;
}

std::string NonceStore::Renew(std::string_view presented, NonceKind kind) {
  std::lock_guard lock(mu_);
  if (auto it = FindLocked(presented); it != table_.end()) EraseLocked(it);
  Nonce nonce = Issue();
  RecordLocked(nonce, kind);
  return nonce.text;
}

size_t NonceStore::Purge() {
  size_t removed = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = table_.begin(); it != table_.end();) {
      // Taken before the erase, which would invalidate it.
      auto next = std::next(it);
      // With nonce life 300 and created 1000, the entry is fresh at 1300 and removed at 1301.
      if (!Fresh(it->second.created, clock_())) {
        EraseLocked(it);
        ++removed;
      }
      it = next;
    }
  }
  // Logged after the lock: the sink may block on a file. One entry a pass,
  // so that the expiry of a flood's nonces does not flood the event log.
  if (removed != 0 && log_) log_("Deleted stale server nonce! " + std::to_string(removed));
  return removed;
}

void NonceStore::Clear() {
  std::lock_guard lock(mu_);
  table_.clear();
  unproven_.clear();
  chained_.clear();
}

size_t NonceStore::Size() const {
  std::lock_guard lock(mu_);
  return table_.size();
}

size_t NonceStore::Count(NonceKind kind) const {
  std::lock_guard lock(mu_);
  return kind == NonceKind::Chained ? chained_.size() : unproven_.size();
}

bool NonceStore::Contains(std::string_view text) const {
  std::lock_guard lock(mu_);
  Key key;
  return ToKey(text, &key) && table_.count(key) != 0;
}

}  // namespace digestauth

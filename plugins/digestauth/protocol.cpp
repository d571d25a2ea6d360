/*
 * Computes the protocol's MD5 digests by feeding each part, with a ":" between parts, into one Md5
 * in order. UserHash returns hex text, which callers pass on as the user_hash of ClientProof and
 * ServerProof.
 */
#include "plugins/digestauth/protocol.h"

namespace digestauth {
namespace {

void Feed(Md5& md5, std::string_view text) { md5.Update(text.data(), text.size()); }

Digest Finish(Md5& md5) {
  Digest d;
  md5.Final(d.data());
  return d;
}

}  // namespace

std::string UserHash(std::string_view user_id, std::string_view realm, std::string_view password) {
  Md5 md5;
  Feed(md5, user_id);
  Feed(md5, ":");
  Feed(md5, realm);
  Feed(md5, ":");
  Feed(md5, password);
  std::string hex;
  md5.HexDigest(hex);
  return hex;
}

Digest ClientProof(std::string_view user_hash, std::string_view nonce,
                   const std::string* client_nonce) {
  Md5 md5;
  Feed(md5, user_hash);
  Feed(md5, ":");
  Feed(md5, nonce);
  // A given but empty client nonce still adds its ":", so its digest differs from the one made
  // without a client nonce.
  if (client_nonce) {
    Feed(md5, ":");
    Feed(md5, *client_nonce);
  }
  return Finish(md5);
}

Digest ServerProof(std::string_view user_hash, std::string_view new_nonce,
                   std::string_view client_nonce) {
  Md5 md5;
  Feed(md5, user_hash);
  Feed(md5, ":");
  Feed(md5, new_nonce);
  Feed(md5, ":");
  Feed(md5, client_nonce);
  return Finish(md5);
}

// `b` must hold a.size() bytes; OR-ing every XOR reads all bytes whichever one differs.
bool SameDigest(const Digest& a, const uint8_t* b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace digestauth

/*
 * Encrypts and authenticates pairing messages, and reverses this, in one routine whose seal flag
 * picks the direction; the two functions at the end only fix that flag. Arguments and sizes are
 * checked first, then the cipher takes the key and IV, the additional data, the message and the
 * final step, in that order. Any step that fails throws, and no output is returned before the
 * final step has succeeded. No state is kept between calls.
 */
#include "pairing/pairing_seal.h"

#include <openssl/evp.h>

#include <memory>

#include "pairing/pairing_error.h"
#include "pairing/pairing_identity.h"
#include "pairing/pairing_message.h"

namespace {

// Frees the context on every way out, including the exceptions thrown by the checks.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

}  // namespace

PairingBytes pairing_aead(const PairingBytes& data, const PairingBytes& link_key, std::string_view pairing_id,
                          bool seal) {
  // The key size matters because EVP_CipherInit_ex takes a bare pointer and reads 32 bytes from
  // it.
  pairing_require(
      link_key.size() == PAIRING_LINK_KEY_SIZE && pairing_id.size() == 24 && pairing_is_url_safe(pairing_id),
      PAIRING_TEXT_INVALID);
  // A plaintext of at most 65408 bytes seals to at most 65436, within PAIRING_SEALED_MAX. When
  // opening, the minimum of 28 keeps the IV and tag slices in range and the size subtraction below
  // from wrapping.
  if (seal)
    pairing_require(data.size() <= PAIRING_MESSAGE_MAX, PAIRING_TEXT_INVALID);
  else
    pairing_require(data.size() >= PAIRING_SEALED_MIN && data.size() <= PAIRING_SEALED_MAX, PAIRING_TEXT_INVALID);

  CipherContext ctx(EVP_CIPHER_CTX_new());
  pairing_require(ctx != nullptr, PAIRING_TEXT_INVALID);

  // Sealing draws a new IV each time, since GCM loses its protection when an IV repeats under one
  // key. Opening takes it from the front of the message.
  PairingBytes iv = seal ? pairing_random_bytes(PAIRING_SEAL_IV_SIZE)
                         : PairingBytes(data.begin(), data.begin() + PAIRING_SEAL_IV_SIZE);
  std::string aad(PAIRING_SEALING_LABEL);
  aad.append(pairing_id);

  const uint8_t* input = seal ? data.data() : data.data() + PAIRING_SEAL_IV_SIZE;
  // When opening 128 bytes, the ciphertext starts at 12 and is 128 - 28 = 100 bytes long; the tag
  // is the last 16.
  size_t input_size = seal ? data.size() : data.size() - PAIRING_SEALED_MIN;

  // Room for the output plus one byte, so that the buffer is never null.
  PairingBytes output(input_size + 1);
  int enc = seal ? 1 : 0;
  int produced = 0;
  int final_produced = 0;
  pairing_require(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, link_key.data(), iv.data(), enc) == 1,
                  PAIRING_TEXT_INVALID);
  int aad_out = 0;
  // A null output pointer tells EVP that these bytes are additional data. They must go in before
  // the message itself.
  pairing_require(EVP_CipherUpdate(ctx.get(), nullptr, &aad_out, reinterpret_cast<const unsigned char*>(aad.data()),
                                   static_cast<int>(aad.size())) == 1,
                  PAIRING_TEXT_INVALID);
  pairing_require(EVP_CipherUpdate(ctx.get(), output.data(), &produced, input, static_cast<int>(input_size)) == 1,
                  PAIRING_TEXT_INVALID);
  if (!seal) {
    // The expected tag has to be set before the final step, which compares against it.
    PairingBytes tag(data.end() - PAIRING_SEAL_TAG_SIZE, data.end());
    pairing_require(
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(PAIRING_SEAL_TAG_SIZE), tag.data()) == 1,
        PAIRING_TEXT_INVALID);
  }
  // When opening, this fails if the key, pairing id, IV, ciphertext or tag does not match. Until
  // it succeeds, the bytes in output are unverified.
  pairing_require(EVP_CipherFinal_ex(ctx.get(), output.data() + produced, &final_produced) == 1,
                  PAIRING_TEXT_NOT_AUTHENTIC);
  size_t output_size = static_cast<size_t>(produced) + static_cast<size_t>(final_produced);

  if (!seal) return PairingBytes(output.begin(), output.begin() + output_size);

  // The tag exists only after the final step.
  PairingBytes tag(PAIRING_SEAL_TAG_SIZE);
  pairing_require(
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(PAIRING_SEAL_TAG_SIZE), tag.data()) == 1,
      PAIRING_TEXT_INVALID);
  PairingBytes sealed;
  sealed.reserve(PAIRING_SEALED_MIN + output_size);
  sealed.insert(sealed.end(), iv.begin(), iv.end());
  sealed.insert(sealed.end(), output.begin(), output.begin() + output_size);
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  return sealed;
}

// An empty plaintext is allowed: it seals to 28 bytes, which open to an empty message again.
PairingBytes pairing_seal_message(const PairingBytes& plaintext, const PairingBytes& link_key,
                                  std::string_view pairing_id) {
  return pairing_aead(plaintext, link_key, pairing_id, true);
}

PairingBytes pairing_open_message(const PairingBytes& sealed, const PairingBytes& link_key,
                                  std::string_view pairing_id) {
  return pairing_aead(sealed, link_key, pairing_id, false);
}

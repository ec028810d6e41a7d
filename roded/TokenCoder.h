// One encode or decode call of the token library, carried through its steps.
//
//   encode: payload -> enveloped DER -> protect (sign, encrypt) -> wrap -> base64 -> "NAME=..."
//   decode: strip "NAME=" -> base64 -> unwrap -> unprotect (decrypt, verify) -> payload
//
// The first step that fails sets the status and ends the pipeline. A coder is created per call,
// used once and destroyed; it never releases a payload record it handed out.
#pragma once
#include <cstdint>

// Internal statuses; the interface translates them with roded_map_status.
enum TokenCoderStatus : int32_t {
  TC_OK = 0,
  TC_NO_KEY = 1,
  TC_DER_ENCODE = 2,
  TC_DER_DECODE = 3,
  TC_ENCRYPT = 4,
  TC_DECRYPT = 5,
  TC_SIGN = 6,
  TC_VERIFY = 7,
  TC_INPUT = 8,       // missing input, or the base64 step failed
  TC_PROTECTION = 9,  // the token's protection differs from the one asked for
};

class TokenCoder {
 public:
  // A new coder for token type 0, 1 or 2; null for any other type or when memory runs out.
  static TokenCoder* create(int32_t type);

  TokenCoder();
  TokenCoder(const TokenCoder&) = delete;
  TokenCoder& operator=(const TokenCoder&) = delete;
  virtual ~TokenCoder();

  // The payload is the caller's record; it must outlive the call.
  int32_t init_encode(const char* keyName, int32_t encrypt, int32_t sign, const void* payload);
  int32_t init_decode(const char* keyName, int32_t encrypt, int32_t sign, const char* data,
                      uint32_t length);
  int32_t encode();
  int32_t decode();
  // A new malloc() copy of the cookie text and its strlen.
  int32_t get_encoded(char** text, uint32_t* length);
  // Hands the decoded record to the caller, who releases it with its type's free function.
  int32_t get_decoded(void** record);
  int32_t status() const { return m_status; }

  // Read access for tests and the interface.
  int32_t encrypt_flag() const { return m_encrypt; }
  int32_t sign_flag() const { return m_sign; }
  uint32_t signature_length() const { return m_signatureLength; }
  uint32_t data_length() const { return m_length; }

 protected:
  virtual int32_t encode_body() = 0;
  virtual int32_t decode_body() = 0;
  virtual const char* cookie_name() const = 0;
  virtual int32_t wrap();
  virtual int32_t unwrap();
  virtual int32_t protect();
  virtual int32_t unprotect();
  int32_t to_base64();
  int32_t from_base64();
  // Takes over data as the coder's bytes, wiping and releasing the previous ones.
  void replace_data(uint8_t* data, uint32_t length);
  // The body coders of the three types: the payload's DER in place of the data, and the
  // record decoded from the data (released by Release unless it is handed out).
  template <class Record, int (*Encode)(const Record*, uint32_t*, unsigned char**)>
  int32_t encode_record();
  template <class Record, int (*Decode)(uint32_t, const unsigned char*, Record**),
            int (*Release)(Record**)>
  int32_t decode_record();
  void replace_signature(uint8_t* signature, uint32_t length);

  char* m_decodeKey;
  char* m_encodeKey;
  int32_t m_encrypt;
  int32_t m_sign;
  uint8_t* m_data;
  uint32_t m_length;
  uint8_t* m_signature;
  uint32_t m_signatureLength;
  int32_t m_status;
  const void* m_payload;  // the caller's record when encoding
  void* m_decoded;        // the decoded record until it is handed out
  void (*m_freeDecoded)(void*);  // releases m_decoded if it is never handed out
};

// Type 0, cookie "ZQ-ID": no outer wrapper, and only encryption without signature.
class AuthTokCoder : public TokenCoder {
 protected:
  int32_t encode_body() override;
  int32_t decode_body() override;
  const char* cookie_name() const override;
  int32_t wrap() override;
  int32_t unwrap() override;
  int32_t protect() override;
  int32_t unprotect() override;
};

// Type 1, cookie "ZQ-ECC".
class EccCoder : public TokenCoder {
 protected:
  int32_t encode_body() override;
  int32_t decode_body() override;
  const char* cookie_name() const override;
};

// Type 2, cookie "ZQ-VF".
class VfCoder : public TokenCoder {
 protected:
  int32_t encode_body() override;
  int32_t decode_body() override;
  const char* cookie_name() const override;
};

// Internal status to the interface's status.
int roded_map_status(int32_t internal);

/*
 * Runs tokens through TokenCoder and checks the internal status of each stage. A coder is created
 * for a type, started with a key name, flags and input, run once, and then asked for its result; a
 * failing stage ends the chain. In the flags, 1 stands for signing and 2 for encryption. Some
 * tests open the outer wrapper of a token, change one field and pack it again, to see which stage
 * notices. Another rebuilds the wrapper with a separate Python encoder and compares the whole
 * text.
 */
#include "roded/TokenCoder.h"

#include <memory>

#include "QZCore/mime64_new.h"
#include "asn1/ssoasnapi.h"
#include "roded/RODEDKeyTable.h"
#include "roded/tests/record_support.h"
#include "roded/tests/test_support.h"

namespace {

// The helpers make a new coder for each run, so no status or buffer passes from one run to the
// next. The keys are found by name in the shared key table.
class TokenCoderTest : public ::testing::Test {
 protected:
  // Runs once before the suite's tests. The table takes over both buffers when the call succeeds,
  // so they are not freed here. The second key starts counting at 40 and so differs from the first
  // in each byte.
  static void SetUpTestSuite() {
    ASSERT_EQ(0, roded_keytab_add_buffer("coder-key", CountingKey(), 24));
    ASSERT_EQ(0, roded_keytab_add_buffer("coder-other", CountingKey(40), 24));
  }

  // Internal status of an encode, with the text on success.
  static int32_t Encode(int32_t type, const char* key, int flags, const void* payload,
                        std::string* text) {
    // create gives null for an unknown type and the next line uses the pointer unchecked, so
    // callers must pass a known type.
    std::unique_ptr<TokenCoder> coder(TokenCoder::create(type));
    // The encryption flag goes in before the signing flag. flags & 2 yields 2 and not 1 when it is
    // set, and that value ends up in the wrapper.
    int32_t st = coder->init_encode(key, flags & 2, flags & 1, payload);
    if (st == TC_OK) st = coder->encode();
    char* out = nullptr;
    uint32_t n = 0;
    // The text comes with its length in a block that the caller owns; it is copied into the string
    // and then freed.
    if (st == TC_OK) st = coder->get_encoded(&out, &n);
    if (st == TC_OK) {
      text->assign(out, n);
      std::free(out);
    }
    return st;
  }

  // Internal status of a decode, with the record (to be freed by the caller) on success.
  static int32_t Decode(int32_t type, const char* key, int flags, const std::string& text,
                        void** record) {
    // As in Encode, each stage runs only if the one before gave TC_OK, so the first failure is the
    // status returned. Callers that look at the record after a failure set it to null first.
    std::unique_ptr<TokenCoder> coder(TokenCoder::create(type));
    int32_t st = coder->init_decode(key, flags & 2, flags & 1, text.data(),
                                    static_cast<uint32_t>(text.size()));
    if (st == TC_OK) st = coder->decode();
    if (st == TC_OK) st = coder->get_decoded(record);
    return st;
  }

  // The outer wrapper of a type 1 or 2 token text, decoded.
  static roded_wrapped_token* Wrapper(const std::string& text) {
    // The first "=" ends the type name, while any "=" of the base64 padding comes later. For
    // "ZQ-ECC=..." it is found at 6 and the body starts at 7.
    const std::string b64 = text.substr(text.find('=') + 1);
    uint8_t* der = nullptr;
    uint32_t n = 0;
    mime64_decode_dash(b64.data(), static_cast<uint32_t>(b64.size()), &der, &n);
    roded_wrapped_token* w = nullptr;
    // A wrapper that does not decode is recorded as a failure here; the caller then gets whatever
    // w holds, which starts as null.
    EXPECT_EQ(1, roded_token_decode_der(n, der, &w));
    std::free(der);
    return w;
  }

  // The fields are released with free, so an edit that replaces one must use a malloc block or
  // null.
  static void FreeWrapper(roded_wrapped_token* w) {
    std::free(w->signature);
    std::free(w->data);
    std::free(w);
  }

  // A token text with its wrapper changed by edit.
  template <class Edit>
  static std::string Rewrap(const std::string& text, Edit edit) {
    // Goes through the decoded fields rather than the raw text, so the new DER has correct lengths
    // after an edit. A test then reaches the check it is meant for instead of failing on broken
    // framing.
    roded_wrapped_token* w = Wrapper(text);
    edit(w);
    uint32_t n = 0;
    unsigned char* der = nullptr;
    EXPECT_EQ(1, roded_token_encode_der(w, &n, &der));
    FreeWrapper(w);
    char* b64 = mime64_encode_dash(der, n);
    // The type name and its "=" are kept from the old text; the body is new.
    std::string out = text.substr(0, text.find('=') + 1) + b64;
    std::free(b64);
    std::free(der);
    return out;
  }
};

TEST_F(TokenCoderTest, WrappedTypesRoundTripUnderEveryFlagCombination) {
  roded_ecc* ecc = nullptr;
  ASSERT_EQ(0, roded_ecc_create("first", "", "third text",
                                MakeAttrs({{"group", "admins", "users"}, {"empty"}}), &ecc));
  roded_vft* vft = nullptr;
  ASSERT_EQ(0, roded_vft_create_with_status(-7, "second", "th", &vft));

  for (int flags = 0; flags < 4; ++flags) {
    SCOPED_TRACE(flags);
    std::string text;
    ASSERT_EQ(TC_OK, Encode(RODED_TYPE_ECC, "coder-key", flags, ecc, &text));
    // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
    // test.
    EXPECT_EQ(0u, text.rfind("ZQ-ECC=", 0));
    roded_wrapped_token* w = Wrapper(text);
    EXPECT_EQ(372, w->kind);
    // The fields hold the masked flag values, so a set encryption flag appears as 2 in the token.
    EXPECT_EQ(flags & 2, w->encrypted);
    EXPECT_EQ(flags & 1, w->is_signed);
    // A signature is the 20-byte digest padded to 24 bytes; an unsigned token carries an empty
    // one.
    EXPECT_EQ((flags & 1) ? 24u : 0u, w->signature_length);
    if (flags & 2) {
      EXPECT_EQ(0u, w->data_length % 8);
    }
    FreeWrapper(w);

    void* back = nullptr;
    ASSERT_EQ(TC_OK, Decode(RODED_TYPE_ECC, "coder-key", flags, text, &back));
    roded_ecc* got = static_cast<roded_ecc*>(back);
    // The empty text comes back as null; everything else as it was.
    EXPECT_EQ(nullptr, got->second);
    // Same tells null from an empty text, so the empty text is put back before the whole records
    // are compared. Dup uses malloc, as roded_ecc_free will release the field.
    got->second = Dup("");
    EXPECT_TRUE(Same(ecc, got));
    roded_ecc_free(&got);

    ASSERT_EQ(TC_OK, Encode(RODED_TYPE_VFT, "coder-key", flags, vft, &text));
    EXPECT_EQ(0u, text.rfind("ZQ-VF=", 0));
    ASSERT_EQ(TC_OK, Decode(RODED_TYPE_VFT, "coder-key", flags, text, &back));
    roded_vft* gotv = static_cast<roded_vft*>(back);
    EXPECT_EQ(-7, gotv->status);
    // create_with_status leaves this text empty, and an empty text decodes to null.
    EXPECT_EQ(nullptr, gotv->first);
    EXPECT_STREQ("th", gotv->third);
    roded_vft_free(&gotv);
  }
  roded_ecc_free(&ecc);
  roded_vft_free(&vft);
}

// Two lower-case digits per byte, high half first, so 0xAC becomes "ac". This is the form in which
// the pieces reach the Python script.
std::string Hex(const uint8_t* p, uint32_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  for (uint32_t i = 0; i < n; ++i) {
    h += kDigits[p[i] >> 4];
    h += kDigits[p[i] & 15];
  }
  return h;
}

// The outer wrapper built by python3 from the pieces alone: envelope 04 01 AC DC, then
// SEQUENCE { INTEGER 1, INTEGER 372, INTEGER encrypted, INTEGER signed, OCTET STRING
// signature, OCTET STRING data } in DER, in base64 with "-" for "/", behind "NAME=".
std::string PythonWrapper(const std::string& name, int encrypted, int isSigned,
                          const std::string& signatureHex, const std::string& dataHex) {
  // Lengths below 128 take one byte; longer ones take a count byte and then the length, so 300
  // bytes give 82 01 2C. Integers get room for the sign bit: 372 needs 9 bits, and (9 + 8) // 8
  // gives the two bytes 01 74, while 0 still gets one byte.
  static const char kScript[] =
      "import base64,sys\n"
      "def tlv(t,c):\n"
      "  n=len(c)\n"
      "  if n<128: l=bytes([n])\n"
      "  else:\n"
      "    b=n.to_bytes((n.bit_length()+7)//8,'big'); l=bytes([0x80|len(b)])+b\n"
      "  return bytes([t])+l+c\n"
      "def integer(v):\n"
      "  return tlv(2,v.to_bytes(max(1,(v.bit_length()+8)//8),'big',signed=True))\n"
      "name,enc,sig,sg,data=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]),sys.argv[4],sys.argv[5]\n"
      "der=tlv(0x30,integer(1)+integer(372)+integer(enc)+integer(sig)+"
      "tlv(4,bytes.fromhex(sg))+tlv(4,bytes.fromhex(data)))\n"
      "t=base64.b64encode(bytes([4,1,0xAC,0xDC])+der).decode().replace('/','-')\n"
      "print(name+'='+t)\n";
  // The script goes in through the environment, so no shell quoting touches it.
  setenv("QEV_WRAPPER_SCRIPT", kScript, 1);
  // The single quotes keep the outer shell from expanding the variables, and the inner shell
  // expands them. The extra "sh" fills $0, so the real arguments start at $1. The name and the hex
  // texts must contain no single quote.
  FILE* p = popen(("sh -c 'exec python3 -c \"$QEV_WRAPPER_SCRIPT\" \"$@\"' sh '" + name + "' " +
                   std::to_string(encrypted) + " " + std::to_string(isSigned) + " '" +
                   signatureHex + "' '" + dataHex + "'")
                      .c_str(),
                  "r");
  // An empty result cannot equal a token text, so a failed start shows up as a failed comparison.
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  // Python's print ends the text with a line break that the token does not have.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(TokenCoderTest, WrapperBytesAgreeWithAnIndependentEncoder) {
  roded_ecc* ecc = nullptr;
  ASSERT_EQ(0, roded_ecc_create("first", "second", "third", MakeAttrs({{"g", "a"}}), &ecc));
  roded_vft* vft = nullptr;
  ASSERT_EQ(0, roded_vft_create_with_status(3, "first", "third", &vft));
  const struct {
    int32_t type;
    const char* name;
    const void* payload;
  } types[] = {{RODED_TYPE_ECC, "ZQ-ECC", ecc}, {RODED_TYPE_VFT, "ZQ-VF", vft}};
  for (const auto& t : types) {
    for (int flags = 0; flags < 4; ++flags) {
      SCOPED_TRACE(std::string(t.name) + " flags " + std::to_string(flags));
      std::string text;
      ASSERT_EQ(TC_OK, Encode(t.type, "coder-key", flags, t.payload, &text));
      roded_wrapped_token* w = Wrapper(text);
      ASSERT_NE(nullptr, w);
      // The signature and data are taken from the token itself, so this comparison covers the
      // framing: field order, DER lengths, envelope, base64 alphabet and name. The cipher is not
      // checked here.
      const std::string expected =
          PythonWrapper(t.name, flags & 2, flags & 1,
                        Hex(w->signature, w->signature_length), Hex(w->data, w->data_length));
      FreeWrapper(w);
      EXPECT_EQ(expected, text);
    }
  }
  roded_ecc_free(&ecc);
  roded_vft_free(&vft);
}

TEST_F(TokenCoderTest, CallFlagsAreAMinimumAndTheTokensOwnFlagsAreUsed) {
  roded_ecc* ecc = nullptr;
  ASSERT_EQ(0, roded_ecc_create("a", "bb", "cc", nullptr, &ecc));
  std::string both, encrypted;
  ASSERT_EQ(TC_OK, Encode(RODED_TYPE_ECC, "coder-key", 3, ecc, &both));
  ASSERT_EQ(TC_OK, Encode(RODED_TYPE_ECC, "coder-key", 2, ecc, &encrypted));
  roded_ecc_free(&ecc);

  void* r = nullptr;
  // The call asks for no protection, yet the token is signed and encrypted. It decodes because the
  // flags in its wrapper decide which steps run.
  ASSERT_EQ(TC_OK, Decode(RODED_TYPE_ECC, "coder-key", 0, both, &r));
  roded_ecc* got = static_cast<roded_ecc*>(r);
  EXPECT_STREQ("bb", got->second);
  roded_ecc_free(&got);

  // The call asks for a signature and the token is encrypted but not signed, so the minimum is not
  // met.
  EXPECT_EQ(TC_PROTECTION, Decode(RODED_TYPE_ECC, "coder-key", 1, encrypted, &r));
  // Any non-zero wire value counts as set.
  const std::string five = Rewrap(encrypted, [](roded_wrapped_token* w) { w->encrypted = 5; });
  // The token has no signature, so the changed flag value is not caught as tampering and 5 still
  // leads to decryption.
  ASSERT_EQ(TC_OK, Decode(RODED_TYPE_ECC, "coder-key", 2, five, &r));
  got = static_cast<roded_ecc*>(r);
  roded_ecc_free(&got);
}

TEST_F(TokenCoderTest, TamperedSignedTokensFailToVerify) {
  roded_vft* vft = nullptr;
  ASSERT_EQ(0, roded_vft_create("one", "two", "three", nullptr, &vft));
  std::string signedOnly;
  ASSERT_EQ(TC_OK, Encode(RODED_TYPE_VFT, "coder-key", 1, vft, &signedOnly));
  roded_vft_free(&vft);

  void* r = nullptr;
  const std::string badSignature =
      Rewrap(signedOnly, [](roded_wrapped_token* w) { w->signature[5] ^= 1; });
  EXPECT_EQ(TC_VERIFY, Decode(RODED_TYPE_VFT, "coder-key", 1, badSignature, &r));
  const std::string noSignature = Rewrap(signedOnly, [](roded_wrapped_token* w) {
    std::free(w->signature);
    // Rewrap frees this field again through FreeWrapper, so it must be null after the free above.
    w->signature = nullptr;
    w->signature_length = 0;
  });
  EXPECT_EQ(TC_VERIFY, Decode(RODED_TYPE_VFT, "coder-key", 1, noSignature, &r));
  // The payload is enveloped DER; change a byte of its last text.
  const std::string badData =
      Rewrap(signedOnly, [](roded_wrapped_token* w) { w->data[w->data_length - 10] ^= 1; });
  EXPECT_EQ(TC_VERIFY, Decode(RODED_TYPE_VFT, "coder-key", 1, badData, &r));
  // Nothing was changed in this token; under the other key the signature does not match the digest
  // of the data.
  EXPECT_EQ(TC_VERIFY, Decode(RODED_TYPE_VFT, "coder-other", 1, signedOnly, &r));
}

TEST_F(TokenCoderTest, StatusesComeInPipelineOrder) {
  roded_authtok* tok = nullptr;
  ASSERT_EQ(0, roded_authtok_create("alice", "x", nullptr, &tok));
  std::string good;
  ASSERT_EQ(TC_OK, Encode(RODED_TYPE_AUTHTOK, "coder-key", 2, tok, &good));
  // Skips the six characters of "ZQ-ID=", leaving the bare base64 body.
  const std::string body = good.substr(6);
  // Valid base64 for 7 bytes, one short of a cipher block. It passes the text checks and fails at
  // decryption.
  char* seven = mime64_encode_dash(reinterpret_cast<const uint8_t*>("1234567"), 7);
  const std::string notBlocks = seven;
  std::free(seven);

  // The type's protection rule comes before the key lookup.
  for (int flags : {0, 1, 3}) {
    // This type accepts flag value 2 and nothing else here. The key name is unknown on purpose:
    // getting TC_PROTECTION rather than TC_NO_KEY proves which check comes first.
    std::string text;
    EXPECT_EQ(TC_PROTECTION, Encode(RODED_TYPE_AUTHTOK, "no such key", flags, tok, &text));
  }
  std::string text;
  EXPECT_EQ(TC_NO_KEY, Encode(RODED_TYPE_AUTHTOK, "no such key", 2, tok, &text));
  EXPECT_EQ(TC_INPUT, Encode(RODED_TYPE_AUTHTOK, nullptr, 2, tok, &text));
  EXPECT_EQ(TC_INPUT, Encode(RODED_TYPE_AUTHTOK, "coder-key", 2, nullptr, &text));
  EXPECT_EQ(nullptr, TokenCoder::create(3));
  EXPECT_EQ(nullptr, TokenCoder::create(-1));

  // The rows fail at successive stages: text, key lookup, flags, decryption, DER. With the wrong
  // key, decryption itself succeeds, since ECB without a signature has nothing to check the result
  // against. The garbage is noticed when it is parsed as DER.
  const struct {
    const char* name;
    std::string text;
    const char* key;
    int flags;
    int32_t status;
  } cases[] = {
      {"with prefix", good, "coder-key", 2, TC_OK},
      {"without prefix", body, "coder-key", 2, TC_OK},
      {"name alone", "ZQ-ID", "coder-key", 2, TC_INPUT},
      {"name and =", "ZQ-ID=", "coder-key", 2, TC_INPUT},
      {"no base64", "ZQ-ID=!!!!", "coder-key", 2, TC_INPUT},
      {"unknown key", good, "no such key", 2, TC_NO_KEY},
      {"flags differ", good, "coder-key", 3, TC_PROTECTION},
      {"not whole blocks", "ZQ-ID=" + notBlocks, "coder-key", 2, TC_DECRYPT},
      {"other key", good, "coder-other", 2, TC_DER_DECODE},
      {"wrapped type, no wrapper", "ZQ-ECC=" + body, "coder-key", 2, TC_DER_DECODE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    void* r = nullptr;
    // The type follows from the text, so the one "ZQ-ECC" row is decoded as the wrapped type and
    // the others as the authtok type.
    const int32_t type = c.text.rfind("ZQ-ECC", 0) == 0 ? RODED_TYPE_ECC : RODED_TYPE_AUTHTOK;
    EXPECT_EQ(c.status, Decode(type, c.key, c.flags, c.text, &r));
    if (r != nullptr) {
      roded_authtok* got = static_cast<roded_authtok*>(r);
      EXPECT_STREQ("alice", got->user);
      roded_authtok_free(&got);
    }
  }
  // Only the type's own name, alone or with "=", is a prefix: the same letters glued to the
  // body are base64, and another type's name is no prefix of this one.
  for (const std::string& notPrefixed : {"ZQ-ID" + body, "ZQ-IDZQ-ID=" + body, "ZQ-VF=" + body}) {
    SCOPED_TRACE(notPrefixed.substr(0, 12));
    void* r = nullptr;
    EXPECT_NE(TC_OK, Decode(RODED_TYPE_AUTHTOK, "coder-key", 2, notPrefixed, &r));
    EXPECT_EQ(nullptr, r);
  }
  std::unique_ptr<TokenCoder> coder(TokenCoder::create(0));
  // The pointer is valid but the length is 0, and that alone makes the input unacceptable.
  EXPECT_EQ(TC_INPUT, coder->init_decode("coder-key", 2, 0, "x", 0));
  EXPECT_EQ(TC_INPUT, coder->decode());  // a failed start keeps its status
  roded_authtok_free(&tok);
}

}  // namespace

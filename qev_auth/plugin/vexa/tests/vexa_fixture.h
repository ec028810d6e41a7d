// A key file and a token made once by the oracle, kept so that the module is pinned to fixed
// bytes even where the oracle is not run.
#pragma once

// Belongs with kFixedKeyFile: the private key and the 3DES key there are encrypted under a key
// made from this password, and another password makes the reader return 4.
constexpr const char* kFixedPassword = "fixture-pw";
// The public key stands here unencrypted: its first characters AMT/ decode to 00 C4 FF, a zero
// byte and then the start of kFixedN. The = signs of the base64 padding carry a backslash, which
// has to go before decoding.
constexpr const char* kFixedKeyFile =
    "#Vexa keys\n"
    "#written by the test oracle\n"
    "com.kestrane.lindqvar.vexa.PublicKey=AMT/qB5D+z9k9XHud4z782PaRDZnTI/KDd3h4fCfka5D1Mhnjfh1"
    "Y4ste1KARNvWaj7arANHcdFyN/wdOLO/00fLFTTg+B/8+jKC8fGbk6l0cI8FwG9dAgVfE2GXoKpV7TzoodJZVXkv+"
    "7yu5CabMQPmV4VWFQaPC9207BB4NkPv\n"
    "com.kestrane.lindqvar.vexa.PrivateKey=zQpSB9UyTJ+uMa0eAjHHLMII/mz1UgNDJepOb1sFT1PMF1Gvu1jO"
    "8sAFrZLLKSPfmhGqh+BFAXJgWRZlNAqXsxX8BNPwVzwj1AN/I4NhUSeW3zuA+/RsBOU1jWvqWAi2UEpveJUv1n/I+"
    "6WAA6ArrJil0d1w10SHnnh8piThlKjyLIWK8Qs5xg\\=\\=\n"
    "com.kestrane.lindqvar.vexa.3DESKey=UhuXlhRmfoMpKFn4594J3EkAnlJApdBnZJ68V+9P45U\\=\n"
    "com.kestrane.lindqvar.vexa.Realm=ldap.example\\:389\n"
    "com.kestrane.lindqvar.vexa.version=1.0\n";
// The 128-byte modulus in hex, without the zero byte that precedes it in the key file.
constexpr const char* kFixedN =
    "c4ffa81e43fb3f64f571ee778cfbf363da4436674c8fca0ddde1e1f09f91ae43d4c8678df875638b2d7b528044"
    "dbd66a3edaac034771d17237fc1d38b3bfd347cb1534e0f81ffcfa3282f1f19b93a974708f05c06f5d02055f13"
    "6197a0aa55ed3ce8a1d25955792ffbbcaee4269b3103e657855615068f0bddb4ec10783643ef";
constexpr const char* kFixedD =
    "3c6a77a1c8918e50a521aad3c94e1fc7d8d1a0a9af864d9e51150c58e267283daf4d42ccfc8cebd96c3a6d03df"
    "9a5838bf4c0b02fa6f429fb7e1bf087bbff1c8814227e56e86a7abab6d9f7147f7b9173cdb46cc267d7394c1cb"
    "8104279ca57694db177a3f8e16ce9710803bbc61be47f614d142341ab013986c14e7efcd4309";
// All 24 bytes of the decrypted 3DES key, without its padding.
constexpr const char* kFixedDes = "170fe62770f0cad268d4abd49d6c8566e121e79fd815298d";
// The token of 'bob$cn=bob' expiring at 1800000000.
constexpr const char* kFixedToken =
    "6QiECcnS4jOBJ9zR46w6FExSf32H3BnFRNA1FLJqoYZ1FQUH9fuiYy1PCgO8cYNazYS0smaRiPtJIsrn7cfxCNL3Wi"
    "K2PhYRSSr1qDf77WZb6vZsHPkWgUMSTqceddUn6ugYNWXmFwK6Zd8Mlt0xlww8o9K6SrCXMtpTE3nBBOCIGL8lSRyw"
    "3WQybiVdiOZc/hR0JBnwrghwZpNzTvERQWbaeRgfjsQQFul8AhQHEMCu8U0trC9VDV5p4pMmYwMQStoBBGkdquVuTY"
    "uhxMVD/jUL/pTeGAHR/qsVhw+2KofFZ6XxioPtQg==";
// In whole seconds; the token's own text carries milliseconds, so 1800000000000.
constexpr long long kFixedExpiry = 1800000000;

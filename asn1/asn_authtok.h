// The ASN.1 types of the cross-domain token. Each is a versioned SEQUENCE (first member an
// INTEGER schema version 1) whose members are all mandatory, in the order declared here.
// "NUL text" members carry a text with its terminating NUL; "plain text" members without it.
#pragma once

#include "asn1/asnbase.h"

// One attribute.
class roded_usr_attr_t : public asn_versioned_sequence {
 public:
  roded_usr_attr_t();
  asn_octetstring attr_name;                       // NUL text; a null name is the byte 00
  asn_sequenceof_t<asn_octetstring> attr_values;   // NUL texts
};

// An attribute list; an empty one encodes its SEQUENCE OF as 30 00.
class qzextattr_t : public asn_versioned_sequence {
 public:
  qzextattr_t();
  asn_sequenceof_t<roded_usr_attr_t> attributes;
};

// Token type 0.
class roded_authtok_t : public asn_versioned_sequence {
 public:
  roded_authtok_t();
  asn_integer version;
  asn_integer extra;
  asn_integer created;
  asn_octetstring user;    // plain text
  asn_octetstring second;  // plain text
  qzextattr_t attrs;
};

// Token type 1.
class roded_ecc_t : public asn_versioned_sequence {
 public:
  roded_ecc_t();
  asn_integer created;
  asn_octetstring first;   // plain text
  asn_octetstring second;  // plain text
  asn_octetstring third;   // plain text
  qzextattr_t attrs;
};

// Token type 2: the members of roded_ecc_t, then the status.
class roded_vft_t : public roded_ecc_t {
 public:
  roded_vft_t();
  asn_integer status;
};

// The outer wrapper of token types 1 and 2.
class roded_token_t : public asn_versioned_sequence {
 public:
  roded_token_t();
  asn_integer kind;          // 372 when written
  asn_integer encrypted;     // non-zero: `data` is encrypted
  asn_integer is_signed;     // non-zero: `signature` covers the unencrypted payload envelope
  asn_octetstring signature; // bytes; empty when not signed
  asn_octetstring data;      // bytes: the payload envelope
};

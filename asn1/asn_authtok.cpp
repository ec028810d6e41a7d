/*
 * Each constructor registers its members in wire order, since decoding and encoding walk the
 * children in that order. Base constructors run first, which puts schema_version at the front of
 * every SEQUENCE here.
 */
#include "asn1/asn_authtok.h"

roded_usr_attr_t::roded_usr_attr_t() {
  set_name("roded_usr_attr_t");
  register_child(&attr_name);
  register_child(&attr_values);
}

qzextattr_t::qzextattr_t() {
  set_name("qzextattr_t");
  register_child(&attributes);
}

roded_authtok_t::roded_authtok_t() {
  set_name("roded_authtok_t");
  register_child(&version);
  register_child(&extra);
  register_child(&created);
  register_child(&user);
  register_child(&second);
  register_child(&attrs);
}

roded_ecc_t::roded_ecc_t() {
  set_name("roded_ecc_t");
  register_child(&created);
  register_child(&first);
  register_child(&second);
  register_child(&third);
  register_child(&attrs);
}

roded_vft_t::roded_vft_t() {
  set_name("roded_vft_t");
  // Seventh child: the roded_ecc_t constructor has already registered schema_version and its own
  // five.
  register_child(&status);
}

roded_token_t::roded_token_t() {
  set_name("roded_token_t");
  register_child(&kind);
  register_child(&encrypted);
  register_child(&is_signed);
  register_child(&signature);
  register_child(&data);
}

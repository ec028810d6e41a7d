/*
 * Turns BER octets into a tree of objects and back. asn_object::decode reads identifier and length
 * and leaves the content to decode_value; encode writes the same header around content that
 * encode_value has built into a cache. Composites do both by walking their children in
 * registration order. Presence and cache validity tie the tree together: a change in a child drops
 * the caches of all its ancestors through invalidate and is reported by child_changed, where a
 * composite works out anew whether it is present.
 */
#include "asn1/asnbase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// memset may be dropped before a free(); a volatile store may not.
void wipe(void* bytes, size_t count) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
  while (count--) *p++ = 0;
}

// Below 128 a single octet is the length itself. Otherwise the octets are collected lowest first
// and written in reverse behind a count octet: 300 is 0x012C, stored as 2C 01 and written as 82 01
// 2C.
void append_length(buffer_t& out, uint32_t length) {
  if (length < 128) {
    out.append(static_cast<unsigned char>(length));
    return;
  }
  unsigned char octets[4];
  int count = 0;
  for (uint32_t rest = length; rest != 0; rest >>= 8) octets[count++] = rest & 0xFFu;
  out.append(static_cast<unsigned char>(0x80u | count));
  while (count > 0) out.append(octets[--count]);
}

void append_identifier(buffer_t& out, int tag_class, bool constructed, uint32_t tag) {
  unsigned char first = static_cast<unsigned char>(((tag_class & 3) << 6) | (constructed ? 0x20 : 0));
  if (tag <= 30) {
    out.append(static_cast<unsigned char>(first | tag));
    return;
  }
  out.append(static_cast<unsigned char>(first | 0x1Fu));
  // Five groups of 7 bits hold any 32-bit tag. Tag 201 splits into 49 and 01, lowest first, and
  // goes out as 81 49.
  unsigned char groups[5];
  int count = 0;
  for (uint32_t rest = tag; rest != 0 || count == 0; rest >>= 7) groups[count++] = rest & 0x7Fu;
  while (count > 1) out.append(static_cast<unsigned char>(groups[--count] | 0x80u));
  out.append(groups[0]);
}

// Only looks; asn_object::decode consumes the two octets. With fewer than two left the answer is
// false, so an unterminated value ends in an error.
bool at_end_of_contents(const read_buffer_t& reader) {
  return reader.remaining >= 2 && reader.cursor[0] == 0 && reader.cursor[1] == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// read_buffer_t

bool read_buffer_t::equals(const read_buffer_t& other) const {
  if (remaining != other.remaining) return false;
  return remaining == 0 || std::memcmp(cursor, other.cursor, remaining) == 0;
}

bool read_buffer_t::skip(uint32_t count) {
  if (count > remaining) return false;
  cursor += count;
  remaining -= count;
  return true;
}

// ---------------------------------------------------------------------------------------------
// buffer_t

buffer_t::~buffer_t() {
  if (m_storage != nullptr && m_secure) wipe(m_storage, m_capacity);
  std::free(m_storage);
}

// Grows on top of the capacity, not the length, to a multiple of 64 strictly above the sum: 0 and
// 10 give 64, 64 and 64 give 192. The sum is taken in 64 bits so that it cannot wrap. Each throw
// comes before the members change, so the old content survives.
void buffer_t::extend(uint32_t count) {
  const uint64_t wanted = ((static_cast<uint64_t>(m_capacity) + count) / 64 + 1) * 64;
  if (wanted > UINT32_MAX) ASN_THROW_NOMEM("Out of memory in buffer_t::extend");
  unsigned char* block;
  if (m_secure) {
    // realloc could leave the old bytes behind in freed memory.
    block = static_cast<unsigned char*>(std::malloc(wanted));
    if (block == nullptr) ASN_THROW_NOMEM("Out of memory in buffer_t::extend");
    if (m_storage != nullptr) {
      std::memcpy(block, m_storage, m_length);
      wipe(m_storage, m_capacity);
      std::free(m_storage);
    }
  } else {
    block = static_cast<unsigned char*>(std::realloc(m_storage, wanted));
    if (block == nullptr) ASN_THROW_NOMEM("Out of memory in buffer_t::extend");
  }
  m_storage = block;
  m_capacity = static_cast<uint32_t>(wanted);
}

void buffer_t::reserve_more(uint32_t count) {
  if (count > UINT32_MAX - m_length) ASN_THROW_NOMEM("Out of memory in buffer_t::extend");
  if (m_length + count > m_capacity) extend(count == 1 ? 64 : count);
}

void buffer_t::append(unsigned char byte) {
  reserve_more(1);
  m_storage[m_length++] = byte;
}

// The source must not lie in this buffer, because reserve_more may move the storage.
void buffer_t::append(const void* bytes, uint32_t count) {
  if (count == 0) return;
  reserve_more(count);
  std::memcpy(m_storage + m_length, bytes, count);
  m_length += count;
}

void buffer_t::append_text(const char* text) {
  if (text == nullptr) return;
  const size_t count = std::strlen(text);
  if (count > UINT32_MAX) ASN_THROW_NOMEM("Out of memory in buffer_t::extend");
  append(text, static_cast<uint32_t>(count));
}

void buffer_t::append_decimal(int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  append_text(text);
}

void buffer_t::append_unread(const read_buffer_t& view) { append(view.cursor, view.remaining); }

// Never lengthens. The storage is kept for reuse, so in secure mode the dropped octets have to be
// wiped here.
void buffer_t::truncate(uint32_t count) {
  if (count >= m_length) return;
  if (m_secure) wipe(m_storage + count, m_length - count);
  m_length = count;
}

void buffer_t::clear() { truncate(0); }

// Puts a NUL behind the content without counting it in m_length. The next append overwrites it, so
// this has to follow the last append.
void buffer_t::terminate() {
  if (m_length >= m_capacity) extend(64);
  m_storage[m_length] = 0;
}

void buffer_t::set_secure(int secure) { m_secure = secure == 1 ? 1 : 0; }

// ---------------------------------------------------------------------------------------------
// asn_object

asn_object::asn_object() { set_name("OBJECT"); }

asn_object::~asn_object() {
  delete m_default;
  m_default = nullptr;
  set_name("Deleted");
}

void asn_object::set_name(const char* name) {
  size_t i = 0;
  if (name != nullptr)
    for (; i + 1 < sizeof m_name && name[i] != '\0'; ++i) m_name[i] = name[i];
  m_name[i] = '\0';
}

// Works on local copies and moves the reader only on success. A missing optional or defaultable
// value is also a success, with nothing consumed and the object absent, so the next member of a
// SEQUENCE tries the same octets.
uint32_t asn_object::decode(read_buffer_t& reader) {
  // Mode 2 makes a composite reset its children too, so values from an earlier decode no longer
  // count as present.
  set_absent(2);
  const unsigned char* p = reader.cursor;
  uint32_t left = reader.remaining;
  uint32_t tag = 0;
  int constructed = 0;
  int tag_class = 0;
  uint32_t rc = asn_parse_identifier(&p, &left, &tag, &constructed, &tag_class);
  if (rc != ASN_OK || !matches_tag(tag, tag_class)) {
    // An identifier cut short lands here as well, so optional members at the end of the content
    // may simply be missing.
    if (m_optional || m_defaultable) return ASN_OK;
    return rc != ASN_OK ? rc : ASN_E_TAG;
  }
  m_class = tag_class;
  m_tag = tag;
  // The tag has matched by now, so a wrong form is an error even for an optional value.
  if (constructed && !m_constructed_allowed) return ASN_E_NO_CONSTRUCTED;
  if (!constructed && !m_primitive_allowed) return ASN_E_NO_PRIMITIVE;
  int definite = 0;
  uint32_t length = 0;
  rc = asn_parse_length(&p, &left, &definite, &length);
  if (rc != ASN_OK) return rc;
  // A primitive value has no end-of-contents to look for, so it cannot be indefinite.
  if (!definite && (!m_indefinite_allowed || !constructed)) return ASN_E_NO_INDEFINITE;
  if (definite && length > left) return ASN_E_EXHAUSTED;
  m_decoded_constructed = constructed != 0;
  m_decoded_indefinite = definite == 0;

  if (definite) {
    // The view is bounded to this value, so members cannot read into what follows. A SEQUENCE of 6
    // octets whose members take 3 leaves 3 over and fails with ASN_E_LENGTH.
    read_buffer_t content(p, length);
    rc = decode_value(content, length);
    if (rc == ASN_OK && content.remaining != 0) rc = ASN_E_LENGTH;
    p += length;
    left -= length;
  } else {
    // Without a length the view reaches to the end of the input; decode_value has to stop in front
    // of the 00 00.
    read_buffer_t rest(p, left);
    rc = decode_value(rest, left);
    if (rc == ASN_OK) {
      if (!at_end_of_contents(rest)) {
        rc = ASN_E_ENC_INVALID;
      } else {
        p = rest.cursor + 2;
        left = rest.remaining - 2;
      }
    }
  }
  if (rc != ASN_OK) {
    set_absent(2);
    return rc;
  }
  reader.cursor = p;
  reader.remaining = left;
  // Drops the cache, so a later encode rebuilds the content and writes a definite length even if
  // the input was indefinite.
  set_present();
  return ASN_OK;
}

// An absent optional value and a value equal to its default write nothing and still succeed. On an
// error code or an exception the output is cut back to its former length.
uint32_t asn_object::encode(buffer_t& out) {
  if (m_optional && !m_present) return ASN_OK;
  if (m_defaultable && is_default()) return ASN_OK;
  if (!m_present && !m_defaultable) return ASN_E_ABSENT;
  const uint32_t mark = out.length();
  try {
    append_identifier(out, m_class, m_encode_constructed, m_tag);
    // The length stands in front of the content, so the content has to be complete in m_encoding
    // before its size can be written.
    uint32_t rc = prepare_encoding();
    if (rc == ASN_OK && !m_enc_valid) rc = ASN_E_ENC_INVALID;
    if (rc != ASN_OK) {
      out.truncate(mark);
      return rc;
    }
    append_length(out, m_encoding.length());
    out.append(m_encoding.data(), m_encoding.length());
  } catch (...) {
    out.truncate(mark);
    throw;
  }
  return ASN_OK;
}

// Compares complete encodings, tags included. Two absent optional objects are equal, both giving
// zero octets; an object that cannot be encoded equals nothing, not even itself.
bool asn_object::equals(asn_object& other) {
  buffer_t mine;
  buffer_t theirs;
  if (encode(mine) != ASN_OK || other.encode(theirs) != ASN_OK) return false;
  return mine.length() == theirs.length() &&
         (mine.length() == 0 || std::memcmp(mine.data(), theirs.data(), mine.length()) == 0);
}

// Fills m_encoding with the content octets, without identifier or length, unless the cache is
// still good. An absent object takes the content of its default. A failure empties the cache, so
// partial content is not kept.
uint32_t asn_object::prepare_encoding() {
  if (!m_present && !m_defaultable) return ASN_E_ABSENT;
  if (m_enc_valid) return ASN_OK;
  m_encoding.clear();
  const uint32_t rc = m_present ? encode_value(m_encoding) : m_default->append_encoding(m_encoding);
  if (rc != ASN_OK) {
    m_encoding.clear();
    return rc;
  }
  m_enc_valid = true;
  return ASN_OK;
}

uint32_t asn_object::append_encoding(buffer_t& out) {
  const uint32_t rc = prepare_encoding();
  if (rc != ASN_OK) return rc;
  out.append(m_encoding.data(), m_encoding.length());
  return ASN_OK;
}

void asn_object::child_changed(int) {}

void asn_object::invalidate() {
  // Walk all the way up: an absent optional child may keep a stale cache under a valid parent.
  for (asn_object* o = this; o != nullptr; o = o->m_parent) o->m_enc_valid = false;
}

// With notify 0 the parent is not told. The asn_composite override reads more from it: 1 leaves
// the children alone, other values are passed down to them.
void asn_object::set_absent(int notify) {
  m_present = false;
  invalidate();
  if (notify != 0 && m_parent != nullptr) m_parent->child_changed(0);
}

void asn_object::set_present() {
  m_present = true;
  invalidate();
  if (m_parent != nullptr) m_parent->child_changed(0);
}

// The last call lets a composite that may be empty, or whose children all have defaults, become
// present again at once.
void asn_object::clear() {
  clear_contents();
  set_absent(2);
  child_changed(0);
}

uint32_t asn_object::clear_contents() { return ASN_OK; }

bool asn_object::is_valid(int) { return m_present || m_optional || m_defaultable; }

void asn_object::set_optional(int optional) {
  m_optional = optional != 0;
  invalidate();
  // Validity changed, so the parent's presence may have.
  if (m_parent != nullptr) m_parent->child_changed(0);
}

// Takes ownership; null removes the default. The default gets this object as its parent so that a
// later change to it drops the cache here and above.
void asn_object::set_default(asn_object* dflt) {
  m_defaultable = false;
  invalidate();
  delete m_default;
  m_default = dflt;
  if (dflt != nullptr) {
    dflt->m_parent = this;
    m_defaultable = true;
  }
  if (m_parent != nullptr) m_parent->child_changed(0);
}

// An absent value counts as its default; a present one is compared by content octets. If either
// side cannot be encoded the answer is false.
bool asn_object::is_default() {
  if (!m_defaultable) return false;
  if (!m_present) return true;
  if (m_default->prepare_encoding() != ASN_OK || prepare_encoding() != ASN_OK) return false;
  const buffer_t& mine = m_encoding;
  const buffer_t& theirs = m_default->m_encoding;
  return mine.length() == theirs.length() &&
         (mine.length() == 0 || std::memcmp(mine.data(), theirs.data(), mine.length()) == 0);
}

void asn_object::set_secure(int secure) {
  m_secure = secure;
  m_encoding.set_secure(secure);
}

bool asn_object::matches_tag(uint32_t tag, int tag_class) const {
  return tag == m_tag && tag_class == m_class;
}

void asn_object::set_class(int tag_class) {
  m_class = tag_class & 3;
  // The object's own cached content holds no tag or class, but the caches of its ancestors do.
  invalidate();
}

void asn_object::set_tag(uint32_t tag) {
  m_tag = tag;
  invalidate();
}

uint32_t asn_object::get_child_count() const {
  throw asn_exception(asn_basename(__FILE__), __LINE__,
                      "get_child_count() invoked on non-composite object", 0);
}

bool asn_object::check_cache() { return true; }

bool asn_object::check_cache(int expect_valid) {
  if ((expect_valid != 0) != m_enc_valid) return false;
  return check_cache();
}

uint32_t asn_object::dump_value(buffer_t& out) {
  if (!m_present && !m_defaultable) return ASN_E_ABSENT;
  if (!m_present) {
    out.append_text("Default:");
    return m_default->dump_value(out);
  }
  out.append_text("OBJECT(tag=");
  out.append_decimal(static_cast<int32_t>(m_tag));
  out.append_text(", class=");
  out.append_decimal(m_class);
  out.append_text(")");
  return ASN_OK;
}

void asn_object::dump_flags(buffer_t& out, int indent) {
  for (int i = 0; i < indent; ++i) out.append(' ');
  out.append_text(m_name);
  out.append_text("(valid=");
  out.append_text(is_valid(0) ? "Y" : "N");
  out.append_text(", present=");
  out.append_text(m_present ? "Y" : "N");
  out.append_text(", optional=");
  out.append_text(m_optional ? "Y" : "N");
  out.append_text(", defaultable=");
  out.append_text(m_defaultable ? "Y" : "N");
  out.append_text(", enc_valid=");
  out.append_text(m_enc_valid ? "Y" : "N");
  out.append_text(")\n");
}

// ---------------------------------------------------------------------------------------------
// asn_primitive, asn_integer, asn_octetstring

asn_primitive::asn_primitive() { m_primitive_allowed = true; }

asn_integer::asn_integer() {
  set_name("INTEGER");
  m_tag = 2;
}

asn_integer::asn_integer(int32_t value) : asn_integer() { set_value(value); }

uint32_t asn_integer::set_value(int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  const unsigned char octets[4] = {static_cast<unsigned char>(bits >> 24),
                                   static_cast<unsigned char>(bits >> 16),
                                   static_cast<unsigned char>(bits >> 8),
                                   static_cast<unsigned char>(bits)};
  // Drop sign-only leading octets while the next octet's top bit still gives the sign.
  int first = 0;
  // 128 is 00 00 00 80 and keeps 00 80, as 80 alone would read as -128; -1 shrinks to FF. The
  // limit of 3 leaves one octet for 0.
  while (first < 3 && ((octets[first] == 0x00 && (octets[first + 1] & 0x80) == 0) ||
                       (octets[first] == 0xFF && (octets[first + 1] & 0x80) != 0)))
    ++first;
  m_content.clear();
  m_content.append(octets + first, static_cast<uint32_t>(4 - first));
  m_value = value;
  m_value_available = true;
  set_present();
  return ASN_OK;
}

uint32_t asn_integer::get_value(int32_t* value) const {
  if (value == nullptr) return ASN_E_ABSENT;
  if (m_present) {
    if (!m_value_available) return ASN_E_INT_TOO_LONG;
    *value = m_value;
    return ASN_OK;
  }
  if (m_defaultable) {
    const asn_integer* dflt = dynamic_cast<const asn_integer*>(m_default);
    if (dflt != nullptr) return dflt->get_value(value);
  }
  return ASN_E_ABSENT;
}

uint32_t asn_integer::decode_value(read_buffer_t& reader, uint32_t length) {
  m_content.clear();
  m_content.append(reader.cursor, length);
  reader.skip(length);
  // The octets stay in m_content, so a longer INTEGER can be encoded again unchanged even though
  // get_value refuses it.
  if (length > 4) {
    m_value_available = false;
    m_value = 0;
    return ASN_OK;
  }
  uint32_t bits = 0;
  // Starting from all ones fills the upper octets of a negative value: FF 7F becomes FFFFFF7F,
  // which is -129. Empty content gives 0.
  if (length > 0 && (m_content.data()[0] & 0x80u)) bits = UINT32_MAX;  // sign extension
  for (uint32_t i = 0; i < length; ++i) bits = (bits << 8) | m_content.data()[i];
  m_value = static_cast<int32_t>(bits);
  m_value_available = true;
  return ASN_OK;
}

uint32_t asn_integer::encode_value(buffer_t& out) {
  out.append(m_content.data(), m_content.length());
  return ASN_OK;
}

uint32_t asn_integer::clear_contents() {
  m_content.clear();
  m_value = 0;
  m_value_available = false;
  return ASN_OK;
}

void asn_integer::set_secure(int secure) {
  asn_object::set_secure(secure);
  m_content.set_secure(secure);
}

asn_octetstring::asn_octetstring() : asn_octetstring(0u) {}

// Each level of a constructed string is decoded by a part with nesting one higher. At
// ASN_MAX_STRING_NESTING the constructed form is refused, which bounds the recursion in
// decode_value.
asn_octetstring::asn_octetstring(uint32_t nesting) : m_nesting(nesting) {
  set_name("OCTETSTRING");
  m_tag = 4;
  m_constructed_allowed = nesting < ASN_MAX_STRING_NESTING;
  m_indefinite_allowed = true;
}

uint32_t asn_octetstring::set_value(const void* bytes, uint32_t count) {
  if (bytes == nullptr && count != 0) return ASN_E_ABSENT;
  m_value.clear();
  m_value.append(bytes, count);
  m_value.terminate();
  set_present();
  return ASN_OK;
}

// The pointer leads into the storage of this object or its default and holds only until that value
// changes.
uint32_t asn_octetstring::get_value(const unsigned char** bytes, uint32_t* count) const {
  if (bytes == nullptr || count == nullptr) return ASN_E_ABSENT;
  if (m_present) {
    static const unsigned char empty[1] = {0};
    *bytes = m_value.data() != nullptr ? m_value.data() : empty;
    *count = m_value.length();
    return ASN_OK;
  }
  if (m_defaultable) {
    const asn_octetstring* dflt = dynamic_cast<const asn_octetstring*>(m_default);
    if (dflt != nullptr) return dflt->get_value(bytes, count);
  }
  return ASN_E_ABSENT;
}

uint32_t asn_octetstring::decode_value(read_buffer_t& reader, uint32_t length) {
  m_value.clear();
  if (!m_decoded_constructed) {
    m_value.append(reader.cursor, length);
    reader.skip(length);
    m_value.terminate();
    return ASN_OK;
  }
  // Constructed form: a series of OCTET STRING TLVs, concatenated.
  for (;;) {
    // 24 80 04 01 61 04 01 62 00 00 yields the two octets 61 62. The end marker is left for
    // asn_object::decode.
    if (m_decoded_indefinite ? at_end_of_contents(reader) : reader.remaining == 0) break;
    asn_octetstring part(m_nesting + 1);
    part.set_secure(m_secure);
    const uint32_t rc = part.decode(reader);
    if (rc != ASN_OK) return rc;
    m_value.append(part.m_value.data(), part.m_value.length());
  }
  m_value.terminate();
  return ASN_OK;
}

uint32_t asn_octetstring::encode_value(buffer_t& out) {
  out.append(m_value.data(), m_value.length());
  return ASN_OK;
}

uint32_t asn_octetstring::clear_contents() {
  m_value.clear();
  return ASN_OK;
}

void asn_octetstring::set_secure(int secure) {
  asn_object::set_secure(secure);
  m_value.set_secure(secure);
}

// ---------------------------------------------------------------------------------------------
// asn_composite

asn_composite::asn_composite() {
  m_constructed_allowed = true;
  m_indefinite_allowed = true;
  m_encode_constructed = true;
}

// Frees the array only. The children belong to whoever registered them; asn_sequenceof deletes its
// own.
asn_composite::~asn_composite() { std::free(m_children); }

void asn_composite::add_child_at(asn_object* child, bool first) {
  if (m_count == m_capacity) {
    // A first append makes room for 32 children and later growth adds 512, so 32 becomes 544. Both
    // throws happen before the child is stored, so the caller still owns it.
    const uint32_t grow = (m_capacity == 0 && !first) ? 32 : 512;
    if (m_capacity > UINT32_MAX / sizeof(asn_object*) - grow)
      ASN_THROW_NOMEM("Out of memory in asn_composite::register_child");
    void* block = std::realloc(m_children, (static_cast<size_t>(m_capacity) + grow) * sizeof(asn_object*));
    if (block == nullptr) ASN_THROW_NOMEM("Out of memory in asn_composite::register_child");
    m_children = static_cast<asn_object**>(block);
    m_capacity += grow;
  }
  if (first) {
    std::memmove(m_children + 1, m_children, m_count * sizeof(asn_object*));
    m_children[0] = child;
  } else {
    m_children[m_count] = child;
  }
  ++m_count;
  child->m_parent = this;
  if (m_secure == 1) child->set_secure(1);
  invalidate();
  // A present composite has no invalid child, so the newcomer alone decides; this keeps
  // decoding a long list linear instead of rescanning it per element.
  if (m_present && (child->is_present() || child->is_defaultable())) return;
  // A mandatory newcomer without a value, as add_element may deliver, makes the composite absent
  // until it is filled. Mode 1 keeps the values of its siblings.
  if (m_present && !child->is_valid(0)) {
    set_absent(1);
    return;
  }
  child_changed(0);
}

void asn_composite::register_child(asn_object* child) {
  if (child != nullptr) add_child_at(child, false);
}

void asn_composite::insert_first_child(asn_object* child) {
  if (child != nullptr) add_child_at(child, true);
}

// Closes the gap without deleting the child. The index must be below m_count, or the element count
// wraps.
void asn_composite::drop_child(uint32_t index) {
  std::memmove(m_children + index, m_children + index + 1,
               (m_count - index - 1) * sizeof(asn_object*));
  --m_count;
}

asn_object* asn_composite::get_child(uint32_t index) const {
  return index < m_count ? m_children[index] : nullptr;
}

// A composite is present when every child is valid and at least one is present or has a default;
// m_empty_ok waives the second condition. With nothing but absent optional children it is
// otherwise absent.
void asn_composite::child_changed(int recompute) {
  if (m_resetting) return;
  bool invalid = false;
  bool some = false;
  for (uint32_t i = 0; i < m_count && !invalid; ++i) {
    asn_object* child = m_children[i];
    if (!child->is_valid(recompute))
      invalid = true;
    else if (child->is_present() || child->is_defaultable())
      some = true;
  }
  // Only a change of state concerns the parent; every change of content has already dropped
  // the caches on its way up.
  if (!invalid && (some || m_empty_ok)) {
    if (!m_present) set_present();
  } else if (m_present) {
    set_absent(1);
  }
}

void asn_composite::set_absent(int notify) {
  if (notify != 1) {
    // This object ends up absent whatever the children report on the way, so their
    // notifications are not worth a rescan each.
    m_resetting = true;
    for (uint32_t i = 0; i < m_count; ++i) m_children[i]->set_absent(notify);
    m_resetting = false;
  }
  asn_object::set_absent(notify);
}

uint32_t asn_composite::clear_contents() {
  for (uint32_t i = 0; i < m_count; ++i) {
    const uint32_t rc = m_children[i]->clear_contents();
    if (rc != ASN_OK) return rc;
  }
  return ASN_OK;
}

// With recompute set, the children refresh their own state first and this object follows, so the
// answer is built from the leaves up.
bool asn_composite::is_valid(int recompute) {
  if (recompute) {
    for (uint32_t i = 0; i < m_count; ++i) m_children[i]->child_changed(recompute);
    child_changed(0);
  }
  return asn_object::is_valid(0);
}

void asn_composite::set_empty_ok(int empty_ok) {
  m_empty_ok = empty_ok != 0;
  child_changed(0);
}

void asn_composite::set_secure(int secure) {
  asn_object::set_secure(secure);
  for (uint32_t i = 0; i < m_count; ++i) m_children[i]->set_secure(secure);
}

// A valid cache was built from the children's, so each child that contributed must have a valid
// one too. Absent optional children are skipped, since theirs may be stale.
bool asn_composite::check_cache() {
  if (!m_enc_valid) return true;
  for (uint32_t i = 0; i < m_count; ++i) {
    asn_object* child = m_children[i];
    const bool mandatory = !child->is_optional() && !child->is_defaultable();
    if ((mandatory || child->is_present()) && !child->check_cache(1)) return false;
  }
  return true;
}

uint32_t asn_composite::dump_value(buffer_t& out) {
  if (!m_present && !m_defaultable) return ASN_E_ABSENT;
  if (!m_present) {
    out.append_text("Default:");
    return m_default->dump_value(out);
  }
  out.append_text("COMPOSITE-OBJECT(tag=");
  out.append_decimal(static_cast<int32_t>(m_tag));
  out.append_text(", class=");
  out.append_decimal(m_class);
  out.append_text(") {");
  for (uint32_t i = 0; i < m_count; ++i) m_children[i]->dump_value(out);  // absent ones: nothing
  return ASN_OK;
}

void asn_composite::dump_flags(buffer_t& out, int indent) {
  asn_object::dump_flags(out, indent);
  for (uint32_t i = 0; i < m_count; ++i) m_children[i]->dump_flags(out, indent + 2);
}

// ---------------------------------------------------------------------------------------------
// asn_sequence, asn_sequenceof, asn_versioned_sequence

asn_sequence::asn_sequence() {
  set_name("SEQUENCE");
  m_tag = 16;
}

void asn_sequence::new_default_sequence() {
  asn_sequence* dflt = new (std::nothrow) asn_sequence();
  if (dflt == nullptr) ASN_THROW_NOMEM("Out of memory in asn_sequence::new_default_sequence");
  set_default(dflt);
}

uint32_t asn_sequence::decode_value(read_buffer_t& reader, uint32_t) {
  for (uint32_t i = 0; i < m_count; ++i) {
    const uint32_t rc = m_children[i]->decode(reader);
    if (rc != ASN_OK) return rc;
  }
  return ASN_OK;
}

uint32_t asn_sequence::encode_value(buffer_t& out) {
  for (uint32_t i = 0; i < m_count; ++i) {
    const uint32_t rc = m_children[i]->encode(out);
    if (rc != ASN_OK) return rc;
  }
  return ASN_OK;
}

asn_sequenceof::asn_sequenceof() {
  set_name("SEQUENCEOF");
  // There is no element yet to report a change, so presence is worked out here from m_empty_ok.
  child_changed(0);
}

asn_sequenceof::~asn_sequenceof() { delete_elements(); }

void asn_sequenceof::delete_elements() {
  for (uint32_t i = 0; i < m_count; ++i) delete m_children[i];
  m_count = 0;
}

// Returns null when no element could be made or registered. On success the list owns the element
// and the pointer is for filling it in.
asn_object* asn_sequenceof::add_new(bool first) {
  asn_object* element = create_element();
  if (element == nullptr) return nullptr;
  element->set_secure(m_secure);
  try {
    add_child_at(element, first);
  } catch (const asn_memexception&) {
    delete element;
    return nullptr;
  }
  return element;
}

asn_object* asn_sequenceof::add_element() { return add_new(false); }

asn_object* asn_sequenceof::add_first_element() { return add_new(true); }

uint32_t asn_sequenceof::remove_element(uint32_t index) {
  if (index >= m_count) return ASN_E_INDEX;
  delete m_children[index];
  drop_child(index);
  // Needed on its own: if the list stays present, child_changed leaves the caches alone.
  invalidate();
  child_changed(0);
  return ASN_OK;
}

uint32_t asn_sequenceof::decode_value(read_buffer_t& reader, uint32_t) {
  delete_elements();
  for (;;) {
    if (m_decoded_indefinite ? at_end_of_contents(reader) : reader.remaining == 0) break;
    asn_object* element = create_element();
    if (element == nullptr) ASN_THROW_NOMEM("Out of memory in asn_sequenceof:decode_value");
    element->set_secure(m_secure);
    const uint32_t before = reader.remaining;
    uint32_t rc = element->decode(reader);
    // An element that may be missing would otherwise be "decoded" forever from the same bytes.
    if (rc == ASN_OK && reader.remaining == before) rc = ASN_E_TAG;
    if (rc != ASN_OK) {
      delete element;
      return rc;
    }
    try {
      // Registered only once decoded: without a parent its state changes cause no rescans, and it
      // arrives already present.
      register_child(element);
    } catch (...) {
      delete element;
      throw;
    }
  }
  return ASN_OK;
}

uint32_t asn_sequenceof::clear_contents() {
  delete_elements();
  invalidate();
  return ASN_OK;
}

void asn_sequenceof::set_optional(int optional) {
  // An optional list without elements has to count as absent and write nothing, not 30 00.
  // Switching optional off does not restore m_empty_ok.
  if (optional) m_empty_ok = false;
  asn_object::set_optional(optional);
  child_changed(0);
}

asn_versioned_sequence::asn_versioned_sequence() {
  // Set before registration so that the child is already valid. A decode replaces the 1, so the
  // version has to be compared afterwards.
  schema_version.set_value(1);
  register_child(&schema_version);
}

// The ASN.1 class library: byte buffers, and value objects that decode themselves from BER and
// encode themselves in DER.
//
// Every value is an asn_object. Constructed types (asn_sequence, asn_sequenceof) hold their
// members as child objects registered in order; a type is declared by deriving from
// asn_sequence (or asn_versioned_sequence) with the members as fields, registered in the
// constructor:
//
//   struct point_t : asn_sequence {
//     asn_integer x, y;
//     point_t() { register_child(&x); register_child(&y); }
//   };
//
// Presence: a primitive is present once its value is set or decoded; a composite is present
// when every child is valid (present, optional or defaultable) and at least one child is
// present or defaultable, or it may be empty. A SEQUENCE OF is present from construction, so an
// empty one encodes as 30 00. encode() of a mandatory value that is absent fails with
// ASN_E_ABSENT.
//
// Caching: each object keeps its content octets once built; any change (a set_value, a decode,
// a child added or removed) drops the cache of the object and of every ancestor.
//
// Errors: decode() and encode() return 0 or an ASN_E_* code (asn_exception.h). A failed
// decode() leaves the reader where it was; a failed encode() leaves the output buffer at its
// old length. Out of memory is thrown as asn_memexception. Objects are not thread-safe; each
// conversion builds its own.
#pragma once
#include <cstdint>
#include <new>

#include "asn1/asn1.h"
#include "asn1/asn_exception.h"

// A read view over bytes owned by someone else: start, length, and the read position.
// The position only moves forward through skip() or the BER readers (asn1.h), which work on
// `cursor` and `remaining` directly.
struct read_buffer_t {
  const unsigned char* start = nullptr;
  uint32_t length = 0;
  const unsigned char* cursor = nullptr;
  uint32_t remaining = 0;

  read_buffer_t() = default;
  read_buffer_t(const unsigned char* bytes, uint32_t count) { set(bytes, count); }
  // View `count` bytes at `bytes`, position at the start.
  void set(const unsigned char* bytes, uint32_t count) {
    start = cursor = bytes;
    length = remaining = count;
  }
  // Back to the start.
  void reset() {
    cursor = start;
    remaining = length;
  }
  void assign(const read_buffer_t& other) { *this = other; }
  // True when both have the same number of unread bytes and these agree byte for byte.
  bool equals(const read_buffer_t& other) const;
  // Moves the position forward by `count` bytes; false (and no move) when fewer are left.
  bool skip(uint32_t count);
};

// A growable byte buffer. Capacity grows to the next multiple of 64 above the capacity plus the
// bytes wanted. In secure mode every block is zeroed before it is released (on growth, on
// clear and at destruction), so copies of secrets do not linger in freed memory.
// Growth beyond memory (or beyond 4 GiB) throws asn_memexception.
class buffer_t {
 public:
  buffer_t() = default;
  explicit buffer_t(int secure) : m_secure(secure == 1 ? 1 : 0) {}
  ~buffer_t();
  buffer_t(const buffer_t&) = delete;
  buffer_t& operator=(const buffer_t&) = delete;

  void append(unsigned char byte);
  void append(const void* bytes, uint32_t count);
  void append_text(const char* text);      // without its NUL; null appends nothing
  void append_decimal(int32_t value);      // "%d"
  void append_unread(const read_buffer_t& view);
  // Cuts the written bytes back to `count` (no effect when count >= length()).
  void truncate(uint32_t count);
  // Forgets the written bytes (zeroing them in secure mode); keeps the storage.
  void clear();
  // Keeps a NUL after the written bytes, not counted in length(), so data() reads as a text.
  void terminate();
  void set_secure(int secure);
  int is_secure() const { return m_secure; }

  const unsigned char* data() const { return m_storage; }
  uint32_t length() const { return m_length; }
  uint32_t capacity() const { return m_capacity; }
  // A read view over the written bytes, position at the start.
  read_buffer_t view() const { return read_buffer_t(m_storage, m_length); }

 private:
  void extend(uint32_t count);
  void reserve_more(uint32_t count);

  unsigned char* m_storage = nullptr;
  uint32_t m_length = 0;
  uint32_t m_capacity = 0;
  int m_secure = 0;
};

class asn_composite;

// Abstract base of every ASN.1 value.
class asn_object {
 public:
  asn_object();
  virtual ~asn_object();
  asn_object(const asn_object&) = delete;
  asn_object& operator=(const asn_object&) = delete;

  // --- decoding and encoding ---------------------------------------------------------------
  // Decodes one TLV (BER) at the reader's position and advances past it on success. A value
  // whose tag differs is, when optional or defaultable, left absent with result 0. Bytes after
  // the TLV are not looked at.
  uint32_t decode(read_buffer_t& reader);
  // Appends one DER TLV. An optional absent value, or a defaultable value equal to its
  // default, appends nothing (result 0).
  uint32_t encode(buffer_t& out);
  // True when both objects encode, and to the same bytes.
  bool equals(asn_object& other);

  // The content octets of a decoded TLV. For a definite length `reader` holds exactly the
  // content; for an indefinite length it holds the rest of the data and decode_value stops
  // before the end-of-contents octets. Called by decode().
  virtual uint32_t decode_value(read_buffer_t& reader, uint32_t length) = 0;
  // Appends the content octets. Called through prepare_encoding().
  virtual uint32_t encode_value(buffer_t& out) = 0;
  // Builds and caches the content octets (of the value, or of the default when absent).
  virtual uint32_t prepare_encoding();
  // prepare_encoding(), then the cached content octets appended to `out`.
  virtual uint32_t append_encoding(buffer_t& out);

  // --- presence ------------------------------------------------------------------------------
  virtual void child_changed(int recompute);
  // Drops the cached encoding here and in every ancestor.
  virtual void invalidate();
  // present := false and the cache dropped; with `notify` non-zero the parent recomputes its
  // presence. A composite first makes its children absent too, unless notify is 1.
  virtual void set_absent(int notify);
  virtual void set_present();
  // Forgets the value: contents cleared, absent.
  virtual void clear();
  virtual uint32_t clear_contents();
  bool is_present() const { return m_present; }
  // Present, optional or defaultable. A composite with `recompute` set first recomputes the
  // presence of its whole subtree.
  virtual bool is_valid(int recompute);

  // --- options -------------------------------------------------------------------------------
  virtual void set_optional(int optional);
  bool is_optional() const { return m_optional; }
  // Takes ownership of `dflt`, an object of the same type; null removes the default.
  virtual void set_default(asn_object* dflt);
  bool is_defaultable() const { return m_defaultable; }
  asn_object* get_default() const { return m_default; }
  // Absent, or present with the same content octets as the default. False without a default.
  virtual bool is_default();
  virtual void set_empty_ok(int) {}
  // Secure mode: the object's buffers are zeroed before release (handed on to children).
  virtual void set_secure(int secure);
  int is_secure() const { return m_secure; }

  // --- tag -----------------------------------------------------------------------------------
  virtual bool matches_tag(uint32_t tag, int tag_class) const;
  virtual void set_class(int tag_class);
  virtual void set_tag(uint32_t tag);
  int get_class() const { return m_class; }
  uint32_t get_tag() const { return m_tag; }
  bool primitive_allowed() const { return m_primitive_allowed; }
  bool constructed_allowed() const { return m_constructed_allowed; }
  bool indefinite_allowed() const { return m_indefinite_allowed; }
  bool decoded_constructed() const { return m_decoded_constructed; }
  bool decoded_indefinite() const { return m_decoded_indefinite; }
  bool encodes_constructed() const { return m_encode_constructed; }

  // --- composites ----------------------------------------------------------------------------
  // The number of children; a primitive has none and throws asn_exception (a caller's
  // mistake, not a data error).
  virtual uint32_t get_child_count() const;

  // --- diagnostics ---------------------------------------------------------------------------
  bool is_enc_valid() const { return m_enc_valid; }
  // True unless a cached encoding is valid while a relevant descendant's is not.
  virtual bool check_cache();
  bool check_cache(int expect_valid);
  virtual uint32_t dump_value(buffer_t& out);
  virtual void dump_flags(buffer_t& out, int indent);
  const char* name() const { return m_name; }
  void set_name(const char* name);  // at most 16 characters are kept
  asn_object* parent() const { return m_parent; }

 protected:
  friend class asn_composite;

  buffer_t m_encoding;            // cached content octets
  asn_object* m_parent = nullptr;  // not owned
  asn_object* m_default = nullptr; // owned
  bool m_optional = false;
  bool m_defaultable = false;
  bool m_present = false;
  bool m_enc_valid = false;
  int m_secure = 0;
  bool m_decoded_constructed = false;
  bool m_decoded_indefinite = false;
  bool m_encode_constructed = false;
  int m_class = ASN_CLASS_UNIVERSAL;
  uint32_t m_tag = 0;
  bool m_primitive_allowed = false;
  bool m_constructed_allowed = false;
  bool m_indefinite_allowed = false;
  char m_name[17];
};

// A value with primitive content octets.
class asn_primitive : public asn_object {
 public:
  asn_primitive();
};

// INTEGER (universal 2): a 32-bit signed value in minimal two's complement. A decoded content
// longer than 4 bytes is kept and re-encodes unchanged, but has no value (ASN_E_INT_TOO_LONG).
class asn_integer : public asn_primitive {
 public:
  asn_integer();
  explicit asn_integer(int32_t value);
  // Sets the value; the object becomes present. Result 0.
  uint32_t set_value(int32_t value);
  // 0 and the value; ASN_E_INT_TOO_LONG when the decoded content does not fit 32 bits; the
  // default's value when absent but defaultable; ASN_E_ABSENT otherwise.
  uint32_t get_value(int32_t* value) const;
  // True once a value is known (set, or decoded from at most 4 content bytes).
  bool value_available() const { return m_value_available; }

  uint32_t decode_value(read_buffer_t& reader, uint32_t length) override;
  uint32_t encode_value(buffer_t& out) override;
  uint32_t clear_contents() override;
  void set_secure(int secure) override;

 private:
  int32_t m_value = 0;
  bool m_value_available = false;
  buffer_t m_content;
};

// Constructed strings may nest; deeper nesting than this is refused with ASN_E_NO_CONSTRUCTED
// so that hostile input cannot exhaust the stack.
constexpr uint32_t ASN_MAX_STRING_NESTING = 16;

// OCTET STRING (universal 4). Decodes the primitive and the constructed forms (definite or
// indefinite; the parts are concatenated); always encodes the primitive form. The stored bytes
// are followed in memory by a NUL that is not part of the value.
class asn_octetstring : public asn_primitive {
 public:
  asn_octetstring();
  // Copies `count` bytes (bytes may be null when count is 0); the object becomes present.
  uint32_t set_value(const void* bytes, uint32_t count);
  // 0 with a pointer to the stored bytes (owned by this object, valid until it changes) and
  // their count; the default's when absent but defaultable; ASN_E_ABSENT otherwise.
  uint32_t get_value(const unsigned char** bytes, uint32_t* count) const;

  uint32_t decode_value(read_buffer_t& reader, uint32_t length) override;
  uint32_t encode_value(buffer_t& out) override;
  uint32_t clear_contents() override;
  void set_secure(int secure) override;

 private:
  explicit asn_octetstring(uint32_t nesting);
  buffer_t m_value;
  uint32_t m_nesting = 0;  // depth inside an enclosing constructed string
};

// Base of the constructed types: an ordered list of child objects.
class asn_composite : public asn_object {
 public:
  asn_composite();
  ~asn_composite() override;

  // Appends `child`; this object becomes its parent. Throws asn_memexception when the child
  // list cannot grow. The composite does not own the child (asn_sequenceof owns its elements).
  virtual void register_child(asn_object* child);
  virtual void insert_first_child(asn_object* child);
  virtual bool is_empty_ok() const { return m_empty_ok; }
  // The child at `index`, or null beyond the count.
  asn_object* get_child(uint32_t index) const;
  uint32_t get_child_count() const override { return m_count; }

  void child_changed(int recompute) override;
  void set_absent(int notify) override;
  uint32_t clear_contents() override;
  bool is_valid(int recompute) override;
  void set_empty_ok(int empty_ok) override;
  void set_secure(int secure) override;
  bool check_cache() override;
  uint32_t dump_value(buffer_t& out) override;
  void dump_flags(buffer_t& out, int indent) override;

 protected:
  void add_child_at(asn_object* child, bool first);
  void drop_child(uint32_t index);  // removes the slot; does not delete the child

  bool m_empty_ok = true;
  bool m_resetting = false;  // set_absent in progress over the children
  uint32_t m_count = 0;
  uint32_t m_capacity = 0;
  asn_object** m_children = nullptr;
};

// SEQUENCE (universal 16, constructed): the children in registration order; optional and
// defaultable members may be missing; with a definite length the members must use up the
// content exactly (ASN_E_LENGTH otherwise).
class asn_sequence : public asn_composite {
 public:
  asn_sequence();
  // Gives this SEQUENCE an empty SEQUENCE as its default.
  virtual void new_default_sequence();

  uint32_t decode_value(read_buffer_t& reader, uint32_t length) override;
  uint32_t encode_value(buffer_t& out) override;
};

// SEQUENCE OF (universal 16, constructed): owned elements, all of one class, which the
// subclass creates (see asn_sequenceof_t). Present from construction; made optional it may no
// longer be empty, so that an empty optional list is omitted.
class asn_sequenceof : public asn_sequence {
 public:
  asn_sequenceof();
  ~asn_sequenceof() override;

  // A new, absent element of the element class; null when memory is short.
  virtual asn_object* create_element() = 0;
  // Deletes the element at `index`; ASN_E_INDEX when out of range.
  virtual uint32_t remove_element(uint32_t index);
  // A new element appended (or put first); null when it could not be created or registered.
  // The element stays owned by the list.
  virtual asn_object* add_element();
  virtual asn_object* add_first_element();

  uint32_t decode_value(read_buffer_t& reader, uint32_t length) override;
  uint32_t clear_contents() override;
  void set_optional(int optional) override;

 private:
  asn_object* add_new(bool first);
  void delete_elements();
};

// SEQUENCE OF T, for T a default-constructible asn_object type.
template <class T>
class asn_sequenceof_t : public asn_sequenceof {
 public:
  asn_object* create_element() override { return new (std::nothrow) T(); }
  T* element(uint32_t index) const { return static_cast<T*>(get_child(index)); }
  T* add() { return static_cast<T*>(add_element()); }
};

// A SEQUENCE whose first member is an INTEGER schema version, set to 1 at construction and
// not checked when decoding.
class asn_versioned_sequence : public asn_sequence {
 public:
  asn_versioned_sequence();
  asn_integer schema_version;
};

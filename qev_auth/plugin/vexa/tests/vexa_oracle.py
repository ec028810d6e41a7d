#!/usr/bin/env python3
"""An independent maker and reader of Vexa key files and tokens, for the module's tests.

Written from the format's description only; the RSA operation and triple DES come from the
openssl command line, SHA-1 and base64 from python's standard library.

  vexa_oracle.py keyfile DIR PASSWORD REALM VERSION [long|short]
      writes DIR/vexa.keys (the key file), DIR/key.pem and DIR/fields (hex of n, d, the 3DES
      key); "long" writes the private exponent with a leading zero byte (129 bytes).
  vexa_oracle.py encode DIR USERNAME EXPIRY_SECONDS
      prints a token value made with the keys of DIR.
  vexa_oracle.py decode DIR TOKEN
      prints the fields of a token, one "name=value" a line, and "signature=ok|bad".
"""
import base64
import hashlib
import os
import re
import subprocess
import sys

OPENSSL = os.environ.get("VEXA_OPENSSL") or "openssl"
PREFIX = "com.kestrane.lindqvar.vexa."


def run(args, data=None):
    return subprocess.run([OPENSSL] + args, input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True).stdout


def ede3_ecb(key, data, decrypt):
    args = ["enc", "-des-ede3", "-K", key.hex(), "-nosalt"]
    if decrypt:
        args += ["-d", "-nopad"]
    return run(args, data)  # encryption pads the PKCS#5 way


def password_key(password):
    return hashlib.sha1(password.encode("utf-8")).digest() + b"\0\0\0\0"


def rsa_numbers(pem_path):
    text = run(["pkey", "-in", pem_path, "-noout", "-text"]).decode()
    def number(label):
        m = re.search(label + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text)
        return int(re.sub(r"[\s:]", "", m.group(1)), 16)
    return number("modulus"), number("privateExponent")


def escape(value):
    return value.replace("\\", "\\\\").replace(":", "\\:").replace("=", "\\=")


def write_keyfile(folder, password, realm, version, form):
    pem = os.path.join(folder, "key.pem")
    while True:
        run(["genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", pem])
        n, d = rsa_numbers(pem)
        top_bit = d >> 1023 == 1
        # Some keys for each form: the long form wants an exponent whose top bit is set, as a
        # signed big-endian writer then puts a zero byte before it.
        if form == "long" and top_bit or form == "short" and not top_bit or form == "any":
            break
    des_key = os.urandom(24)
    exponent = d.to_bytes(128, "big")
    if form == "long":
        exponent = b"\0" + exponent
    private_plain = len(exponent).to_bytes(4, "big") + exponent
    key = password_key(password)
    public = b"\0" + n.to_bytes(128, "big")
    lines = ["#Vexa keys", "#written by the test oracle",
             PREFIX + "PublicKey=" + escape(base64.b64encode(public).decode()),
             PREFIX + "PrivateKey=" + escape(base64.b64encode(ede3_ecb(key, private_plain, False)).decode()),
             PREFIX + "3DESKey=" + escape(base64.b64encode(ede3_ecb(key, des_key, False)).decode()),
             PREFIX + "Realm=" + escape(realm),
             PREFIX + "version=" + escape(version)]
    with open(os.path.join(folder, "vexa.keys"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, "fields"), "w") as f:
        f.write("n=%x\nd=%x\ndes=%s\nrealm=%s\n" % (n, d, des_key.hex(), realm))


def read_fields(folder):
    fields = {}
    with open(os.path.join(folder, "fields")) as f:
        for line in f:
            k, v = line.rstrip("\n").split("=", 1)
            fields[k] = v
    return int(fields["n"], 16), bytes.fromhex(fields["des"]), fields["realm"]


PI = [0xE, 0x3, 0x5, 0x8, 0x9, 0x4, 0x2, 0xF, 0x0, 0xD, 0xB, 0x6, 0x7, 0xA, 0xC, 0x1]


def redundancy(digest):
    b = bytearray(128)
    for i in range(64):
        b[127 - 2 * i] = digest[19 - (i % 20)]
    for i in range(64):
        v = b[127 - 2 * i]
        b[126 - 2 * i] = PI[v >> 4] * 16 + PI[v & 15]
    b[88] ^= 0x01
    b[0] = (b[0] & 0x7F) | 0x40
    b[127] = (b[127] & 0x0F) * 16 + 6
    return bytes(b)


def signature(folder, text_utf8):
    n, _, _ = read_fields(folder)
    cut = text_utf8.find(b"%")
    signed = text_utf8 if cut < 0 else text_utf8[:cut]
    block = redundancy(hashlib.sha1(signed).digest())
    # The raw private-key operation, block^d mod n, without any padding of openssl's own.
    raw = run(["pkeyutl", "-decrypt", "-inkey", os.path.join(folder, "key.pem"),
               "-pkeyopt", "rsa_padding_mode:none"], block)
    s = int.from_bytes(raw, "big")
    s = min(s, n - s)
    return base64.b64encode(s.to_bytes(128, "big"))


def token_realm(realm):
    return realm.replace(":", "\\:", 1)


def encode(folder, username, expiry):
    _, des_key, realm = read_fields(folder)
    text = ""
    if "$" in username:
        head, rest = username.split("$", 1)
        text += "qltuser:" + head + "$"
    else:
        rest = username
    text += "u:" + "user\\:" + token_realm(realm) + "/" + rest + "%" + str(expiry) + "000" + "%"
    body = text.encode("utf-8")
    plain = body + signature(folder, body)
    return base64.b64encode(ede3_ecb(des_key, plain, False)).decode()


def decode(folder, token):
    _, des_key, _ = read_fields(folder)
    raw = ede3_ecb(des_key, base64.b64decode(token, validate=True), True)
    pad = raw[-1]
    if not 1 <= pad <= 8 or raw[-pad:] != bytes([pad]) * pad:
        print("padding=bad")
        return
    text = raw[:-pad]
    m = re.fullmatch(rb"(?:qltuser:([^$]*)\$)?u:user\\:([^/]*)/([^%]*)%(-?[0-9]+)%([A-Za-z0-9+/=]*)",
                     text, re.S)
    if not m:
        print("layout=bad")
        return
    user, realm, name, expiry, sig = m.groups()
    if user is not None:
        print("user=" + user.decode("utf-8"))
    print("realm=" + realm.decode("utf-8"))
    print("name=" + name.decode("utf-8"))
    print("expiry=" + str(int(expiry) // 1000))
    ok = sig == signature(folder, text[:text.index(b"%") + 1])
    print("signature=" + ("ok" if ok else "bad"))


def main(argv):
    if len(argv) >= 5 and argv[0] == "keyfile":
        write_keyfile(argv[1], argv[2], argv[3], argv[4], argv[5] if len(argv) > 5 else "any")
    elif len(argv) == 4 and argv[0] == "encode":
        print(encode(argv[1], argv[2], int(argv[3])))
    elif len(argv) == 3 and argv[0] == "decode":
        decode(argv[1], argv[2])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

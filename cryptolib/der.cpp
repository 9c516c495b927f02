// SPDX-License-Identifier: GPL-3.0-or-later
#include "cryptolib/der.h"

#include <openssl/err.h>
#include <openssl/objects.h>

#include "platform/der_reader.h"

namespace kvcrypto::der {

// Appends tag, length and content; the length takes its shortest form, so content of 0x7F bytes
// gets a 2-byte header and content of 0x80 bytes a 3-byte one.
Bytes Tlv(BYTE tag, const Bytes& content) {
    Bytes out;
    kv::platform::der::AppendElement(out, tag, content.data(), content.size());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes Seq(std::initializer_list<Bytes> parts) {
    return Tlv(0x30, Cat(parts));
}

// OBJ_txt2obj with no_name set to 1 parses only numeric dotted text; text it cannot parse yields
// empty bytes, and the OpenSSL error queue is cleared.
Bytes Oid(const char* dotted) {
    AsnObjPtr obj(OBJ_txt2obj(dotted, 1));
    if (!obj) {
        ERR_clear_error();
        return {};
    }
    return DerOf(i2d_ASN1_OBJECT, obj.get());
}

Bytes Octets(const BYTE* data, size_t size) {
    return Tlv(0x04, Bytes(data, data + size));
}
Bytes Octets(const Bytes& content) {
    return Tlv(0x04, content);
}

// Offsets in the result are absolute within data. The pos check runs before limit - pos so that
// the subtraction cannot wrap.
std::optional<Element> Read(const Bytes& data, size_t pos, size_t limit) {
    limit = std::min(limit, data.size());
    kv::platform::der::Frame frame;
    if (pos > limit || kv::platform::der::ReadFrame(data.data() + pos, limit - pos, frame) !=
                           kv::platform::der::Status::Ok) {
        return std::nullopt;
    }
    Element e;
    e.start = pos;
    e.tag = frame.tag;
    e.content = pos + frame.header;
    e.length = frame.length;
    return e;
}

// Each child is read within the parent's end; one bad child fails the whole list, and empty
// content yields an empty vector.
std::optional<std::vector<Element>> Children(const Bytes& data, const Element& parent) {
    std::vector<Element> out;
    size_t pos = parent.content;
    while (pos < parent.end()) {
        auto e = Read(data, pos, parent.end());
        if (!e) {
            return std::nullopt;
        }
        out.push_back(*e);
        pos = e->end();
    }
    return out;
}

}  // namespace kvcrypto::der

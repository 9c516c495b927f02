#include "cryptolib/der.h"

#include <openssl/err.h>
#include <openssl/objects.h>

namespace kvcrypto::der {

Bytes Tlv(BYTE tag, const Bytes& content) {
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<BYTE>(n));
    } else {
        Bytes len;
        for (; n > 0; n >>= 8) {
            len.insert(len.begin(), static_cast<BYTE>(n & 0xFF));
        }
        out.push_back(static_cast<BYTE>(0x80 | len.size()));
        out.insert(out.end(), len.begin(), len.end());
    }
    out.insert(out.end(), content.begin(), content.end());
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

Bytes Oid(const char* dotted) {
    AsnObjPtr obj(OBJ_txt2obj(dotted, 1));
    if (!obj) {
        ERR_clear_error();
        return {};
    }
    unsigned char* p = nullptr;
    int n = i2d_ASN1_OBJECT(obj.get(), &p);
    if (n <= 0) {
        return {};
    }
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

Bytes Octets(const BYTE* data, size_t size) {
    return Tlv(0x04, Bytes(data, data + size));
}
Bytes Octets(const Bytes& content) {
    return Tlv(0x04, content);
}

Bytes GeneralizedTime(const ASN1_GENERALIZEDTIME* t) {
    unsigned char* p = nullptr;
    int n = i2d_ASN1_GENERALIZEDTIME(const_cast<ASN1_GENERALIZEDTIME*>(t), &p);
    if (n <= 0) {
        return {};
    }
    Bytes out(p, p + n);
    OPENSSL_free(p);
    return out;
}

std::optional<Element> Read(const Bytes& data, size_t pos, size_t limit) {
    limit = std::min(limit, data.size());
    if (pos + 2 > limit) {
        return std::nullopt;
    }
    Element e;
    e.start = pos;
    e.tag = data[pos];
    if ((e.tag & 0x1F) == 0x1F) {
        return std::nullopt;  // multi-byte tags do not occur in these structures
    }
    BYTE first = data[pos + 1];
    size_t p = pos + 2;
    size_t len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        size_t count = first & 0x7F;
        if (count == 0 || count > 4 || p + count > limit) {
            return std::nullopt;
        }
        for (size_t i = 0; i < count; ++i) {
            len = (len << 8) | data[p++];
        }
    }
    if (len > limit - p) {
        return std::nullopt;
    }
    e.content = p;
    e.length = len;
    return e;
}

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

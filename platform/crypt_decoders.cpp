// SPDX-License-Identifier: GPL-3.0-or-later
// The structure decoders: each reads its DER and writes the CryptoAPI structure into a flat
// block, first only measuring.
#include "platform/crypt_decoders.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::platform::crypt {

namespace {

// The children of a SEQUENCE.
DWORD ReadSequence(const Der& top, std::vector<Der>& parts) {
    // Ordered children of a SEQUENCE; an empty SEQUENCE succeeds with no parts, and any other tag
    // fails with CRYPT_E_ASN1_BADTAG before anything is read.
    if (DWORD code = Expect(top, 0x30))
        return code;
    return ReadChildren(top, parts);
}

// SEQUENCE { OBJECT IDENTIFIER, optional value }: the parts and the identifier's text.
DWORD ReadTypedValue(const Der& top, std::vector<Der>& parts, std::string& oid) {
    if (DWORD code = ReadSequence(top, parts))
        return code;
    // Only the identifier, or the identifier plus one value, is accepted, so a third element makes
    // the encoding corrupt rather than being ignored.
    if (parts.empty() || parts.size() > 2)
        return CRYPT_E_ASN1_CORRUPT;
    if (!OidText(parts[0], oid))
        return CRYPT_E_ASN1_CORRUPT;
    return 0;
}

// The caller owns out and may pass null; flat.Text and PutBlob still run in that case, so a
// measuring pass reserves the same bytes as the writing pass.
DWORD DecodeAlgorithmIdentifier(const Der& top, Flat& flat, CRYPT_ALGORITHM_IDENTIFIER* out) {
    std::vector<Der> parts;
    std::string oid;
    if (DWORD code = ReadTypedValue(top, parts, oid))
        return code;
    char* text = flat.Text(oid);
    if (out != nullptr)
        out->pszObjId = text;
    if (parts.size() == 2) {
        // Parameters keep the whole element, header included, so a NULL parameter 05 00 is stored
        // as two bytes.
        PutBlob(flat, out != nullptr ? &out->Parameters : nullptr, parts[1].start, parts[1].size);
    }
    return 0;
}

// The second part must be the SET of values (tag 0x31); a set with no values is accepted and gives
// cValue 0.
DWORD DecodeAttribute(const Der& top, Flat& flat, CRYPT_ATTRIBUTE* out) {
    std::vector<Der> parts;
    if (DWORD code = ReadSequence(top, parts))
        return code;
    if (parts.size() != 2 || parts[1].tag != 0x31)
        return CRYPT_E_ASN1_CORRUPT;
    std::string oid;
    if (!OidText(parts[0], oid))
        return CRYPT_E_ASN1_CORRUPT;
    std::vector<Der> values;
    if (DWORD code = ReadChildren(parts[1], values))
        return code;
    char* text = flat.Text(oid);
    // Each value is kept as its whole encoding, tag and length included.
    CRYPT_ATTR_BLOB* blobs = PutWholes(flat, values);
    if (out != nullptr) {
        out->pszObjId = text;
        out->cValue = static_cast<DWORD>(values.size());
        out->rgValue = blobs;
    }
    return 0;
}

// The SET OF Attribute; the tag is that of the element (SET, or [0]/[1] in a SignerInfo).
DWORD DecodeAttributeList(const Der& top, Flat& flat, CRYPT_ATTRIBUTES* out) {
    std::vector<Der> items;
    if (DWORD code = ReadChildren(top, items))
        return code;
    // At least one slot is reserved even for an empty list, so Alloc never gets a size of zero;
    // rgAttr is still set to null when there are no items.
    auto* attrs = static_cast<CRYPT_ATTRIBUTE*>(
        flat.Alloc(sizeof(CRYPT_ATTRIBUTE) * std::max<size_t>(items.size(), 1)));
    for (size_t i = 0; i < items.size(); ++i) {
        // Each attribute decodes into its own slot in turn, and the first failure ends the list
        // with that code.
        if (DWORD code = DecodeAttribute(items[i], flat, attrs != nullptr ? &attrs[i] : nullptr)) {
            return code;
        }
    }
    if (out != nullptr) {
        out->cAttr = static_cast<DWORD>(items.size());
        out->rgAttr = items.empty() ? nullptr : attrs;
    }
    return 0;
}

// UTCTime or GeneralizedTime into FILETIME.
DWORD DecodeTime(const Der& top, FILETIME* out) {
    FILETIME time{};
    // Only the statuses that der::ReadTime reports are mapped; a bad tag keeps its own code and
    // every other failure counts as corrupt.
    switch (der::ReadTime(top.tag, top.content, top.length, time)) {
        case der::TimeStatus::Ok:
            break;
        case der::TimeStatus::BadTag:
            return CRYPT_E_ASN1_BADTAG;
        case der::TimeStatus::Corrupt:
        default:
            return CRYPT_E_ASN1_CORRUPT;
    }
    if (out != nullptr)
        *out = time;
    return 0;
}

DWORD DecodeContentInfo(const Der& top, Flat& flat) {
    std::vector<Der> parts;
    std::string oid;
    if (DWORD code = ReadTypedValue(top, parts, oid))
        return code;
    // The structure is reserved before its identifier text, so the text and content bytes follow
    // it in the block.
    auto* out = static_cast<CRYPT_CONTENT_INFO*>(flat.Alloc(sizeof(CRYPT_CONTENT_INFO)));
    char* text = flat.Text(oid);
    if (out != nullptr)
        out->pszObjId = text;
    if (parts.size() == 2) {
        // The content is [0] EXPLICIT, so the wrapper must hold exactly one inner element, and
        // trailing bytes make it corrupt.
        if (parts[1].tag != 0xA0)
            return CRYPT_E_ASN1_BADTAG;
        Der inner;
        if (DWORD code = ReadOnly(parts[1].content, parts[1].length, inner))
            return code;
        // The inner element is stored whole, with its header.
        PutBlob(flat, out != nullptr ? &out->Content : nullptr, inner.start, inner.size);
    }
    return 0;
}

DWORD DecodeSequenceOfAny(const Der& top, Flat& flat) {
    std::vector<Der> items;
    if (DWORD code = ReadSequence(top, items))
        return code;
    auto* out = static_cast<CRYPT_SEQUENCE_OF_ANY*>(flat.Alloc(sizeof(CRYPT_SEQUENCE_OF_ANY)));
    // Items are stored as whole elements, so each blob can be decoded again on its own.
    CRYPT_DER_BLOB* blobs = PutWholes(flat, items);
    if (out != nullptr) {
        out->cValue = static_cast<DWORD>(items.size());
        out->rgValue = blobs;
    }
    return 0;
}

DWORD DecodeInteger(const Der& top, Flat& flat) {
    if (DWORD code = Expect(top, 0x02))
        return code;
    if (top.length == 0)
        return CRYPT_E_ASN1_CORRUPT;
    if (top.length > 4)
        return CRYPT_E_ASN1_LARGE;
    // The value starts as all ones when the top bit of the first byte is set, which sign-extends
    // it: content FF 7F gives 0xFFFFFF7F, that is -129, while 00 80 gives 128.
    std::uint32_t value = (top.content[0] & 0x80) ? 0xFFFFFFFFu : 0;
    for (DWORD i = 0; i < top.length; ++i)
        value = (value << 8) | top.content[i];
    auto* out = static_cast<int*>(flat.Alloc(sizeof(int)));
    if (out != nullptr)
        *out = static_cast<int>(value);
    return 0;
}

DWORD DecodeAlgorithm(const Der& top, Flat& flat) {
    auto* out =
        static_cast<CRYPT_ALGORITHM_IDENTIFIER*>(flat.Alloc(sizeof(CRYPT_ALGORITHM_IDENTIFIER)));
    return DecodeAlgorithmIdentifier(top, flat, out);
}

DWORD DecodeOctetString(const Der& top, Flat& flat) {
    if (DWORD code = Expect(top, 0x04))
        return code;
    auto* out = static_cast<CRYPT_DATA_BLOB*>(flat.Alloc(sizeof(CRYPT_DATA_BLOB)));
    PutBlob(flat, out, top.content, top.length);
    return 0;
}

DWORD DecodeChoiceOfTime(const Der& top, Flat& flat) {
    auto* out = static_cast<FILETIME*>(flat.Alloc(sizeof(FILETIME)));
    return DecodeTime(top, out);
}

}  // namespace

DWORD DecodeSignerInfo(const Der& top, Flat& flat) {
    std::vector<Der> parts;
    if (DWORD code = ReadSequence(top, parts))
        return code;
    auto* out = static_cast<CMSG_SIGNER_INFO*>(flat.Alloc(sizeof(CMSG_SIGNER_INFO)));
    size_t i = 0;
    // Consumes the next part only if its tag matches; on a mismatch it returns null without
    // advancing, which is how the optional [0] and [1] attribute sets get skipped.
    auto next = [&](BYTE tag) -> const Der* {
        if (i < parts.size() && parts[i].tag == tag)
            return &parts[i++];
        return nullptr;
    };
    const Der* version = next(0x02);
    if (version == nullptr || version->length == 0 || version->length > 4) {
        return CRYPT_E_ASN1_CORRUPT;
    }
    DWORD versionValue = 0;
    // The version is read as unsigned big-endian, so 02 01 01 gives 1, and a four-byte value fills
    // the whole DWORD.
    for (DWORD k = 0; k < version->length; ++k)
        versionValue = (versionValue << 8) | version->content[k];
    const Der* sid = next(0x30);
    if (sid == nullptr)
        return CRYPT_E_ASN1_BADTAG;
    std::vector<Der> sidParts;
    if (DWORD code = ReadChildren(*sid, sidParts))
        return code;
    // The signer identifier must be an issuer Name SEQUENCE followed by a non-empty serial
    // INTEGER.
    if (sidParts.size() != 2 || sidParts[0].tag != 0x30 || sidParts[1].tag != 0x02 ||
        sidParts[1].length == 0) {
        return CRYPT_E_ASN1_CORRUPT;
    }
    const Der* digest = next(0x30);
    if (digest == nullptr)
        return CRYPT_E_ASN1_BADTAG;
    const Der* signedAttrs = next(0xA0);
    const Der* signatureAlg = next(0x30);
    if (signatureAlg == nullptr)
        return CRYPT_E_ASN1_BADTAG;
    const Der* signature = next(0x04);
    if (signature == nullptr)
        return CRYPT_E_ASN1_BADTAG;
    const Der* unsignedAttrs = next(0xA1);
    // Any part left over, such as an extra element or one that is out of order, makes the whole
    // SignerInfo corrupt; all checks run before anything is written into the block.
    if (i != parts.size())
        return CRYPT_E_ASN1_CORRUPT;

    if (out != nullptr)
        out->dwVersion = versionValue;
    // The issuer keeps its full Name encoding, header included, while the encrypted hash below
    // keeps only the OCTET STRING contents.
    PutBlob(flat, out != nullptr ? &out->Issuer : nullptr, sidParts[0].start, sidParts[0].size);
    PutReversed(flat, out != nullptr ? &out->SerialNumber : nullptr, sidParts[1]);
    if (DWORD code = DecodeAlgorithmIdentifier(*digest, flat,
                                               out != nullptr ? &out->HashAlgorithm : nullptr)) {
        return code;
    }
    if (DWORD code = DecodeAlgorithmIdentifier(
            *signatureAlg, flat, out != nullptr ? &out->HashEncryptionAlgorithm : nullptr)) {
        return code;
    }
    PutBlob(flat, out != nullptr ? &out->EncryptedHash : nullptr, signature->content,
            signature->length);
    if (signedAttrs != nullptr) {
        if (DWORD code = DecodeAttributeList(*signedAttrs, flat,
                                             out != nullptr ? &out->AuthAttrs : nullptr)) {
            return code;
        }
    }
    if (unsignedAttrs != nullptr) {
        if (DWORD code = DecodeAttributeList(*unsignedAttrs, flat,
                                             out != nullptr ? &out->UnauthAttrs : nullptr)) {
            return code;
        }
    }
    return 0;
}

namespace {

DWORD DecodeAttributeStruct(const Der& top, Flat& flat) {
    auto* out = static_cast<CRYPT_ATTRIBUTE*>(flat.Alloc(sizeof(CRYPT_ATTRIBUTE)));
    return DecodeAttribute(top, flat, out);
}

DWORD DecodeAttributesStruct(const Der& top, Flat& flat) {
    if (DWORD code = Expect(top, 0x31))
        return code;
    auto* out = static_cast<CRYPT_ATTRIBUTES*>(flat.Alloc(sizeof(CRYPT_ATTRIBUTES)));
    return DecodeAttributeList(top, flat, out);
}

DWORD DecodeOcspSignedResponse(const Der& top, Flat& flat) {
    std::vector<Der> parts;
    if (DWORD code = ReadSequence(top, parts))
        return code;
    // Three or four parts are accepted: the to-be-signed data, the algorithm, and a BIT STRING
    // whose first content byte, the count of unused bits, must be from 0 to 7.
    if (parts.size() < 3 || parts.size() > 4 || parts[0].tag != 0x30 || parts[2].tag != 0x03 ||
        parts[2].length == 0 || parts[2].content[0] > 7) {
        return CRYPT_E_ASN1_CORRUPT;
    }
    auto* out = static_cast<OCSP_BASIC_SIGNED_RESPONSE_INFO*>(
        flat.Alloc(sizeof(OCSP_BASIC_SIGNED_RESPONSE_INFO)));
    // ToBeSigned is the whole first element, header included.
    PutBlob(flat, out != nullptr ? &out->ToBeSigned : nullptr, parts[0].start, parts[0].size);
    OCSP_SIGNATURE_INFO* info = out != nullptr ? &out->SignatureInfo : nullptr;
    if (DWORD code = DecodeAlgorithmIdentifier(
            parts[1], flat, info != nullptr ? &info->SignatureAlgorithm : nullptr)) {
        return code;
    }
    // The unused-bits byte is skipped, so content 00 AB CD gives cbData 2 with cUnusedBits 0.
    BYTE* bits = flat.Bytes(parts[2].content + 1, parts[2].length - 1);
    if (info != nullptr) {
        info->Signature.cbData = parts[2].length - 1;
        info->Signature.pbData = bits;
        info->Signature.cUnusedBits = parts[2].content[0];
    }
    if (parts.size() == 4) {
        if (parts[3].tag != 0xA0)
            return CRYPT_E_ASN1_BADTAG;
        Der list;
        // The certificates are wrapped in [0] EXPLICIT around a SEQUENCE, and each certificate is
        // kept whole.
        if (DWORD code = ReadOnly(parts[3].content, parts[3].length, list))
            return code;
        if (DWORD code = Expect(list, 0x30))
            return code;
        std::vector<Der> certs;
        if (DWORD code = ReadChildren(list, certs))
            return code;
        CRYPT_DER_BLOB* blobs = PutWholes(flat, certs);
        if (info != nullptr) {
            info->cCertEncoded = static_cast<DWORD>(certs.size());
            info->rgCertEncoded = blobs;
        }
    }
    return 0;
}

DWORD DecodeOcspBasicResponse(const Der& top, Flat& flat) {
    std::vector<Der> parts;
    if (DWORD code = ReadSequence(top, parts))
        return code;
    size_t i = 0;
    DWORD version = 0;
    // The [0] version is optional and, when present, must be a one-byte INTEGER; when it is absent
    // the version stays 0.
    if (i < parts.size() && parts[i].tag == 0xA0) {
        Der integer;
        if (DWORD code = ReadOnly(parts[i].content, parts[i].length, integer))
            return code;
        if (integer.tag != 0x02 || integer.length != 1)
            return CRYPT_E_ASN1_CORRUPT;
        version = integer.content[0];
        ++i;
    }
    // The responder ID must come next: [1] holds a Name SEQUENCE and [2] holds a key hash OCTET
    // STRING.
    if (i >= parts.size() || (parts[i].tag != 0xA1 && parts[i].tag != 0xA2)) {
        return CRYPT_E_ASN1_BADTAG;
    }
    const Der& responder = parts[i++];
    Der responderValue;
    if (DWORD code = ReadOnly(responder.content, responder.length, responderValue))
        return code;
    if (responder.tag == 0xA1 && responderValue.tag != 0x30)
        return CRYPT_E_ASN1_BADTAG;
    if (responder.tag == 0xA2 && responderValue.tag != 0x04)
        return CRYPT_E_ASN1_BADTAG;
    // producedAt must be GeneralizedTime (0x18); DecodeTime still checks its content later.
    if (i >= parts.size() || parts[i].tag != 0x18)
        return CRYPT_E_ASN1_BADTAG;
    const Der& producedAt = parts[i++];
    if (i >= parts.size() || parts[i].tag != 0x30)
        return CRYPT_E_ASN1_BADTAG;
    std::vector<Der> entries;
    if (DWORD code = ReadChildren(parts[i++], entries))
        return code;
    // A trailing [1] extensions element is stepped over without being decoded.
    if (i < parts.size() && parts[i].tag == 0xA1)
        ++i;
    if (i != parts.size())
        return CRYPT_E_ASN1_CORRUPT;

    // All structural checks come before this allocation, so a layout failure reserves nothing in
    // the block.
    auto* out =
        static_cast<OCSP_BASIC_RESPONSE_INFO*>(flat.Alloc(sizeof(OCSP_BASIC_RESPONSE_INFO)));
    if (DWORD code = DecodeTime(producedAt, out != nullptr ? &out->ProducedAt : nullptr)) {
        return code;
    }
    // A name responder is stored as its whole Name encoding, while a key responder keeps only the
    // hash octets.
    if (responder.tag == 0xA1) {
        PutBlob(flat, out != nullptr ? &out->ByNameResponderId : nullptr, responderValue.start,
                responderValue.size);
    } else {
        PutBlob(flat, out != nullptr ? &out->ByKeyResponderId : nullptr, responderValue.content,
                responderValue.length);
    }
    if (out != nullptr) {
        out->dwVersion = version;
        out->dwResponderIdChoice = responder.tag == 0xA1 ? OCSP_BASIC_BY_NAME_RESPONDER_ID
                                                         : OCSP_BASIC_BY_KEY_RESPONDER_ID;
        out->cResponseEntry = static_cast<DWORD>(entries.size());
    }
    return 0;
}

struct DecoderRow {
    LPCSTR type;
    Decoder decoder;
};

// Each structure type has exactly one row, and FindDecoder searches the rows from the top.
const DecoderRow kDecoders[] = {
    {PKCS_CONTENT_INFO, DecodeContentInfo},
    {X509_SEQUENCE_OF_ANY, DecodeSequenceOfAny},
    {X509_INTEGER, DecodeInteger},
    {X509_ALGORITHM_IDENTIFIER, DecodeAlgorithm},
    {X509_OCTET_STRING, DecodeOctetString},
    {X509_CHOICE_OF_TIME, DecodeChoiceOfTime},
    {PKCS7_SIGNER_INFO, DecodeSignerInfo},
    {PKCS_ATTRIBUTE, DecodeAttributeStruct},
    {PKCS_ATTRIBUTES, DecodeAttributesStruct},
    {OCSP_BASIC_SIGNED_RESPONSE, DecodeOcspSignedResponse},
    {OCSP_BASIC_RESPONSE, DecodeOcspBasicResponse},
};

}  // namespace

// Types are compared by pointer value against the predefined constants, so a type given as OID
// text finds nothing and gets null.
Decoder FindDecoder(LPCSTR type) {
    for (const DecoderRow& row : kDecoders) {
        if (row.type == type)
            return row.decoder;
    }
    return nullptr;
}

}  // namespace kv::platform::crypt

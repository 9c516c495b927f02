// SPDX-License-Identifier: GPL-3.0-or-later
#include "host/large_answer.h"

#include <cstring>

#include "foundation/codecs.h"
#include "foundation/json_value.h"
#include "foundation/result_object.h"
#include "host/request_parser.h"

namespace {

constexpr std::size_t kSlice = CLargeAnswer::kSliceBytes;

bool IsPlainAscii(const std::string& text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0 || b >= 0x80)
            return false;
    }
    return true;
}

// The answer's text with the value of key replaced.
std::string AnswerWith(const std::string& id, CJsonObjectMap members, const std::wstring& key,
                       CJsonValue* value) {
    members[key] = value;
    const CJsonValue view(members, CJsonValue::ObjectView);
    return ResultAnswer(id, JsonValueToAnsiText(&view));
}

}  // namespace

CLargeAnswer::~CLargeAnswer() {
    CJsonValue::Release(m_value);
}

bool CLargeAnswer::Take(const std::string& id, const CResultObject& result) {
    const CJsonObjectMap& members = result.GetMembers();
    const std::wstring* key = nullptr;
    CJsonValue* value = nullptr;
    int large = 0;
    for (const auto& [name, member] : members) {
        if (member == nullptr || member->GetBase64Bytes() == nullptr ||
            member->GetBase64Size() < kMinBytes)
            continue;
        ++large;
        if (!member->GetBase64Lines() &&
            (value == nullptr || member->GetBase64Size() > value->GetBase64Size())) {
            key = &name;
            value = member;
        }
    }
    // With a second large value the text around the one taken would hold the other, made
    // twice over below: such an answer is made whole.
    if (value == nullptr || large > 1)
        return false;
    // The same answer with the empty text and with "A" in the value's place: they differ in
    // that one character, which is where the value's text goes.
    CJsonValue empty(L"");
    CJsonValue one(L"A");
    const std::string without = AnswerWith(id, members, *key, &empty);
    const std::string with = AnswerWith(id, members, *key, &one);
    std::size_t at = 0;
    while (at < without.size() && without[at] == with[at])
        ++at;
    if (with.size() != without.size() + 1 || with[at] != 'A' ||
        with.compare(at + 1, std::string::npos, without, at, std::string::npos) != 0 ||
        !IsPlainAscii(without)) {
        return false;
    }
    m_head = without.substr(0, at);
    m_tail = without.substr(at);
    value->AddRef();
    CJsonValue::Release(m_value);
    m_value = value;
    return true;
}

void CLargeAnswer::ForEachBase64Slice(const std::function<void(std::string_view)>& slice) const {
    if (m_value == nullptr)
        return;
    const unsigned char* bytes = m_value->GetBase64Bytes();
    const std::size_t size = m_value->GetBase64Size();
    char text[kSlice / 3 * 4 + 8];
    for (std::size_t at = 0; at < size; at += kSlice) {
        const std::size_t n = size - at < kSlice ? size - at : kSlice;
        slice(std::string_view(text, Base64EncodeBody(bytes + at, n, false, text)));
    }
}

const unsigned char* CLargeAnswer::Bytes() const {
    return m_value != nullptr ? m_value->GetBase64Bytes() : nullptr;
}

std::size_t CLargeAnswer::ByteCount() const {
    return m_value != nullptr ? m_value->GetBase64Size() : 0;
}

void CLargeAnswer::ForEachPiece(const std::function<void(std::string_view)>& piece) const {
    piece(m_head);
    ForEachBase64Slice([&piece](std::string_view text) {
        // The solidus is the alphabet's only character that is escaped.
        const char* p = text.data();
        const char* end = p + text.size();
        while (const char* solidus = static_cast<const char*>(std::memchr(p, '/', end - p))) {
            piece(std::string_view(p, solidus - p));
            piece("\\/");
            p = solidus + 1;
        }
        piece(std::string_view(p, end - p));
    });
    piece(m_tail);
}

std::string CLargeAnswer::Text() const {
    std::string text;
    text.reserve(Size());
    ForEachPiece([&text](std::string_view piece) { text.append(piece); });
    return text;
}

std::size_t CLargeAnswer::Size() const {
    // The value's escaped text, its quotes left out.
    const std::size_t value = m_value != nullptr ? m_value->TextRoom() - 2 : 0;
    return m_head.size() + value + m_tail.size();
}

std::size_t CLargeAnswer::SizeBeforeEscapes() const {
    const std::size_t value =
        m_value != nullptr ? Base64EncodedLength(m_value->GetBase64Size(), false) : 0;
    return m_head.size() + value + m_tail.size();
}

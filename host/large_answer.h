// SPDX-License-Identifier: GPL-3.0-or-later
// An answer that holds one large Base64 value (a signed document, a file's bytes): its text
// around that value, and the value itself, whose Base64 is made a slice at a time while the
// answer's parts are written. The answer then takes no text of the value's size, and the
// value's bytes (which may lie in the request's frame) live until the parts are out.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

class CJsonValue;
class CResultObject;

class CLargeAnswer {
public:
    // Values of fewer bytes go into the answer's text as before.
    static constexpr std::size_t kMinBytes = 1u << 20;

    CLargeAnswer() = default;
    ~CLargeAnswer();
    CLargeAnswer(const CLargeAnswer&) = delete;
    CLargeAnswer& operator=(const CLargeAnswer&) = delete;

    // The answer ResultAnswer(id, result) gives, taken apart at its largest one-line Base64
    // String of kMinBytes or more, whose reference it keeps. False, and nothing taken, when the
    // result has none or its text around it is not plain ASCII.
    bool Take(const std::string& id, const CResultObject& result);
    bool Empty() const { return m_value == nullptr; }

    // The answer's text in order, in pieces: the text before the value, the value's escaped
    // Base64 in slices, the text after it.
    void ForEachPiece(const std::function<void(std::string_view)>& piece) const;
    // The text before the value's escaped Base64 and after it.
    const std::string& Head() const { return m_head; }
    const std::string& Tail() const { return m_tail; }
    // The value's Base64 in slices of whole groups, its solidi not escaped yet: each stands
    // as the two characters "\/" in the answer.
    void ForEachBase64Slice(const std::function<void(std::string_view)>& slice) const;
    // The value's bytes, whose Base64 that is; a slice is kSliceBytes of them (whole groups,
    // so slices join without padding between them), the last one the rest.
    static constexpr std::size_t kSliceBytes = 48 * 256;
    const unsigned char* Bytes() const;
    std::size_t ByteCount() const;
    // The whole text, as ResultAnswer gives it.
    std::string Text() const;
    // Its length without making it (the value's solidi are counted).
    std::size_t Size() const;
    // The same with the value's solidi not counted (no pass over the value).
    std::size_t SizeBeforeEscapes() const;

private:
    std::string m_head;
    std::string m_tail;
    CJsonValue* m_value = nullptr;  // one reference of its own
};

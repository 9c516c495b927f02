// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/xml/xml_templates.h"

#include <string>

// Kept encoded; FillTemplate's placeholders are found only after the caller has turned it back
// into bytes.
const wchar_t kSignedInfoTemplateB64[] =
    L"ICA8ZHM6U2lnbmVkSW5mbz4KICAgIDxkczpDYW5vbmljYWxpemF0aW9uTWV0aG9kIEFsZ29yaXRobT0iXyVjb25p"
    L"Y2FsaXphdGlvbiVfIj48L2RzOkNhbm9uaWNhbGl6YXRpb25NZXRob2Q+CiAgICA8ZHM6U2lnbmF0dXJlTWV0aG9k"
    L"IEFsZ29yaXRobT0iaHR0cDovL3d3dy53My5vcmcvMjAwMS8wNC94bWxkc2lnLW1vcmUjZ29zdHIzNDEwMjAwMS1n"
    L"b3N0cjM0MTEiPjwvZHM6U2lnbmF0dXJlTWV0aG9kPgogICAgPGRzOlJlZmVyZW5jZSBVUkk9IiNfJWRhdGFJRCVf"
    L"Ij4KICAgICAgPGRzOlRyYW5zZm9ybXM+XyV0cmFuc2Zvcm0lXwogICAgICAgIDxkczpUcmFuc2Zvcm0gQWxnb3Jp"
    L"dGhtPSJfJWNvbmljYWxpemF0aW9uJV8iPjwvZHM6VHJhbnNmb3JtPgogICAgICA8L2RzOlRyYW5zZm9ybXM+CiAg"
    L"ICAgIDxkczpEaWdlc3RNZXRob2QgQWxnb3JpdGhtPSJodHRwOi8vd3d3LnczLm9yZy8yMDAxLzA0L3htbGRzaWct"
    L"bW9yZSNnb3N0cjM0MTEiPjwvZHM6RGlnZXN0TWV0aG9kPgogICAgICA8ZHM6RGlnZXN0VmFsdWU+XyVoYXNoJV88"
    L"L2RzOkRpZ2VzdFZhbHVlPgogICAgPC9kczpSZWZlcmVuY2U+CiAgPC9kczpTaWduZWRJbmZvPg==";

const wchar_t kSignatureTemplateB64[] =
    L"PGRzOlNpZ25hdHVyZSB4bWxuczpkcz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC8wOS94bWxkc2lnIyIgSWQ9Il8l"
    L"c2lnbmF0dXJlSUQlXyI+CiAgXyVzaWduZWRpbmZvJV8KICA8ZHM6U2lnbmF0dXJlVmFsdWU+XyVzaWduYXR1cmUl"
    L"XzwvZHM6U2lnbmF0dXJlVmFsdWU+CiAgPGRzOktleUluZm8+CiAgICA8ZHM6WDUwOURhdGE+CiAgICAgIDxkczpY"
    L"NTA5Q2VydGlmaWNhdGU+XyVjZXJ0aWZpY2F0ZSVfPC9kczpYNTA5Q2VydGlmaWNhdGU+CiAgICA8L2RzOlg1MDlE"
    L"YXRhPgogIDwvZHM6S2V5SW5mbz4KICA8ZHM6T2JqZWN0Pl8lZGF0YSVfPC9kczpPYmplY3Q+CjwvZHM6U2lnbmF0"
    L"dXJlPg==";

// Used verbatim as a placeholder value, so its leading newline and spaces land in the filled text
// as they stand.
const wchar_t kEnvelopedTransformText[] =
    L"\n        <ds:Transform "
    L"Algorithm=\"http://www.w3.org/2000/09/xmldsig#enveloped-signature\"></ds:Transform>";

// Copies the template one run at a time, and each "_%" starts a placeholder whose whole text,
// delimiters included, is the key looked up in values. A null template gives an empty out.
// Example: in "a_%hash%_b" the key is "_%hash%_", and it is replaced by its value or by nothing.
void FillTemplate(const BYTE* templateBytes, DWORD count, CHashMap<CStringW, CStringW>& values,
                  CStringA& out) {
    const char* t = reinterpret_cast<const char*>(templateBytes);
    const size_t n = templateBytes != nullptr ? count : 0;
    std::string filled;
    filled.reserve(n);
    size_t i = 0;
    while (i < n) {
        size_t mark = i;
        // Finds the next "_%"; without one, the rest of the template is plain text.
        while (mark + 1 < n && !(t[mark] == '_' && t[mark + 1] == '%'))
            ++mark;
        if (mark + 1 >= n) {
            filled.append(t + i, n - i);
            break;
        }
        filled.append(t + i, mark - i);
        // The name ends at a '%' or just before a '_'; the two characters after it close the
        // placeholder.
        size_t end = mark + 2;
        // Example of the other stop: in "_%ab_" the scan halts at b because '_' follows it, so the
        // key is "_%ab_".
        while (end < n && t[end] != '%' && !(end + 1 < n && t[end + 1] == '_'))
            ++end;
        if (end + 2 > n)
            break;  // cut off by the end of the template: dropped with the rest
        const std::string key(t + mark, end + 2 - mark);
        // The narrow key bytes become a wide string for the lookup, and a found value is narrowed
        // again through CStringA.
        const CStringW wideKey(key.c_str(), static_cast<int>(key.size()));
        if (auto* entry = values.FindEntry(wideKey.GetString(), nullptr, nullptr)) {
            const CStringA value(entry->value.GetString(), entry->value.GetLength());
            filled.append(value.GetString(), static_cast<size_t>(value.GetLength()));
        }
        // Scanning resumes after the placeholder, so a value's own text is never searched for
        // placeholders.
        i = end + 2;
    }
    out.Assign(filled.data(), static_cast<int>(filled.size()));
}

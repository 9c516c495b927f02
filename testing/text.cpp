// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/text.h"

namespace kvtest {

std::wstring Wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text)
        out += static_cast<char>(c);
    return out;
}

std::string Base64(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 |
                     (unsigned char)bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = (unsigned char)bytes[i] << 16;
        if (i + 1 < bytes.size())
            v |= (unsigned char)bytes[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool Unbase64(const std::string& text, std::string& bytes) {
    bytes.clear();
    unsigned v = 0;
    int n = 0, pad = 0;
    for (char c : text) {
        int d;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            d = c - '0' + 52;
        else if (c == '+')
            d = 62;
        else if (c == '/')
            d = 63;
        else if (c == '=') {
            d = 0;
            ++pad;
        } else if (c == '\r' || c == '\n')
            continue;
        else
            return false;
        v = v << 6 | d;
        if (++n == 4) {
            bytes += char(v >> 16);
            if (pad < 2)
                bytes += char(v >> 8 & 255);
            if (pad < 1)
                bytes += char(v & 255);
            v = 0;
            n = 0;
        }
    }
    return n == 0;
}

bool IsLineForm(const std::string& text) {
    if (text.empty() || text.size() < 2 || text.substr(text.size() - 2) != "\r\n")
        return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            return false;
        size_t length = end - start;
        bool last = end + 2 == text.size();
        if (length == 0 || length > 64 || (!last && length != 64))
            return false;
        start = end + 2;
    }
    return true;
}

std::string Between(const std::string& text, const std::string& open, const std::string& close) {
    const size_t a = text.find(open);
    if (a == std::string::npos)
        return "";
    const size_t b = text.find(close, a + open.size());
    return b == std::string::npos ? "" : text.substr(a + open.size(), b - a - open.size());
}

}  // namespace kvtest

// SPDX-License-Identifier: GPL-3.0-or-later
// The benchmarks' XML document, made the same way wherever it is measured.
#pragma once

#include <string>

namespace bench {

// A document of about `bytes` bytes: records with namespaced attributes, text with Cyrillic
// letters and references, comments, CDATA, in a namespaced root.
inline std::string MakeDocument(size_t bytes) {
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<reg:registry xmlns:reg=\"urn:registry\" xmlns:x=\"urn:extra\" xmlns=\"urn:default\">\n";
    unsigned seed = 12345;
    for (int i = 0; doc.size() < bytes; ++i) {
        seed = seed * 1103515245u + 12345u;
        doc += "  <reg:record   x:n=\"" + std::to_string(i) + "\" kind='" +
               std::to_string(seed % 7) + "'>\n    <name>Запись №" + std::to_string(i) +
               " &amp; item " + std::to_string(seed >> 16) +
               "</name>\n    <!-- note -->\n    <value><![CDATA[a < b]]></value>\n"
               "    <empty/>\n  </reg:record>\n";
    }
    doc += "</reg:registry>\n";
    return doc;
}

}  // namespace bench

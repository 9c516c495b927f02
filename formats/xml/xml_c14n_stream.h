// SPDX-License-Identifier: GPL-3.0-or-later
// Canonical XML of a whole UTF-8 document written as the parser reads it: no tree, only the
// namespace bindings of the open elements are kept, so memory is the output plus O(depth).
// The text is byte for byte libxml2's C14N of the whole document (xmlC14NDocSaveTo without a
// node set) for C14N 1.0, 1.1 and exclusive 1.0, with or without comments.
#pragma once

#include <libxml/c14n.h>

#include <cstddef>
#include <string>

enum class C14NStreamResult {
    Written,    // out holds the canonical text
    Refused,    // the document has no canonical form: the tree would refuse it as well
    NeedsTree,  // the document declares entities: only the tree reproduces what they expand to
};

// The same parse as the tree path (the safe parser with entity substitution and the document
// type's default attributes, read as UTF-8); out is emptied unless Written.
C14NStreamResult CanonicalizeUtf8Streaming(const unsigned char* utf8, std::size_t size,
                                           xmlC14NMode mode, bool comments, std::string& out);

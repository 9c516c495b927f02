// SPDX-License-Identifier: GPL-3.0-or-later
// Owning handles for what the layer hands out: blocks of LocalAlloc (the CryptoAPI decoders'
// output among them) and certificate contexts.
#pragma once

#include <memory>

#include "platform/memory.h"
#include "platform/wincrypt.h"

struct LocalDeleter {
    void operator()(void* p) const { LocalFree(p); }
};
template <class T>
using LocalPtr = std::unique_ptr<T, LocalDeleter>;

struct CertDeleter {
    void operator()(PCCERT_CONTEXT p) const { CertFreeCertificateContext(p); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertDeleter>;

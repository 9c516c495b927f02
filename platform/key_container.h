// SPDX-License-Identifier: GPL-3.0-or-later
// Key containers: one folder per container under the state root, containers/<name>/, holding
//   key.pem     the private key as PKCS#8 PEM ("ENCRYPTED PRIVATE KEY" when a PIN protects it),
//   public.der  the key's SubjectPublicKeyInfo (DER), so that a certificate can be matched to
//               its container without the PIN.
// A certificate in a store is linked to its container by its CERT_KEY_PROV_INFO_PROP_ID
// property (pwszContainerName = the container name); the functions below read and write that
// link. Container names are [A-Za-z0-9._-]+, at most 128 characters. Only the crypto library
// and the certstore tool read the keys.
//
// Every function answers 0 or a Windows error code (ERROR_FILE_NOT_FOUND for an unknown
// container, ERROR_INVALID_PARAMETER for a bad name, ERROR_ALREADY_EXISTS, ...).
#pragma once

#include <string>
#include <vector>

#include "platform/wincrypt.h"

namespace kv::platform {

struct KeyContainerInfo {
    std::string name;
    std::vector<BYTE> publicKeyInfo;  // SubjectPublicKeyInfo DER
    bool encrypted = false;           // key.pem is an ENCRYPTED PRIVATE KEY
};

// Creates a new container with a fresh unique name ("kv-" + 16 hexadecimal digits) holding
// keyPem (PKCS#8 PEM, encrypted or not) and publicKeyInfo; written atomically: the container
// either appears complete or not at all.
KV_PLATFORM_API DWORD CreateKeyContainer(const std::string& keyPem,
                                         const std::vector<BYTE>& publicKeyInfo, std::string& name);
// The same under a name the caller chooses; ERROR_ALREADY_EXISTS when it is taken.
// The same, for a key whose certificate is still to be stored: the container is marked as
// this process's until CommitKeyContainer, so that one left by a writer that was killed before
// its certificate referred to it is removed at a later write.
KV_PLATFORM_API DWORD CreatePendingKeyContainer(const std::string& keyPem,
                                                const std::vector<BYTE>& publicKeyInfo,
                                                std::string& name);
KV_PLATFORM_API DWORD CommitKeyContainer(const std::string& name);
KV_PLATFORM_API DWORD CreateNamedKeyContainer(const std::string& name, const std::string& keyPem,
                                              const std::vector<BYTE>& publicKeyInfo);
KV_PLATFORM_API DWORD DeleteKeyContainer(const std::string& name);
KV_PLATFORM_API bool KeyContainerExists(const std::string& name);
// Names of all containers, in creation order.
KV_PLATFORM_API std::vector<std::string> ListKeyContainers();
KV_PLATFORM_API DWORD GetKeyContainerInfo(const std::string& name, KeyContainerInfo& info);
// The path of the container's key.pem (whether or not it exists).
KV_PLATFORM_API std::string KeyContainerKeyPath(const std::string& name);
// The bytes of key.pem.
KV_PLATFORM_API DWORD ReadKeyContainerPem(const std::string& name, std::string& keyPem);
// The container whose public key equals the certificate's SubjectPublicKeyInfo (DER compare).
KV_PLATFORM_API DWORD FindKeyContainerForCertificate(PCCERT_CONTEXT cert, std::string& name);

// The container linked to a certificate (its CERT_KEY_PROV_INFO_PROP_ID); ERROR_FILE_NOT_FOUND
// (CRYPT_E_NOT_FOUND as last error) when the certificate has no link.
KV_PLATFORM_API DWORD GetCertificateKeyContainer(PCCERT_CONTEXT cert, std::string& name);
// Links a certificate (normally one taken from a store: the link is then written to the store
// folder) to an existing container; an empty name removes the link.
KV_PLATFORM_API DWORD LinkCertificateToKeyContainer(PCCERT_CONTEXT cert, const std::string& name);

}  // namespace kv::platform

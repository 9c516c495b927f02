// SPDX-License-Identifier: GPL-3.0-or-later
// The certificate request with a chosen provider and the import of the issued certificate.
#include <memory>
#include <string>
#include <vector>

#include "cryptolib/crypto_api.h"
#include "foundation/codecs.h"
#include "foundation/hash_map.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/memory.h"
#include "signing/velloc_impl.h"

namespace {

// Latin and Cyrillic letters folded to lower case; provider names use no others.
wchar_t FoldCase(wchar_t c) {
    // Capitals fold by a fixed offset. Basic Latin and Cyrillic А–Я (0x0410–0x042F) move up 0x20
    // to their lower case, and Ѐ–Џ (0x0400–0x040F) move up 0x50; for example Ё 0x0401 becomes ё
    // 0x0451. Every other character, lower case included, passes through unchanged.
    if ((c >= L'A' && c <= L'Z') || (c >= 0x0410 && c <= 0x042F))
        return static_cast<wchar_t>(c + 0x20);
    if (c >= 0x0400 && c <= 0x040F)
        return static_cast<wchar_t>(c + 0x50);
    return c;
}

bool EqualsIgnoringCase(const CStringW& a, const wchar_t* b) {
    const wchar_t* p = a.GetString();
    // The walk stops as soon as either string ends.
    for (; *p != 0 && *b != 0; ++p, ++b) {
        if (FoldCase(*p) != FoldCase(*b))
            return false;
    }
    // Equal only when both strings end at the same point. For "ab" against "abc" the loop stops
    // with *p at 0 and *b at 'c', so the answer is false.
    return *p == *b;
}

// The bytes of a library output block (copied, then freed).
std::string TakeGlobalBytes(HGLOBAL block) {
    std::string bytes;
    if (block == nullptr)
        return bytes;
    SIZE_T size = GlobalSize(block);
    const char* data = static_cast<const char*>(GlobalLock(block));
    if (data != nullptr) {
        bytes.assign(data, size);
        GlobalUnlock(block);
    }
    GlobalFree(block);
    return bytes;
}

}  // namespace

CResultObject* CVellocImpl::CertificateRequest(const wchar_t* subject, const char* extensions,
                                               const std::vector<int>& providers) {
    const char* source = "CVellocImpl::CertificateRequest";
    COperationFrame frame(*this, source);
    CResultObject* result = frame.Result();

    CStringA ansiSubject(subject);
    const char* givenExtensions = extensions != nullptr ? extensions : "";
    CStringA format(L"Формирование запроса на сертификат. Subject: {%s} Extensions {%s}");
    LogText(kLogInfo, source,
            FormatStdString(format.GetString(), ansiSubject.GetString(), givenExtensions).c_str());

    // An empty list fails without setting "success"; the frame presumably answers it as a failure.
    if (providers.empty()) {
        result->SetString("message", L"certificateRequest error: Не заполнен список провайдеров");
        return frame.Finish();
    }

    CStringW providerName;
    if (providers.size() >= 2) {
        // The buffer holds one more zeroed character than the room offered, so the name stays
        // terminated. The reported length is clamped to the room before use.
        constexpr DWORD kRoom = 1024;
        std::vector<DWORD> ids(providers.begin(), providers.end());
        std::vector<wchar_t> buffer(kRoom + 1, 0);
        DWORD length = kRoom;
        auto choose = Function<PFN_ChooseProvider>("ChooseProvider");
        // A missing ChooseProvider export counts as error code 1, so it takes the generic error
        // path below.
        DWORD code = choose == nullptr ? 1
                                       : choose(ids.data(), static_cast<DWORD>(ids.size()),
                                                buffer.data(), &length);
        // Code 1223 is answered as a user cancellation, not as a provider error.
        if (code == 1223) {
            result->SetString("message",
                              L"certificateRequest error: Операция отменена пользователем");
            return frame.Finish();
        }
        if (code != 0) {
            SetErrorMessage(code, result,
                            L"certificateRequest error: Ошибка выбора криптопровайдера");
            return frame.Finish();
        }
        providerName.Assign(buffer.data(), static_cast<int>(length < kRoom ? length : kRoom));
    } else {
        // With a single provider no dialog is shown, and its name is looked up directly.
        providerName = GetProviderName(providers.front());
    }

    std::string policies;
    // Both policy OIDs go into the request, except for the one provider name compared against
    // below, which gets only the first.
    if (GetParameterInt(L"SertificatePoliciesKCUsage") != 0) {
        policies = "1.2.643.100.113.1;";
        if (!EqualsIgnoringCase(providerName, L"КриптоПро CSP"))
            policies += "1.2.643.100.113.2;";
    }

    std::string allExtensions = givenExtensions;
    CStringW mapping;
    // The parameter maps provider names to an extended key usage OID. The provider's OID is
    // appended only if it is not already in the caller's extensions. For example, "a.b" plus "x.y"
    // gives "a.b;x.y", and a string already ending in ';' gets no extra separator.
    if (GetParameterText(L"ExtKeyUsageProviderTypeOID", mapping)) {
        CHashMap<CStringW, CStringW> map;
        ParseKeyValueList(mapping.GetString(), mapping.GetLength(), map);
        auto* entry = map.FindEntry(providerName.GetString(), nullptr, nullptr);
        if (entry != nullptr) {
            std::string oid = CStringA(entry->value.GetString()).GetString();
            if (!oid.empty() && allExtensions.find(oid) == std::string::npos) {
                if (!allExtensions.empty() && allExtensions.back() != ';')
                    allExtensions += ';';
                allExtensions += oid;
            }
        }
    }

    HGLOBAL request = nullptr;
    HGLOBAL container = nullptr;
    HGLOBAL type = nullptr;
    auto create = Function<PFN_CreateCertRequest>("CreateCertRequest");
    // A missing CreateCertRequest export is reported as error code 1, like a failed call.
    DWORD code = create == nullptr
                     ? 1
                     : create(providerName.GetString(), subject, 15, allExtensions.c_str(),
                              policies.c_str(), "", &request, &container, &type);
    if (code != 0) {
        SetErrorMessage(code, result,
                        L"certificateRequest error: Ошибка создания запроса на выпуск нового "
                        L"сертификата ключа проверки электронной подписи");
        return frame.Finish();
    }
    CStringW body = TakeGlobalAsBase64(request, true);
    std::string containerBytes = TakeGlobalBytes(container);
    // The container name is read only up to its first NUL, although the size check below uses the
    // full block length.
    std::string containerText(containerBytes.c_str());  // up to the first NUL
    std::string typeBytes = TakeGlobalBytes(type);
    std::string typeText(typeBytes.c_str());

    result->SetString("body", body.GetString());
    size_t underscore = containerText.rfind('_');
    // The container name is split at its last underscore. For example, "name_42" gives
    // containername "name" and containerid "42". Without an underscore, or for a block of two
    // bytes or fewer, the whole text becomes the id.
    if (containerBytes.size() > 2 && underscore != std::string::npos) {
        result->SetValue("containername", containerText.substr(0, underscore));
        result->SetValue("containerid", containerText.substr(underscore + 1));
    } else {
        result->SetValue("containerid", containerText);
        result->SetValue("containername", "");
    }
    result->SetValue("containertype", typeText);
    result->SetString("message", L"Certificate request has been created successfully");
    result->SetValue("success", "1");
    return frame.Finish();
}

CResultObject* CVellocImpl::ImportCertificate(const wchar_t* strB64Certificate) {
    const char* source = "CVellocImpl::ImportCertificate";
    LogAction(source, L"Импорт сертификата в хранилище пользователя");
    COperationFrame frame(*this, source);
    CResultObject* result = frame.Result();

    DWORD mask = 0;
    std::unique_ptr<BYTE[]> certificate;
    DWORD size = 0;
    DWORD code = DecodeBase64Argument(strB64Certificate, certificate, size);
    if (code == 0) {
        auto import = Function<PFN_ImportCertificate>("ImportCertificate");
        // A missing ImportCertificate export counts as error code 1, and mask stays 0.
        code = import == nullptr ? 1 : import(certificate.get(), size, &mask);
    }
    certificate.reset();
    // Any mask bit set by the library reports success with both store flags, even if an error code
    // is also returned.
    if (mask != 0) {
        result->SetValue("keyPairStore", (mask & KV_IMPORT_KEY_PAIR) != 0 ? "1" : "0");
        result->SetValue("userStore", (mask & KV_IMPORT_USER_STORE) != 0 ? "1" : "0");
        result->SetValue("success", "1");
    }
    // After a user-store import the certificate collection is rebuilt, so indexes used by later
    // calls include the new certificate.
    if ((mask & KV_IMPORT_USER_STORE) != 0) {
        clearCollectionCertificates();
        prepareCollectionCertificates();
    }
    // The error message is added on top of any success fields already set above.
    if (code != 0) {
        SetErrorMessage(code, result,
                        L"importCertificate error: Ошибка импорта сертификата ключа проверки "
                        L"электронной подписи");
    }
    return frame.Finish();
}

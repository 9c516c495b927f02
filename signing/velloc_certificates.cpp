// SPDX-License-Identifier: GPL-3.0-or-later
// The certificate collection over the user's store "MY" and the lookup by index.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"
#include "foundation/codecs.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "platform/key_container.h"
#include "platform/last_error.h"
#include "platform/memory.h"
#include "platform/tokens.h"
#include "signing/dlg_select_certificate.h"
#include "signing/listed_certificate.h"
#include "signing/velloc_impl.h"

namespace {

struct StoreCloser {
    DWORD flags;
    void operator()(void* store) const { CertCloseStore(store, flags); }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

// Returns a handle to the current user's system store "MY" that closes with the given flags when
// released; on failure the handle is null and GetLastError tells why, which
// prepareCollectionCertificates checks for ERROR_ACCESS_DENIED.
StoreHandle OpenMyStore(DWORD closeFlags) {
    return StoreHandle(
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"),
        StoreCloser{closeFlags});
}

// Gives the entry its own LocalAlloc copy, which the SCertificateEntry destructor frees; an empty
// source leaves the target null with size 0 and counts as success, and a failed allocation leaves
// it the same way but returns false.
bool CopyBlob(const CRYPT_INTEGER_BLOB& from, CRYPT_INTEGER_BLOB& to) {
    to.cbData = 0;
    to.pbData = nullptr;
    if (from.cbData == 0)
        return true;
    to.pbData = static_cast<BYTE*>(LocalAlloc(LPTR, from.cbData));
    if (to.pbData == nullptr)
        return false;
    std::memcpy(to.pbData, from.pbData, from.cbData);
    to.cbData = from.cbData;
    return true;
}

// The first call, with no buffer, asks for the size including the terminating null, so a size of 1
// means an empty name; for a size of 10 the string reserves 9 characters and takes the written
// count minus the terminator.
CStringW NameToString(CERT_NAME_BLOB* name, DWORD type) {
    CStringW text;
    DWORD size = CertNameToStrW(X509_ASN_ENCODING, name, type, nullptr, 0);
    if (size <= 1)
        return text;
    wchar_t* buffer = text.AllocBuffer(static_cast<int>(size) - 1);
    std::unique_ptr<wchar_t[]> temp(new wchar_t[size]);
    DWORD written = CertNameToStrW(X509_ASN_ENCODING, name, type, temp.get(), size);
    int length = written > 0 ? static_cast<int>(written) - 1 : 0;
    std::memcpy(buffer, temp.get(), sizeof(wchar_t) * length);
    text.UpdateLength(length);
    return text;
}

// NotBefore/NotAfter as local time counted from 1970 as if it were UTC; 0 when it fails.
__int64 LocalTimeAsUtcSeconds(const FILETIME& time) {
    // The UTC file time is first shifted into the local zone, and timegm then reads those local
    // fields as if they were UTC, so FormatDate's gmtime_r gives back the local wall-clock date
    // unchanged.
    FILETIME local{};
    SYSTEMTIME system{};
    if (!FileTimeToLocalFileTime(&time, &local) || !FileTimeToSystemTime(&local, &system))
        return 0;
    // Years before 1900 would make tm_year negative, so they are treated as a failed conversion.
    if (system.wYear < 1900)
        return 0;
    std::tm broken{};
    broken.tm_year = system.wYear - 1900;
    broken.tm_mon = system.wMonth - 1;
    broken.tm_mday = system.wDay;
    broken.tm_hour = system.wHour;
    broken.tm_min = system.wMinute;
    broken.tm_sec = system.wSecond;
    broken.tm_isdst = -1;
    time_t seconds = timegm(&broken);
    return seconds == static_cast<time_t>(-1) ? 0 : static_cast<__int64>(seconds);
}

// Renders the seconds from LocalTimeAsUtcSeconds as "dd.mm.yyyy"; the limit of 11 fits those ten
// characters and the null, 0 shows as 01.01.1970, and a failure gives an empty string.
CStringW FormatDate(__int64 seconds) {
    time_t value = static_cast<time_t>(seconds);
    std::tm broken{};
    char text[16] = {};
    if (gmtime_r(&value, &broken) == nullptr || std::strftime(text, 11, "%d.%m.%Y", &broken) == 0) {
        return CStringW();
    }
    return CStringW(text);
}

}  // namespace

// Frees the blob copies made by CopyBlob; each entry owns its Issuer and SerialNumber buffers.
SCertificateEntry::~SCertificateEntry() {
    if (Issuer.pbData != nullptr)
        LocalFree(Issuer.pbData);
    if (SerialNumber.pbData != nullptr)
        LocalFree(SerialNumber.pbData);
}

// The store access flag starts at 1 and the collection is built at once, so the count and the
// lookups work right after construction.
CVellocImpl::CVellocImpl(CLog* log) : CCryptoDll(log) {
    m_nStoreAccess = 1;
    prepareCollectionCertificates();
}

CVellocImpl::~CVellocImpl() {
    clearCollectionCertificates();
}

void CVellocImpl::prepareCollectionCertificates() {
    const char* source = "CVellocImpl::prepareCollectionCertificates";
    LogAction(source, L"Инициализация списка сертификатов");
    // Everything is reset before the store is opened, so a failed open leaves an empty collection
    // rather than the previous one.
    m_pEntries.reset();
    m_nCount = 0;
    m_nStoreAccess = 1;

    StoreHandle store = OpenMyStore(CERT_CLOSE_STORE_CHECK_FLAG);
    if (!store) {
        // Only access denied clears the flag that checkBrowserSecurity reports; any other open
        // failure still counts as access.
        if (GetLastError() == ERROR_ACCESS_DENIED)
            m_nStoreAccess = 0;
        return;
    }

    // The first pass only counts the listed certificates to size the array. It runs until the
    // search returns null, and the search frees each previous context, so nothing is left to free.
    DWORD count = 0;
    for (PCCERT_CONTEXT context = nullptr;
         (context = CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                               0, CERT_FIND_ANY, nullptr, context)) != nullptr;) {
        if (IsListedCertificate(context))
            ++count;
    }

    std::unique_ptr<SCertificateEntry[]> entries;
    if (count > 0)
        entries.reset(new SCertificateEntry[count]);
    // When the library has no such export, every entry keeps the default sign type 1.
    auto signTypeOf = Function<PFN_GetSignTypeByCert>("GetSignTypeByCert");

    DWORD filled = 0;
    PCCERT_CONTEXT context = nullptr;
    // The filled < count bound keeps writes inside the array if the store gained certificates
    // between the passes; if it lost some, m_nCount takes the smaller filled value.
    while (filled < count && (context = CertFindCertificateInStore(
                                  store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                  CERT_FIND_ANY, nullptr, context)) != nullptr) {
        if (!IsListedCertificate(context))
            continue;
        SCertificateEntry& entry = entries[filled++];
        int value = 0;
        entry.SignType = 1;
        if (signTypeOf != nullptr &&
            signTypeOf(context->pbCertEncoded, context->cbCertEncoded, &value) == 0) {
            // Sign types are the library's value minus one; a library value of 3 is stored as 2.
            entry.SignType = value - 1;
        }
        // Issuer and serial are kept as raw blobs, with the serial in the store's byte order, so
        // that GetCertificateByIndex can build a CERT_ID from them later.
        CopyBlob(context->pCertInfo->Issuer, entry.Issuer);
        CopyBlob(context->pCertInfo->SerialNumber, entry.SerialNumber);
        entry.Subject = NameToString(&context->pCertInfo->Subject, CERT_X500_NAME_STR);
        // The whole DER is kept so that a later lookup can tell this certificate from another with
        // the same issuer and serial.
        Base64Encode(context->pbCertEncoded, context->cbCertEncoded, L"", nullptr,
                     entry.Certificate);
        entry.ValidFrom = LocalTimeAsUtcSeconds(context->pCertInfo->NotBefore);
        entry.ValidTo = LocalTimeAsUtcSeconds(context->pCertInfo->NotAfter);
    }
    // Only a loop that stopped at filled == count still holds a context; a loop that ran to the
    // end holds null.
    if (context != nullptr)
        CertFreeCertificateContext(context);

    m_pEntries = std::move(entries);
    m_nCount = filled;
    store.reset();
    LogAction(source, L"Инициализация списка сертификатов выполнена");
}

void CVellocImpl::clearCollectionCertificates() {
    LogAction("CVellocImpl::clearCollectionCertificates", L"Очиста информации о сертификатах");
    m_pEntries.reset();
    m_nCount = 0;
}

int CVellocImpl::GetCertificatesCount() {
    LogAction("CVellocImpl::GetCertificatesCount", L"Получение количества доступных сертификатов");
    return static_cast<int>(m_nCount);
}

CResultObject* CVellocImpl::GetCertificateInfo(int index) {
    const char* source = "CVellocImpl::GetCertificateInfo";
    CStringW action;
    action.Format(L"Получение информации о сертификате %d", index);
    LogAction(source, action.GetString());
    COperationFrame frame(*this, source);
    CResultObject* result = frame.Result();
    result->SetInt("Index", index);
    result->SetInt("count", static_cast<int>(m_nCount));
    // The cast to DWORD turns any negative index into a large value, so one comparison rejects -1
    // and INT32_MIN as well as indexes past the end.
    if (static_cast<DWORD>(index) < m_nCount) {
        FillCertInfo(result, m_pEntries[index]);
        result->SetValue("success", "1");
    } else {
        result->SetString("message",
                          L"getCertificateInfo error: Недопустимое значение индекса сертификата");
    }
    return frame.Finish();
}

// Writes the entry's fields into the result. Issuer comes from the stored blob in simple form,
// values only, while Subject was stored in X.500 form at build time.
void CVellocImpl::FillCertInfo(CResultObject* result, const SCertificateEntry& entry) {
    const char* source = "CVellocImpl::FillCertInfo";
    LogAction(source, L"Заполнение информации о сертификате");
    CStringW serial;
    // The serial is stored least significant byte first, so reversing it shows bytes 01 02 03 as
    // "030201".
    BytesToHex(serial, entry.SerialNumber.cbData, entry.SerialNumber.pbData,
               {.lastByteFirst = true});
    result->SetString("SerialNumber", serial.GetString());
    // A local copy, because NameToString takes a non-const pointer.
    CERT_NAME_BLOB issuer = entry.Issuer;
    result->SetString("Issuer", NameToString(&issuer, CERT_SIMPLE_NAME_STR).GetString());
    result->SetString("Subject", entry.Subject.GetString());
    result->SetString("StartDate", FormatDate(entry.ValidFrom).GetString());
    result->SetString("EndDate", FormatDate(entry.ValidTo).GetString());
    result->SetInt("Algorithm", entry.SignType);
    result->SetString("Certificate", entry.Certificate.GetString());
    LogResult(result, this, source);
}

// Reports the flag set by the latest prepareCollectionCertificates without opening the store
// again.
CResultObject* CVellocImpl::checkBrowserSecurity() {
    const char* source = "CVellocImpl::checkBrowserSecurity";
    LogAction(source, L"Проверка доступности хранилища сертификатов пользователя");
    auto* result = new CResultObject();
    result->SetBool("success", m_nStoreAccess == 1);
    result->SetString("message",
                      m_nStoreAccess == 1
                          ? L"Метод завершен успешно"
                          : L"Ошибка при открытии хранилища сертификатов: Отказано в доступе");
    return LogResult(result, this, source);
}

// The PIN goes only to the library call, never to the log; the result reports success whether or
// not the library exports the function.
CResultObject* CVellocImpl::SetPINCode(const wchar_t* pin) {
    const char* source = "CVellocImpl::SetPINCode";
    COperationFrame frame(*this, source, {});
    CResultObject* result = frame.Result();
    LogAction(source, L"Установка pin кода");
    auto setPin = Function<PFN_SetPINCode>("SetPINCode");
    if (setPin != nullptr)
        setPin(pin);
    result->SetString("message", L"");
    result->SetValue("success", "1");
    return frame.Finish();
}

CResultObject* CVellocImpl::UpdateCertificateList() {
    const char* source = "CVellocImpl::UpdateCertificateList";
    LogAction(source, L"Обновление списка сертификатов");
    // Importing first lets newly imported certificates appear in the list that is rebuilt next.
    auto import = Function<PFN_ImportCertificatesToStore>("ImportCertificatesToStore");
    if (import != nullptr)
        import();
    clearCollectionCertificates();
    prepareCollectionCertificates();
    auto* result = new CResultObject();
    result->SetValue("success", "1");
    return LogResult(result, this, source);
}

// For an index in the collection it finds that entry's certificate in the store; for any other
// index it offers the selection dialog. On success *context holds a context that the caller frees.
DWORD CVellocImpl::GetCertificateByIndex(unsigned index, PCCERT_CONTEXT* context, int* signType,
                                         CVellocImpl* impl) {
    if (index < impl->m_nCount) {
        const SCertificateEntry& entry = impl->m_pEntries[index];
        *context = nullptr;
        *signType = entry.SignType;
        // The CERT_ID points at the entry's own blobs without copying them, so the entry must stay
        // alive during the search.
        CERT_ID id{};
        id.dwIdChoice = CERT_ID_ISSUER_SERIAL_NUMBER;
        id.IssuerSerialNumber.Issuer = entry.Issuer;
        id.IssuerSerialNumber.SerialNumber = entry.SerialNumber;
        // Another certificate may carry the same issuer and serial number; only the very
        // certificate of this entry may be handed out.
        DWORD encodedSize = 0;
        std::unique_ptr<BYTE[]> encoded(Base64Decode(entry.Certificate.GetString(),
                                                     entry.Certificate.GetLength(), &encodedSize));
        StoreHandle store = OpenMyStore(0);
        if (!store)
            return GetLastError();
        PCCERT_CONTEXT found = nullptr;
        // Each call frees the previous match, and a break keeps the matching context alive. A
        // failed Base64 decode leaves encoded null, so nothing matches.
        while ((found =
                    CertFindCertificateInStore(store.get(), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                               0, CERT_FIND_CERT_ID, &id, found)) != nullptr) {
            if (found->cbCertEncoded == encodedSize && encoded &&
                std::memcmp(found->pbCertEncoded, encoded.get(), encodedSize) == 0) {
                break;
            }
        }
        // The error is read before the store closes, so the close cannot overwrite it; if it is 0,
        // CRYPT_E_NOT_FOUND is reported instead.
        DWORD error = found != nullptr ? 0 : GetLastError();
        store.reset();
        if (found == nullptr)
            return error != 0 ? error : CRYPT_E_NOT_FOUND;
        *context = found;
        return 0;
    }

    auto import = Function<PFN_ImportCertificatesToStore>("ImportCertificatesToStore");
    // A nonzero import result rebuilds the collection, so later indexes refer to the new list.
    if (import != nullptr && import() != 0) {
        impl->clearCollectionCertificates();
        impl->prepareCollectionCertificates();
    }
    CDlgSelectCertificate dialog;
    PCCERT_CONTEXT chosen = nullptr;
    dialog.Select(&chosen);
    *context = chosen;
    // A cancelled dialog leaves *context null.
    if (chosen == nullptr)
        return ERROR_CANCELLED;
    auto signTypeOf = Function<PFN_GetSignTypeByCert>("GetSignTypeByCert");
    // Without the library export, 1 is returned while *context already holds the chosen
    // certificate and *signType is left unchanged.
    if (signTypeOf == nullptr)
        return 1;
    int value = 0;
    DWORD code = signTypeOf(chosen->pbCertEncoded, chosen->cbCertEncoded, &value);
    // A library failure falls back to sign type 1, the same default that
    // prepareCollectionCertificates uses.
    if (code != 0) {
        *signType = 1;
        return code;
    }
    *signType = value - 1;
    return 0;
}

// Maps a sign type to the hash algorithm used for signing; an unknown type gives 0, which
// DetachedSigningDigest treats as no digest.
int CVellocImpl::SigningDigestOfType(int signType) {
    switch (signType) {
        case KV_SIGNTYPE_RSA:
            return CALG_SHA_256;
        case KV_SIGNTYPE_GOST2001:
            return KV_CALG_GR3411;
        case KV_SIGNTYPE_GOST2012_256:
            return KV_CALG_GR3411_2012_256;
        case KV_SIGNTYPE_GOST2012_512:
            return KV_CALG_GR3411_2012_512;
        default:
            return 0;
    }
}

// Returns the digest only for an entry in the collection whose type maps to one and whose key
// container is not on a token; every other case gives 0.
int CVellocImpl::DetachedSigningDigest(int index) {
    // An index outside the list opens the choice dialog: the certificate is not known yet.
    if (index < 0 || static_cast<unsigned>(index) >= m_nCount)
        return 0;
    const int digest = SigningDigestOfType(m_pEntries[index].SignType);
    if (digest == 0)
        return 0;
    PCCERT_CONTEXT context = nullptr;
    int signType = 0;
    const DWORD code =
        GetCertificateByIndex(static_cast<unsigned>(index), &context, &signType, this);
    // CertPtr takes ownership of the context returned by the lookup, so it is freed on every
    // return below.
    CertPtr certificate(context);
    if (code != 0 || !certificate)
        return 0;
    // The library's own lookup: a container of the store or the key folder, else a token.
    std::string container;
    if (kv::platform::GetCertificateKeyContainer(certificate.get(), container) != 0 &&
        kv::platform::FindKeyContainerForCertificate(certificate.get(), container) != 0)
        return 0;
    // A token container gives 0 even when the digest is known.
    return kv::platform::IsTokenContainer(container) ? 0 : digest;
}

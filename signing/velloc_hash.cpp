// SPDX-License-Identifier: GPL-3.0-or-later
// Hashing Base64 data and listing the installed cryptographic providers.
#include <list>
#include <memory>
#include <string>

#include "cryptolib/crypto_api.h"
#include "foundation/codecs.h"
#include "foundation/lists.h"
#include "foundation/log.h"
#include "foundation/result_object.h"
#include "signing/velloc_impl.h"

// Hashes the decoded argument with the library's HashEx and answers the hash as one-line Base64 in
// "body" through AnswerBody. A missing HashEx export gives code 1, and an argument that decodes to
// nothing gives ERROR_NO_MORE_ITEMS (259) before any hashing.
CResultObject* CVellocImpl::HashData(CBase64Text strB64Data, int algorithm) {
    const char* source = "CVellocImpl::HashData";
    LogAction(source, L"Запрос на подсчет хэш суммы документа");
    COperationFrame frame(*this, source);
    CResultObject* result = frame.Result();
    try {
        HGLOBAL hash = nullptr;
        DWORD code = 0;
        if (CStreamedBase64* streamed = strB64Data.Streamed()) {
            // Hashed as the request was read: the rest of its text ends the same steps.
            code = streamed->Decode(strB64Data) ? 0 : ERROR_NO_MORE_ITEMS;  // as DecodeBase64Argument
            // TakeHash is reached only after decoding finished and HashEx is exported, so any
            // block it leaves in hash is the one AnswerBody then answers or frees.
            if (code == 0)
                code = Function<PFN_HashEx>("HashEx") == nullptr ? 1 : streamed->TakeHash(&hash);
        } else {
            CDecodedBytes data;
            DWORD size = 0;
            // data may hold the bytes decoded over the argument's own text, which is spent
            // afterwards; size is the byte count HashEx reads.
            code = DecodeBase64Argument(strB64Data, data, size);
            if (code == 0) {
                auto hashEx = Function<PFN_HashEx>("HashEx");
                code = hashEx == nullptr
                           ? 1
                           : hashEx(data.get(), size, static_cast<DWORD>(algorithm), &hash);
            }
        }
        // With lines false the hash goes back as Base64 without line breaks; on a nonzero code the
        // block is freed and the error text written instead.
        AnswerBody(code, hash, false, result, L"The hash value has been calculated successfully",
                   L"hashData error: Ошибка вычисления хеш значения");
    } catch (...) {
    }
    // An exception thrown before AnswerBody leaves the result as the frame started it: a failure
    // with an empty message.
    return frame.Finish();
}

// Asks the library for one text listing every provider, one record per line, and turns each
// nonempty line into a provider object through FillProviderData. A missing export answers code 1,
// and a library failure answers its own code.
CResultObject* CVellocImpl::GetProviders() {
    const char* source = "CVellocImpl::GetProviders";
    const char* callSource = "CVellocImpl::GetProviders()";
    const wchar_t kError[] = L"GetProviders error: Ошибка получения списка криптопровайдеров";
    LogAction(source, L"Получение списка провайдеров");
    COperationFrame frame(*this, source);
    CResultObject* result = frame.Result();

    auto getProviders = Function<PFN_GetProviders>("GetProviders");
    if (getProviders == nullptr) {
        SetErrorMessage(1, result, kError);
        return frame.Finish();
    }
    LogAction(callSource, L"Вызов метода GetProviders");
    LPWSTR text = nullptr;
    DWORD length = 0;
    // On success text may still be null; it is then read as an empty listing.
    DWORD code = getProviders(&text, &length);
    if (code != 0) {
        SetErrorMessage(code, result, kError);
        return frame.Finish();
    }
    // The library's text goes back with delete[] whatever happens below.
    std::unique_ptr<wchar_t[]> owned(text);
    CStringW copy(text != nullptr ? text : L"");
    LogAction(callSource, copy.GetString());

    CStringList records;
    // Splits on the single character "\n", so "1|A|75\n2|B|80" gives two records; any empty record
    // is skipped below.
    int count = SplitString(copy.GetString(), copy.GetLength(), L"\n", 1, records);
    std::list<CResultObject*> providers;
    for (CBaseList::SNode* node = records.GetHead(); node != nullptr; node = node->next) {
        const CStringW* record = CStringList::ElementOf(node);
        if (record == nullptr || record->IsEmpty())
            continue;
        CResultObject* provider = FillProviderData(*record);
        if (provider != nullptr)
            providers.push_back(provider);
    }
    // Answers not found when the text had no records or none produced a provider, so an all-empty
    // listing is never a success.
    if (count == 0 || providers.empty()) {
        SetErrorMessage(1168, result, kError);  // ERROR_NOT_FOUND
    } else {
        result->SetValue("success", "1");
        result->SetProviders(providers);
    }
    // The list's objects are deleted here on both branches, so each one FillProviderData made is
    // freed once, after SetProviders has been given them.
    for (CResultObject* provider : providers)
        delete provider;
    return frame.Finish();
}

// Logs the record, then reads its first three "|"-separated fields in order: id, name, and the
// algorithm through ReadSaturatedInt. For "7|Alpha|80|x" it sets id "7", name "Alpha" and the
// algorithm from "80", and ignores "x". A record with fewer fields leaves the later keys unset.
CResultObject* CVellocImpl::FillProviderData(CStringW record) {
    if (record.IsEmpty())
        return nullptr;
    const char* source = "CVellocImpl::FillProviderData";
    // The format is narrowed to the ANSI code page, and %hs takes the record narrowed the same
    // way.
    CStringA format(L"Разбор информации о провайдере %hs");
    CStringA ansi(record.GetString());
    std::string line = FormatStdString(format.GetString(), ansi.GetString());
    LogText(kLogInfo, source, line.c_str());

    CStringList fields;
    SplitString(record.GetString(), record.GetLength(), L"|", 1, fields);
    auto* provider = new CResultObject();
    int index = 0;
    for (CBaseList::SNode* node = fields.GetHead(); node != nullptr && index < 3;
         node = node->next, ++index) {
        const CStringW* field = CStringList::ElementOf(node);
        const wchar_t* text = field != nullptr ? field->GetString() : L"";
        if (index == 0) {
            provider->SetString("id", text);
        } else if (index == 1) {
            provider->SetString("name", text);
        } else {
            provider->SetAlgorithm(ReadSaturatedInt(std::wstring(text)));
        }
    }
    // The new object goes back through LogResult; GetProviders deletes it after use.
    return LogResult(provider, this, source);
}

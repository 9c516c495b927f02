// SPDX-License-Identifier: GPL-3.0-or-later
#include "updater/channel.h"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <cerrno>
#include <cstring>

#include "formats/xml/xml_libxml.h"
#include "platform/codepage.h"
#include "platform/folders.h"
#include "updater/proxy.h"

namespace {

// The body of the current channel query; the process's updater objects take turns on the
// browser's plug-in thread.
std::string g_channelBuffer;
// Installer limit for every later DownloadToFile; 256 << 20 is 268435456 bytes until
// SetDownloadSizeLimit changes it.
std::uint64_t g_downloadLimit = kDefaultDownloadSizeLimit;

// Owns one easy handle for a single transfer and cleans it up on every return path; curl stays
// null when curl_easy_init fails, which callers check before anything else.
struct CurlHandle {
    CURL* curl = curl_easy_init();
    ~CurlHandle() {
        if (curl != nullptr)
            curl_easy_cleanup(curl);
    }
};

// The options of every transfer: a GET of HTTP 1.1 following up to 10 redirects, at most 60
// seconds, over http and https only (redirects included).
void SetTransferOptions(CURL* curl, const std::string& address, std::uint64_t limit) {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    // The size cap lets libcurl refuse a response whose advertised length is too large; the write
    // callbacks still count bytes for bodies that advertise none.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    // Limiting the schemes for the first request and for redirects keeps a redirect from taking
    // the transfer to any other protocol.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // NOSIGNAL keeps libcurl's timeout handling from using signals in a process whose threads are
    // shared with the browser.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}

// Only the attribute's first child text is read; an attribute with no children gives an empty
// string.
std::string AttributeValue(xmlAttrPtr attribute) {
    xmlNodePtr text = attribute->children;
    if (text == nullptr || text->content == nullptr)
        return std::string();
    return reinterpret_cast<const char*>(text->content);
}

}  // namespace

void SetDownloadSizeLimit(std::uint64_t bytes) {
    g_downloadLimit = bytes;
}

// Refusing a chunk that would take the buffer past kChannelSizeLimit (1048576 bytes) makes
// curl_easy_perform fail, so an oversized channel body is never returned.
size_t AppendChannelData(char* data, size_t size, size_t count, void*) {
    const size_t bytes = size * count;
    if (g_channelBuffer.size() + bytes > kChannelSizeLimit)
        return 0;  // libcurl ends the transfer
    g_channelBuffer.append(data, bytes);
    return count;
}

// The shared buffer is cleared before each perform; body is written only when the final answer
// after redirects is 200, and stays untouched on any failure.
bool QueryUpdateChannel(const wchar_t* url, std::string& body) {
    CurlHandle handle;
    CURL* curl = handle.curl;
    if (curl == nullptr || !SetupProxy(curl, url))
        return false;
    SetTransferOptions(curl, UrlToBytes(url), kChannelSizeLimit);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendChannelData);
    g_channelBuffer.clear();
    if (curl_easy_perform(curl) != CURLE_OK)
        return false;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        return false;
    body = g_channelBuffer;
    return true;
}

// Two passes: the first asks for the needed length, the second converts; the extra zeroed slot
// terminates the text, since a count that excludes the terminator converts none.
std::unique_ptr<wchar_t[]> Utf8ToWideAlloc(int count, const char* text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text, count, nullptr, 0);
    if (n <= 0)
        return nullptr;
    std::unique_ptr<wchar_t[]> out(new wchar_t[static_cast<size_t>(n) + 1]());
    if (MultiByteToWideChar(CP_UTF8, 0, text, count, out.get(), n) <= 0)
        return nullptr;
    return out;
}

bool ParseChannelDocument(std::string& installerUrl, CStringW& detail, const char* body,
                          size_t length, std::string& version) {
    // The memory parser takes an int length, so larger bodies are refused instead of being cut
    // short by the cast below.
    if (length > static_cast<size_t>(INT32_MAX))
        return false;
    // The browser and the signing plug-in share this process's libxml2: whatever is changed
    // here is put back before returning (the handler above all, which goes when this module
    // is unloaded), and the library is never cleaned up.
    CXmlDefaultsGuard defaults;
    SetDocumentParserDefaults();
    xmlLoadExtDtdDefaultValue = XML_DETECT_IDS | XML_COMPLETE_ATTRS;

    xmlDocPtr doc = nullptr;
    // A body that parses but is not well-formed yields no document; the tree is detached from the
    // context before the context is freed, so doc alone holds it.
    if (xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(body, static_cast<int>(length))) {
        xmlCtxtUseOptions(ctxt, 0);
        xmlParseDocument(ctxt);
        doc = ctxt->myDoc;
        if (doc != nullptr && !ctxt->wellFormed) {
            xmlFreeDoc(doc);
            doc = nullptr;
        }
        ctxt->myDoc = nullptr;
        xmlFreeParserCtxt(ctxt);
    }
    if (doc == nullptr)
        return false;

    // doc->children is the document's first node; when that is a comment or other non-element, no
    // output is set and the result is still true.
    xmlNodePtr root = doc->children;
    if (root != nullptr && root->type == XML_ELEMENT_NODE) {
        for (xmlAttrPtr a = root->properties; a != nullptr; a = a->next) {
            const char* name = reinterpret_cast<const char*>(a->name);
            if (std::strcmp(name, "version") == 0)
                version = AttributeValue(a);
            else if (std::strcmp(name, "src") == 0)
                installerUrl = AttributeValue(a);
        }
        // Detail comes from the root's first child's first child: in <c><notes>Fixes</notes></c>
        // it is "Fixes", but a whitespace text node before <notes> has no children, so detail
        // stays as it was.
        xmlNodePtr child = root->children;
        xmlNodePtr node = child != nullptr ? child->children : nullptr;
        if (node != nullptr && node->content != nullptr) {
            const char* text = reinterpret_cast<const char*>(node->content);
            std::unique_ptr<wchar_t[]> wide =
                Utf8ToWideAlloc(static_cast<int>(std::strlen(text)), text);
            detail = wide != nullptr ? CStringW(wide.get()) : CStringW();
        }
    }
    xmlFreeDoc(doc);
    return true;
}

// The limit is checked before writing, so a chunk that would exceed it ends the transfer with
// nothing of it written; written counts only bytes actually stored.
size_t WriteDownloadData(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<DownloadSink*>(user);
    const std::uint64_t bytes = static_cast<std::uint64_t>(size) * count;
    if (sink->written + bytes > sink->limit)
        return 0;  // libcurl ends the transfer
    size_t written = std::fwrite(data, size, count, sink->file);
    sink->written += static_cast<std::uint64_t>(written) * size;
    return written;
}

bool DownloadToFile(DWORD& code, const wchar_t* url, const wchar_t* target) {
    std::fputs("Setup file download started...\n", stdout);
    CurlHandle handle;
    CURL* curl = handle.curl;
    if (curl == nullptr) {
        code = kDownloadNoHandle;
        return false;
    }
    if (!SetupProxy(curl, url)) {
        code = kDownloadProxyFailed;
        return false;
    }
    SetTransferOptions(curl, UrlToBytes(url), g_downloadLimit);

    // A fresh file: whatever had the name before (a file, a link) goes, and is never followed.
    _wremove(target);
    DownloadSink sink;
    sink.limit = g_downloadLimit;
    // The x mode makes the open fail if the name reappeared after removal, so an existing file or
    // link is never opened; the error number is ORed into the code's low bits.
    if (errno_t e = _wfopen_s(&sink.file, target, L"w+bx")) {
        code = kDownloadOpenFailed | static_cast<DWORD>(e);
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteDownloadData);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Closing flushes the stream; a failed close is reported as a transfer failure, the same code
    // as a body over the limit.
    bool flushed = std::fclose(sink.file) == 0;
    if (result != CURLE_OK || !flushed) {
        code = kDownloadTransferFailed;
        return false;
    }
    // Any 2xx passes; a 404 answer, for example, leaves its body in the target and returns
    // kDownloadHttpStatus.
    if (status < 200 || status > 299) {
        code = kDownloadHttpStatus;
        return false;
    }
    return true;
}

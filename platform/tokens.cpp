// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/tokens.h"

#include <dirent.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "platform/dialogs.h"
#include "platform/lazy_symbols.h"
#include "platform/state_root.h"

namespace kv::platform {
namespace {

// Scanned in this order when KELVANE_PKCS11_CONFIG_DIRS is unset; ConfigDirs appends the user's
// folder after them, so the user's files win.
constexpr const char* kSystemModuleDirs[] = {"/usr/share/p11-kit/modules", "/etc/pkcs11/modules"};
// Where p11-kit looks for a module named without a folder.
constexpr const char* kModuleLibDir = "/usr/lib/x86_64-linux-gnu/pkcs11";
// Relative to StateRoot; one absolute module path per line, written by WriteAddedModules.
constexpr const char* kAddedModulesFile = "tokens/modules";

// Taken for their whole run by adding, removing, listing, key facts and signing, so module
// loading, the token cache and the added-modules file are not used by two of them at once.
std::recursive_mutex g_mutex;

// Strips spaces, tabs and carriage returns at both ends only, e.g. " a b\r" gives "a b"; an
// all-blank string gives empty.
std::string Trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// When the variable is set it replaces the whole list, split on ':' with empty parts dropped, e.g.
// "/a::/b:" gives /a and /b, and an empty value gives no folders at all; otherwise the system
// folders come first, then XDG_CONFIG_HOME/pkcs11/modules if that variable is absolute, else
// HOME/.config/pkcs11/modules.
std::vector<std::string> ConfigDirs() {
    if (const char* dirs = std::getenv("KELVANE_PKCS11_CONFIG_DIRS")) {
        std::vector<std::string> out;
        std::string all = dirs;
        size_t pos = 0;
        while (pos <= all.size()) {
            size_t end = all.find(':', pos);
            if (end == std::string::npos)
                end = all.size();
            if (end > pos)
                out.push_back(all.substr(pos, end - pos));
            pos = end + 1;
        }
        return out;
    }
    std::vector<std::string> out(std::begin(kSystemModuleDirs), std::end(kSystemModuleDirs));
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    if (config != nullptr && *config == '/')
        out.push_back(std::string(config) + "/pkcs11/modules");
    else if (home != nullptr && *home == '/')
        out.push_back(std::string(home) + "/.config/pkcs11/modules");
    return out;
}

// The module path of one p11-kit module file; empty when it names none or is switched off.
std::string ModuleOfConfig(const std::string& path) {
    std::vector<BYTE> bytes;
    // An unreadable file counts as naming no module.
    if (ReadFileBytes(path, bytes) != 0)
        return {};
    std::string module;
    for (const std::string& raw : TextLines(bytes)) {
        std::string line = Trim(raw);
        if (line.empty() || line[0] == '#')
            continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = Trim(line.substr(0, colon)), value = Trim(line.substr(colon + 1));
        // A later module line replaces an earlier one, while a disable line set to exactly "yes"
        // ends the scan with no module wherever it stands.
        if (key == "module")
            module = value;
        else if ((key == "disable" || key == "x-kelvane-disable") && value == "yes")
            return {};
    }
    // A bare name is placed under kModuleLibDir, e.g. "x.so" becomes
    // "/usr/lib/x86_64-linux-gnu/pkcs11/x.so".
    if (!module.empty() && module[0] != '/')
        module = std::string(kModuleLibDir) + "/" + module;
    return module;
}

// True when the file name after the last slash begins with p11-kit-trust; TokenModulePaths leaves
// such modules out.
bool IsTrustModule(const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.rfind("p11-kit-trust", 0) == 0;
}

// Empty when there is no state root, which AddedTokenModules reads as no added modules.
std::string AddedModulesPath() {
    std::string root = StateRoot();
    return root.empty() ? std::string() : root + "/" + kAddedModulesFile;
}

void Log(const std::string& text) {
    std::fprintf(stderr, "kelvane: %s\n", text.c_str());
}

// --- loaded modules -----------------------------------------------------------------------

struct Module {
    std::string path;
    void* handle = nullptr;
    // Left null when the module gives no function list.
    CK_FUNCTION_LIST* f = nullptr;
    // Set only once C_Initialize succeeded or answered already initialised; every caller skips a
    // module without it.
    bool usable = false;
};

// Loaded once and kept: a module's threads and atexit handlers may outlive any unload.
Module& LoadedModule(const std::string& path) {
    // The map is never freed and a failed load keeps its entry, so each path is tried at most once
    // per process and later calls get the same result.
    static auto* modules = new std::map<std::string, std::unique_ptr<Module>>;
    auto& slot = (*modules)[path];
    if (slot)
        return *slot;
    slot = std::make_unique<Module>();
    Module& m = *slot;
    m.path = path;
    // RTLD_NOW resolves every symbol now, so a module with a missing one fails here rather than in
    // a later call; RTLD_LOCAL keeps its symbols from other modules.
    m.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr) {
        const char* why = ::dlerror();
        Log("PKCS#11 module " + path + " not loaded: " + (why ? why : "unknown error"));
        return m;
    }
    CK_C_GetFunctionList getList = nullptr;
    if (!BindSymbol(m.handle, "C_GetFunctionList", getList) || getList(&m.f) != CKR_OK ||
        m.f == nullptr) {
        Log("PKCS#11 module " + path + " not loaded: no function list");
        m.f = nullptr;
        return m;
    }
    CK_C_INITIALIZE_ARGS args{};
    // No mutex callbacks are given, so this flag lets the module use the system's own locking for
    // threads.
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = m.f->C_Initialize(&args);
    // A library already initialised in this process counts as usable.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        char code[32];
        std::snprintf(code, sizeof code, "0x%lx", static_cast<unsigned long>(rv));
        Log("PKCS#11 module " + path + " failed to initialise: " + code);
        return m;
    }
    m.usable = true;
    return m;
}

// Token info fields are fixed-width and padded with spaces; only trailing spaces go, and an
// all-blank field gives empty.
std::string Field(const unsigned char* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Opens a serial session without CKF_RW_SESSION, so a read-only one; rv() tells whether it opened,
// and the destructor logs out (after SetLoggedIn) and closes the session only if it did.
class Session {
public:
    Session(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) : f_(f) {
        rv_ = f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h_);
    }
    ~Session() {
        if (rv_ == CKR_OK) {
            if (loggedIn_)
                f_->C_Logout(h_);
            f_->C_CloseSession(h_);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    CK_RV rv() const { return rv_; }
    CK_SESSION_HANDLE h() const { return h_; }
    void SetLoggedIn() { loggedIn_ = true; }

private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE h_ = 0;
    CK_RV rv_;
    bool loggedIn_ = false;
};

// Reads handles in batches of 32 until the module answers none or an error; the size test runs
// before each batch, so up to 4127 handles can come back, and C_FindObjectsFinal always follows a
// successful init.
std::vector<CK_OBJECT_HANDLE> FindObjects(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                          std::vector<CK_ATTRIBUTE> templ) {
    std::vector<CK_OBJECT_HANDLE> out;
    if (f->C_FindObjectsInit(s, templ.data(), templ.size()) != CKR_OK)
        return out;
    CK_OBJECT_HANDLE batch[32];
    CK_ULONG n = 0;
    // Bounded: a module that never ends its list cannot hold the caller.
    while (out.size() < 4096 && f->C_FindObjects(s, batch, 32, &n) == CKR_OK && n > 0)
        out.insert(out.end(), batch, batch + n);
    f->C_FindObjectsFinal(s);
    return out;
}

// The objects of a class with this CKA_ID.
std::vector<CK_OBJECT_HANDLE> FindById(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s,
                                       CK_OBJECT_CLASS cls, std::vector<BYTE>& id) {
    return FindObjects(f, s, {{CKA_CLASS, &cls, sizeof cls}, {CKA_ID, id.data(), id.size()}});
}

// Two calls: the first with no buffer learns the length, the second fills value; false for an
// unavailable value or one over 1 MiB, while an empty attribute answers true with value empty.
bool Attribute(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
               std::vector<BYTE>& value) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (f->C_GetAttributeValue(s, o, &a, 1) != CKR_OK ||
        a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > 1 << 20)
        return false;
    value.resize(a.ulValueLen);
    a.pValue = value.data();
    return f->C_GetAttributeValue(s, o, &a, 1) == CKR_OK;
}

// Reads a fixed-size attribute straight into value, and fails unless the module reports exactly
// its size, e.g. a 4-byte answer for an 8-byte type.
template <class T>
bool Scalar(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type,
            T& value) {
    CK_ATTRIBUTE a{type, &value, sizeof value};
    return f->C_GetAttributeValue(s, o, &a, 1) == CKR_OK && a.ulValueLen == sizeof value;
}

// --- container names ----------------------------------------------------------------------

std::string PercentEncode(const std::string& s, bool all) {
    // With all false, letters, digits and - . _ ~ pass through and every other byte becomes %XX in
    // upper-case hex; with all true every byte is encoded, e.g. bytes 0x01 0xAB give "%01%AB".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!all && (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'))
            out += static_cast<char>(c);
        else
            out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A % must be followed by two hex digits of either case: "%2f" gives "/", while "%4" at the end or
// "%zz" sets ok false and returns empty.
std::string PercentDecode(const std::string& s, bool& ok) {
    std::string out;
    ok = true;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        const int high = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1;
        const int low = high >= 0 ? HexDigit(s[i + 2]) : -1;
        if (low < 0) {
            ok = false;
            return {};
        }
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return out;
}

// --- tokens -------------------------------------------------------------------------------

// A list asked for the PKCS#11 way: its length first, then the items; empty on any failure
// or past a sane length.
template <class T, class Ask>
std::vector<T> AskList(CK_ULONG limit, Ask ask) {
    // The first call with no list gets the count; the second may report fewer items, e.g. a slot
    // gone in between, so the vector is cut to the returned count but never grown.
    CK_ULONG n = 0;
    if (ask(nullptr, &n) != CKR_OK || n == 0 || n > limit)
        return {};
    std::vector<T> items(n);
    if (ask(items.data(), &n) != CKR_OK)
        return {};
    items.resize(std::min<CK_ULONG>(n, items.size()));
    return items;
}

struct PresentToken {
    CK_SLOT_ID slot;
    CK_TOKEN_INFO info;
    std::string label, serial;
};

// The tokens in the module's slots now, in slot order.
std::vector<PresentToken> PresentTokens(CK_FUNCTION_LIST* f) {
    std::vector<PresentToken> out;
    // CK_TRUE asks only for slots holding a token; more than 1024 gives none.
    auto slots = AskList<CK_SLOT_ID>(
        1024, [&](CK_SLOT_ID* list, CK_ULONG* n) { return f->C_GetSlotList(CK_TRUE, list, n); });
    for (CK_SLOT_ID slot : slots) {
        PresentToken t{slot, {}, {}, {}};
        // A slot whose token info cannot be read, e.g. a token pulled after the slot list, is
        // skipped.
        if (f->C_GetTokenInfo(slot, &t.info) != CKR_OK)
            continue;
        t.label = Field(t.info.label, sizeof t.info.label);
        t.serial = Field(t.info.serialNumber, sizeof t.info.serialNumber);
        out.push_back(std::move(t));
    }
    return out;
}

// What was found on a token last time; listed again without opening it while its slot shows
// the same token.
struct CachedToken {
    std::string label, serial;
    CK_FLAGS flags = 0;
    // The certificates ReadToken found, served again on each listing while the slot keeps the same
    // label and serial.
    std::vector<TokenCertificate> certificates;
};

std::map<std::pair<std::string, CK_SLOT_ID>, CachedToken>& TokenCache() {
    // Keyed by module path and slot id; allocated once and never freed.
    static auto* cache = new std::map<std::pair<std::string, CK_SLOT_ID>, CachedToken>;
    return *cache;
}

// Opens a session without logging in and keeps each X.509 certificate with a non-empty CKA_ID and
// value that pairs with a private key; a session that fails to open gives no certificates.
std::vector<TokenCertificate> ReadToken(Module& m, const PresentToken& token) {
    std::vector<TokenCertificate> out;
    Session session(m.f, token.slot);
    if (session.rv() != CKR_OK)
        return out;
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE, keyClass = CKO_PRIVATE_KEY;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    std::vector<CK_OBJECT_HANDLE> certs = FindObjects(
        m.f, session.h(),
        {{CKA_CLASS, &certClass, sizeof certClass}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509}});
    const bool keysNeedLogin = (token.info.flags & CKF_LOGIN_REQUIRED) != 0;
    for (CK_OBJECT_HANDLE c : certs) {
        TokenUri ref{m.path, token.label, token.serial, {}};
        std::vector<BYTE> der;
        if (!Attribute(m.f, session.h(), c, CKA_ID, ref.id) || ref.id.empty() ||
            !Attribute(m.f, session.h(), c, CKA_VALUE, der) || der.empty())
            continue;
        std::vector<CK_OBJECT_HANDLE> keys = FindById(m.f, session.h(), keyClass, ref.id);
        if (keys.empty()) {
            // A token may hide its private keys until the PIN is given: take the certificate
            // as paired unless the token shows some private key now.
            std::vector<CK_OBJECT_HANDLE> any =
                FindObjects(m.f, session.h(), {{CKA_CLASS, &keyClass, sizeof keyClass}});
            // E.g. a login-required token showing no private keys at all keeps every certificate,
            // while one showing some keys but none with this id drops it.
            if (!keysNeedLogin || !any.empty())
                continue;
        }
        // The container name is the URI text of module, label, serial and id, which ParseTokenUri
        // reads back when the key is used.
        out.push_back({std::move(der), TokenUriText(ref), ref.token, m.path});
    }
    return out;
}

// The present slot holding the referenced token; false when it is not in any.
bool FindSlot(Module& m, const TokenUri& ref, PresentToken& found) {
    // Both label and serial must match; the first match in slot order wins.
    for (PresentToken& t : PresentTokens(m.f)) {
        if (t.label == ref.token && t.serial == ref.serial) {
            found = std::move(t);
            return true;
        }
    }
    return false;
}

// Return codes read as the token or its session having gone; callers answer kTokenRemoved for
// them.
bool Gone(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_TOKEN_NOT_RECOGNIZED || rv == CKR_SLOT_ID_INVALID || rv == CKR_DEVICE_ERROR;
}

// Locked is checked before gone, and PIN-type codes re-read the token info, so a PIN locked by
// this very try answers kTokenPinLocked rather than wrong PIN; the final-try flag outranks
// count-low, and tries stays untouched if the info cannot be read.
DWORD PinError(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_RV rv, PinTries* tries) {
    if (rv == CKR_PIN_LOCKED)
        return kTokenPinLocked;
    if (Gone(rv))
        return kTokenRemoved;
    if (rv == CKR_PIN_INCORRECT || rv == CKR_PIN_LEN_RANGE || rv == CKR_PIN_INVALID ||
        rv == CKR_ARGUMENTS_BAD) {
        CK_TOKEN_INFO info{};
        if (f->C_GetTokenInfo(slot, &info) == CKR_OK) {
            if (info.flags & CKF_USER_PIN_LOCKED)
                return kTokenPinLocked;
            if (tries != nullptr)
                *tries = (info.flags & CKF_USER_PIN_FINAL_TRY)   ? PinTries::FinalTry
                         : (info.flags & CKF_USER_PIN_COUNT_LOW) ? PinTries::Low
                                                                 : PinTries::Unknown;
        }
        return kTokenWrongPin;
    }
    return kTokenFailure;
}

// On a PIN pad the login waits for the user at the token, told so in a window meanwhile.
CK_RV Login(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE s, CK_USER_TYPE user, const PresentToken& token,
            const std::string& pin) {
    // With a protected authentication path no PIN is passed, and the notice stays in scope until
    // C_Login returns.
    if (token.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
        PinPadNotice notice(token.label);
        return f->C_Login(s, user, nullptr, 0);
    }
    // C_Login takes a non-const pointer; the PIN goes with its byte length and no terminator.
    auto* text = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
    return f->C_Login(s, user, text, pin.size());
}

}  // namespace

// E.g. token "My Card", id byte 0x01 and module "/m.so" give
// "pkcs11:token=My%20Card;serial=…;id=%01?module-path=/m.so": the id is encoded byte by byte in
// full, and the module path keeps its slashes.
std::string TokenUriText(const TokenUri& r) {
    std::string path;
    for (char c : r.module)
        path += c == '/' ? std::string("/") : PercentEncode(std::string(1, c), false);
    return "pkcs11:token=" + PercentEncode(r.token, false) +
           ";serial=" + PercentEncode(r.serial, false) +
           ";id=" + PercentEncode(std::string(r.id.begin(), r.id.end()), true) +
           "?module-path=" + path;
}

// Splits at the first '?', the path part on ';' and the query on '&', each pair at its first '=';
// unknown keys and parts without '=' are ignored, and a repeated key replaces the earlier value.
bool ParseTokenUri(const std::string& name, TokenUri& r) {
    r = TokenUri{};
    if (name.rfind("pkcs11:", 0) != 0)
        return false;
    std::string rest = name.substr(7);
    size_t q = rest.find('?');
    std::string path = q == std::string::npos ? rest : rest.substr(0, q);
    std::string query = q == std::string::npos ? std::string() : rest.substr(q + 1);
    auto each = [](const std::string& text, char sep, auto fn) {
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find(sep, pos);
            if (end == std::string::npos)
                end = text.size();
            std::string part = text.substr(pos, end - pos);
            size_t eq = part.find('=');
            if (eq != std::string::npos)
                fn(part.substr(0, eq), part.substr(eq + 1));
            pos = end + 1;
        }
    };
    bool ok = true;
    bool hasId = false;
    each(path, ';', [&](const std::string& k, const std::string& v) {
        bool good = true;
        std::string value = PercentDecode(v, good);
        ok = ok && good;
        if (k == "token") {
            r.token = value;
        } else if (k == "serial") {
            r.serial = value;
        } else if (k == "id") {
            r.id.assign(value.begin(), value.end());
            hasId = true;
        }
    });
    each(query, '&', [&](const std::string& k, const std::string& v) {
        bool good = true;
        std::string value = PercentDecode(v, good);
        ok = ok && good;
        if (k == "module-path")
            r.module = value;
    });
    // Accepted only if every value decoded, an id key was present (even empty), and the module
    // path is absolute; on false r may still hold fields already read.
    return ok && hasId && !r.module.empty() && r.module[0] == '/';
}

std::vector<std::string> TokenModulePaths() {
    // p11-kit: the same file name in a later folder (the user's) replaces an earlier one.
    std::map<std::string, std::string> byName;
    // Since byName is keyed by file name, a disabled or empty module file in a later folder masks
    // an earlier file of the same name: its empty path is skipped by add.
    for (const std::string& dir : ConfigDirs()) {
        DIR* d = ::opendir(dir.c_str());
        if (d == nullptr)
            continue;
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            // ".module" is 7 characters; a file named just ".module" is skipped.
            if (name.size() > 7 && name.compare(name.size() - 7, 7, ".module") == 0)
                byName[name] = ModuleOfConfig(dir + "/" + name);
        }
        ::closedir(d);
    }
    std::vector<std::string> out;
    std::set<std::string> seen;
    auto add = [&](const std::string& path) {
        if (!path.empty() && !IsTrustModule(path) && seen.insert(path).second)
            out.push_back(path);
    };
    // Configured modules come in file-name order, then added ones; repeats and trust modules are
    // dropped.
    for (const auto& [name, path] : byName)
        add(path);
    for (const std::string& path : AddedTokenModules())
        add(path);
    return out;
}

// A missing state root or unreadable file gives none; lines are trimmed, relative paths and
// repeats dropped, file order kept.
std::vector<std::string> AddedTokenModules() {
    std::vector<std::string> out;
    std::string file = AddedModulesPath();
    std::vector<BYTE> bytes;
    if (file.empty() || ReadFileBytes(file, bytes) != 0)
        return out;
    for (const std::string& line : TextLines(bytes)) {
        std::string path = Trim(line);
        if (!path.empty() && path[0] == '/' && std::find(out.begin(), out.end(), path) == out.end())
            out.push_back(path);
    }
    return out;
}

namespace {

// Makes sure the tokens folder exists, then rewrites the whole list, one path per line, through
// WriteFileAtomic.
DWORD WriteAddedModules(const std::vector<std::string>& paths) {
    if (EnsureStateDir("tokens").empty())
        return ErrnoToWin32(errno);
    std::string text;
    for (const std::string& p : paths)
        text += p + "\n";
    return ErrnoToWin32(WriteFileAtomic(AddedModulesPath(), text.data(), text.size()));
}

}  // namespace

DWORD AddTokenModule(const std::string& path) {
    // A newline would split the path into two lines of the file.
    if (path.empty() || path[0] != '/' || path.find('\n') != std::string::npos)
        return ERROR_INVALID_PARAMETER;
    struct stat st {};
    // stat follows links, so a link to a regular file is accepted; the module is not loaded here.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return ERROR_FILE_NOT_FOUND;
    std::lock_guard lock(g_mutex);
    std::vector<std::string> paths = AddedTokenModules();
    if (std::find(paths.begin(), paths.end(), path) != paths.end())
        return ERROR_ALREADY_EXISTS;
    paths.push_back(path);
    return WriteAddedModules(paths);
}

// Removes the path from the added list only; a module already loaded stays loaded, since
// LoadedModule never unloads.
DWORD RemoveTokenModule(const std::string& path) {
    std::lock_guard lock(g_mutex);
    std::vector<std::string> paths = AddedTokenModules();
    auto it = std::find(paths.begin(), paths.end(), path);
    if (it == paths.end())
        return ERROR_FILE_NOT_FOUND;
    paths.erase(it);
    return WriteAddedModules(paths);
}

std::vector<TokenCertificate> ListTokenCertificates(std::vector<TokenCertificate>* absent) {
    std::lock_guard lock(g_mutex);
    std::vector<TokenCertificate> out;
    auto& cache = TokenCache();
    for (const std::string& path : TokenModulePaths()) {
        Module& m = LoadedModule(path);
        if (!m.usable)
            continue;
        std::set<CK_SLOT_ID> present;
        for (const PresentToken& token : PresentTokens(m.f)) {
            present.insert(token.slot);
            auto key = std::make_pair(path, token.slot);
            auto it = cache.find(key);
            // A token is read again only when its slot is new or shows another label or serial.
            if (it == cache.end() || it->second.label != token.label ||
                it->second.serial != token.serial) {
                CachedToken fresh{token.label, token.serial, token.info.flags, ReadToken(m, token)};
                it = cache.insert_or_assign(key, std::move(fresh)).first;
            }
            out.insert(out.end(), it->second.certificates.begin(), it->second.certificates.end());
        }
        // Drops only this module's entries for slots that no longer hold a token.
        for (auto it = cache.begin(); it != cache.end();)
            it = it->first.first == path && present.count(it->first.second) == 0 ? cache.erase(it)
                                                                                 : std::next(it);
    }
    // Kept (a bounded number) so that a request for a token taken out finds its certificate
    // and answers that the token is not there.
    static auto* seen = new std::vector<TokenCertificate>;
    // Certificates count as the same when both container and DER match.
    auto same = [](const TokenCertificate& a, const TokenCertificate& b) {
        return a.container == b.container && a.der == b.der;
    };
    for (const TokenCertificate& t : out) {
        // At most 256 are remembered and none are ever dropped; absent gets those remembered but
        // missing from this listing.
        if (seen->size() < 256 &&
            std::none_of(seen->begin(), seen->end(), [&](const auto& s) { return same(s, t); }))
            seen->push_back(t);
    }
    if (absent != nullptr) {
        absent->clear();
        for (const TokenCertificate& s : *seen)
            if (std::none_of(out.begin(), out.end(), [&](const auto& t) { return same(s, t); }))
                absent->push_back(s);
    }
    return out;
}

bool IsTokenContainer(const std::string& name) {
    // Checks the prefix only; ParseTokenUri does the full check.
    return name.rfind("pkcs11:", 0) == 0;
}

// Takes the first certificate with identical DER in a fresh listing, which may open tokens not yet
// cached.
DWORD FindTokenContainer(const BYTE* der, size_t size, std::string& container) {
    container.clear();
    if (der == nullptr || size == 0)
        return ERROR_INVALID_PARAMETER;
    for (const TokenCertificate& t : ListTokenCertificates()) {
        if (t.der.size() == size && std::memcmp(t.der.data(), der, size) == 0) {
            container = t.container;
            return 0;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

namespace {

// A container's token, found in its slot.
struct OpenToken {
    TokenUri ref;
    CK_FUNCTION_LIST* f = nullptr;
    PresentToken token{};
};

// The module and the present slot of a container's token. Only a module that discovery lists
// is ever loaded: a container name read from a store's files cannot name other code.
DWORD OpenContainer(const std::string& container, OpenToken& open) {
    // A malformed name answers kTokenNoKey; an unlisted module or a token in no present slot
    // answers kTokenRemoved.
    if (!ParseTokenUri(container, open.ref))
        return kTokenNoKey;
    std::vector<std::string> known = TokenModulePaths();
    if (std::find(known.begin(), known.end(), open.ref.module) == known.end())
        return kTokenRemoved;
    Module& m = LoadedModule(open.ref.module);
    if (!m.usable || !FindSlot(m, open.ref, open.token))
        return kTokenRemoved;
    open.f = m.f;
    return 0;
}

}  // namespace

DWORD GetTokenKeyFacts(const std::string& container, TokenKeyFacts& facts) {
    // Reset first; a failure later in this function leaves the facts gathered so far.
    facts = TokenKeyFacts{};
    std::lock_guard lock(g_mutex);
    OpenToken open;
    if (DWORD rc = OpenContainer(container, open))
        return rc;
    CK_FUNCTION_LIST* f = open.f;
    facts.token = open.ref.token;
    facts.pinPad = (open.token.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    facts.mechanisms = AskList<CK_MECHANISM_TYPE>(4095, [&](CK_MECHANISM_TYPE* list, CK_ULONG* n) {
        return f->C_GetMechanismList(open.token.slot, list, n);
    });
    // The key type from the public key, the certificate's twin or (when visible) the key.
    Session session(f, open.token.slot);
    if (session.rv() != CKR_OK)
        return Gone(session.rv()) ? kTokenRemoved : kTokenFailure;
    // The private key is tried before the public key; if neither gives a key type, keyType keeps
    // its reset value and 0 is still answered.
    for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        std::vector<CK_OBJECT_HANDLE> found = FindById(f, session.h(), cls, open.ref.id);
        if (!found.empty() && Scalar(f, session.h(), found[0], CKA_KEY_TYPE, facts.keyType))
            break;
    }
    return 0;
}

DWORD TokenSign(const std::string& container, unsigned long mechanism, const BYTE* input,
                size_t size, const std::string& pin, std::vector<BYTE>& signature,
                PinTries* tries) {
    signature.clear();
    if (tries != nullptr)
        *tries = PinTries::Unknown;
    std::lock_guard lock(g_mutex);
    OpenToken open;
    if (DWORD rc = OpenContainer(container, open))
        return rc;
    CK_FUNCTION_LIST* f = open.f;
    const CK_FLAGS flags = open.token.info.flags;
    // A locked PIN is never tried again: each try could count against the unblocking code.
    if (flags & CKF_USER_PIN_LOCKED)
        return kTokenPinLocked;
    const bool pinPad = (flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
    Session session(f, open.token.slot);
    if (session.rv() != CKR_OK)
        return Gone(session.rv()) ? kTokenRemoved : kTokenFailure;
    // Refused without calling C_Login, so no try is counted on the token.
    if (!pinPad && pin.empty() && (flags & CKF_LOGIN_REQUIRED))
        return kTokenWrongPin;
    if (pinPad || !pin.empty()) {
        CK_RV rv = Login(f, session.h(), CKU_USER, open.token, pin);
        if (rv == CKR_OK)
            session.SetLoggedIn();
        else if (rv != CKR_USER_ALREADY_LOGGED_IN)
            return PinError(f, open.token.slot, rv, tries);
    }
    std::vector<CK_OBJECT_HANDLE> keys = FindById(f, session.h(), CKO_PRIVATE_KEY, open.ref.id);
    if (keys.empty()) {
        CK_SESSION_INFO si{};
        // Session info tells a removed token from a key that is really missing.
        CK_RV rv = f->C_GetSessionInfo(session.h(), &si);
        return rv != CKR_OK && Gone(rv) ? kTokenRemoved : kTokenNoKey;
    }
    CK_BBOOL always = CK_FALSE;
    // A failed read leaves always CK_FALSE, so no context-specific login follows.
    Scalar(f, session.h(), keys[0], CKA_ALWAYS_AUTHENTICATE, always);
    CK_MECHANISM mech{mechanism, nullptr, 0};
    CK_RV rv = f->C_SignInit(session.h(), &mech, keys[0]);
    if (rv == CKR_MECHANISM_INVALID || rv == CKR_KEY_TYPE_INCONSISTENT)
        return kTokenBadAlgorithm;
    if (rv != CKR_OK)
        return Gone(rv)                       ? kTokenRemoved
               : rv == CKR_USER_NOT_LOGGED_IN ? kTokenWrongPin
                                              : kTokenFailure;
    // A key with CKA_ALWAYS_AUTHENTICATE needs a context-specific login after C_SignInit and
    // before C_Sign.
    if (always) {
        rv = Login(f, session.h(), CKU_CONTEXT_SPECIFIC, open.token, pin);
        if (rv != CKR_OK)
            return PinError(f, open.token.slot, rv, tries);
    }
    std::vector<BYTE> out(1024);
    CK_ULONG length = out.size();
    auto* data = const_cast<CK_BYTE*>(input);
    rv = f->C_Sign(session.h(), data, size, out.data(), &length);
    // One retry, only when the module asks for more than 1024 bytes but under 65536.
    if (rv == CKR_BUFFER_TOO_SMALL && length > out.size() && length < (1u << 16)) {
        out.resize(length);
        rv = f->C_Sign(session.h(), data, size, out.data(), &length);
    }
    if (rv != CKR_OK) {
        if (Gone(rv))
            return kTokenRemoved;
        if (rv == CKR_USER_NOT_LOGGED_IN || rv == CKR_PIN_INCORRECT)
            return kTokenWrongPin;
        return rv == CKR_DATA_LEN_RANGE || rv == CKR_DATA_INVALID ? kTokenBadAlgorithm
                                                                  : kTokenFailure;
    }
    // Cut to the length the module reported, never grown beyond the buffer.
    out.resize(std::min<CK_ULONG>(length, out.size()));
    signature = std::move(out);
    return 0;
}

}  // namespace kv::platform

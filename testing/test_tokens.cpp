// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/test_tokens.h"

#include <cstdlib>
#include <filesystem>

#include "testing/files.h"
#include "testing/test_pki.h"

namespace kvtest {

namespace {

struct TokenSpec {
    const char* label;
    const char* serial;
    const char* options;
    const char* keys;  // "ID NAME [flags]" entries separated by ','
};

constexpr TokenSpec kTokens[] = {
    {"Kelvane_Main", "KT-MAIN", "", "01 ee2001,02 ee256,03 ee512 always-authenticate,04 rsa"},
    {"Kelvane_Lock", "KT-LOCK", "tries 3\n", "05 ee256"},
    {"Kelvane_Pad", "KT-PAD", "pinpad\n", "06 ee256"},
    {"Kelvane_Combined", "KT-COMB", "mechanisms combined\n", "07 ee256"},
    {"Kelvane_Hidden", "KT-HIDE", "private-keys-hidden\n", "08 ee512"},
};

}  // namespace

std::string TestTokens::PresentFile(const std::string& serial) const {
    return dir + "/" + serial + ".present";
}

void TestTokens::Remove(const std::string& serial) const {
    std::filesystem::remove(PresentFile(serial));
}

void TestTokens::Insert(const std::string& serial) const {
    WriteFile(PresentFile(serial), "");
}

void TestTokens::ResetPin(const std::string& serial) const {
    std::filesystem::remove(dir + "/" + serial + ".counter");
}

TestTokens::Use::Use(const TestTokens& tokens)
    : guard_({"KELVANE_PKCS11_CONFIG_DIRS", "KV_P11TOKEN_CONFIG"}) {
    setenv("KELVANE_PKCS11_CONFIG_DIRS", tokens.configDirs.c_str(), 1);
    setenv("KV_P11TOKEN_CONFIG", (tokens.dir + "/tokens.conf").c_str(), 1);
}

const TestTokens& SharedTestTokens() {
    static const TestTokens* tokens = [] {
        const PkiFiles& pki = SharedPki();
        auto* t = new TestTokens;
        t->dir = pki.dir + "/../tokens";
        std::filesystem::create_directories(t->dir + "/modules");
        t->dir = std::filesystem::canonical(t->dir).string();
        t->module = KV_P11TOKEN_MODULE;
        t->configDirs = t->dir + "/modules";
        WriteFile(t->configDirs + "/kelvane-test.module", "module: " + t->module + "\n");
        std::string conf;
        for (const TokenSpec& spec : kTokens) {
            conf += std::string("token ") + spec.label + " " + spec.serial + "\n";
            conf += "present " + t->PresentFile(spec.serial) + "\n";
            conf += "counter " + t->dir + "/" + spec.serial + ".counter\n";
            conf += std::string("pin ") + kTokenPin + "\n" + spec.options;
            std::string keys = spec.keys;
            size_t pos = 0;
            while (pos < keys.size()) {
                size_t end = keys.find(',', pos);
                if (end == std::string::npos)
                    end = keys.size();
                std::string entry = keys.substr(pos, end - pos);
                pos = end + 1;
                size_t sp = entry.find(' ');
                std::string id = entry.substr(0, sp);
                std::string rest = entry.substr(sp + 1);
                size_t sp2 = rest.find(' ');
                std::string name = rest.substr(0, sp2);
                std::string flags = sp2 == std::string::npos ? "" : rest.substr(sp2);
                conf += "key " + id + " " + name + " " + pki.File(name + ".pem") + " " +
                        pki.File(name + ".key") + flags + "\n";
            }
            t->Insert(spec.serial);
        }
        WriteFile(t->dir + "/tokens.conf", conf);
        return t;
    }();
    return *tokens;
}

}  // namespace kvtest

// SPDX-License-Identifier: GPL-3.0-or-later
// The test PKCS#11 module (testing/p11token) holding the shared test PKI's keys, for the tests
// of keys on tokens:
//
//   const kvtest::TestTokens& tokens = kvtest::SharedTestTokens();
//   kvtest::TestTokens::Use use(tokens);   // discovery and the module see them, until it goes
//   tokens.Remove("KT-MAIN"); tokens.Insert("KT-MAIN");
//
// Tokens (label serial: keys by CKA_ID):
//   Kelvane_Main KT-MAIN          01 ee2001, 02 ee256, 03 ee512 (always authenticate), 04 rsa
//   Kelvane_Lock KT-LOCK          05 ee256, 3 tries
//   Kelvane_Pad KT-PAD            06 ee256 on a PIN pad
//   Kelvane_Combined KT-COMB      07 ee256, only the combined mechanisms
//   Kelvane_Hidden KT-HIDE        08 ee512, private keys shown only after the PIN
// The PIN of every token is kTokenPin. The module reads its configuration once per process.
#pragma once

#include <memory>
#include <string>

#include "testing/env_guard.h"

namespace kvtest {

constexpr const char* kTokenPin = "1234";

struct TestTokens {
    std::string dir;         // configuration, presence and counter files
    std::string module;      // the module's path
    std::string configDirs;  // a p11-kit module folder naming the module

    std::string PresentFile(const std::string& serial) const;
    void Remove(const std::string& serial) const;
    void Insert(const std::string& serial) const;
    // Puts a token's PIN counter back to its full tries.
    void ResetPin(const std::string& serial) const;

    // Points discovery (KELVANE_PKCS11_CONFIG_DIRS) and the module at these tokens.
    class Use {
    public:
        explicit Use(const TestTokens& tokens);

    private:
        EnvGuard guard_;
    };
};

// Made on the first call (beside the shared PKI); every token inserted.
const TestTokens& SharedTestTokens();

}  // namespace kvtest

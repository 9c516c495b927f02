// SPDX-License-Identifier: GPL-3.0-or-later
// A publisher PKI for the trust check's tests, made with the openssl command: a CA with a
// code-signing certificate and an e-mail certificate under it, and an unrelated self-signed
// signer.
#pragma once

#include <string>
#include <vector>

namespace kvtest {

struct PublisherPki {
    std::string dir;
    bool ok = false;

    explicit PublisherPki(const std::string& folder);

    std::string File(const std::string& name) const { return dir + "/" + name; }

    // Makes the CA a trusted publisher of the current user ($KELVANE_HOME).
    bool TrustCa() const;

    // A detached DER signature of file by signer ("publisher", "rogue", "mailer") in out.
    bool Sign(const std::string& file, const std::string& out,
              const std::string& signer = "publisher") const;

private:
    bool Openssl(std::vector<std::string> args) const;
    bool Key(const std::string& name) const;
    bool Issue(const std::string& name, const std::string& extensions) const;
};

}  // namespace kvtest

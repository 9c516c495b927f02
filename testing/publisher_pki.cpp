// SPDX-License-Identifier: GPL-3.0-or-later
#include "testing/publisher_pki.h"

#include <filesystem>

#include "platform/wincrypt.h"
#include "testing/files.h"
#include "testing/process.h"

namespace kvtest {

PublisherPki::PublisherPki(const std::string& folder) : dir(folder) {
    std::filesystem::create_directories(dir);
    // The [ca], [code] and [mail] sections are what -extensions picks; [req] and [dn] give req the
    // distinguished_name it requires even with -subj.
    WriteFile(dir + "/ext.cnf",
              "[req]\ndistinguished_name=dn\n[dn]\n"
              "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign\n"
              "[code]\nbasicConstraints=CA:FALSE\nextendedKeyUsage=codeSigning\n"
              "[mail]\nbasicConstraints=CA:FALSE\nextendedKeyUsage=emailProtection\n");
    // The chain stops at the first failing command, leaving ok false and later files unmade; keys
    // come first, and ca.crt comes before Issue, which signs with it. The rogue certificate is
    // self-signed with code-signing extensions, so it has the right usage but no path to the CA.
    ok = Key("ca") && Key("publisher") && Key("rogue") && Key("mailer") &&
         Openssl({"req", "-x509", "-new", "-key", File("ca.key"), "-subj",
                  "/CN=Kelvane Test Publisher CA", "-days", "30", "-out", File("ca.crt"),
                  "-extensions", "ca", "-config", File("ext.cnf")}) &&
         Issue("publisher", "code") && Issue("mailer", "mail") &&
         Openssl({"req", "-x509", "-new", "-key", File("rogue.key"), "-subj", "/CN=Rogue", "-days",
                  "30", "-out", File("rogue.crt"), "-extensions", "code", "-config",
                  File("ext.cnf")});
}

bool PublisherPki::TrustCa() const {
    // The store takes X509_ASN_ENCODING bytes, so the PEM certificate is converted to DER first.
    std::string der = File("ca.der");
    if (!Openssl({"x509", "-in", File("ca.crt"), "-outform", "DER", "-out", der}))
        return false;
    std::string bytes = ReadFile(der);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                                     L"TrustedPublisher");
    if (store == nullptr)
        return false;
    // REPLACE_EXISTING lets TrustCa run again on a store that already holds the CA.
    BOOL added = CertAddEncodedCertificateToStore(
        store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(bytes.data()),
        static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(store, 0);
    return added != FALSE;
}

bool PublisherPki::Sign(const std::string& file, const std::string& out,
                        const std::string& signer) const {
    // Without -nodetach the content stays out of the signature; -binary stops line-ending
    // translation, and -certfile adds ca.crt so a verifier can build the chain.
    return Openssl({"cms", "-sign", "-binary", "-nosmimecap", "-md", "sha256", "-in", file,
                    "-signer", File(signer + ".crt"), "-inkey", File(signer + ".key"), "-certfile",
                    File("ca.crt"), "-outform", "DER", "-out", out});
}

// Taken by value so "openssl" can be prepended; dir as scratch gives openssl the test's
// configuration, and only the exit status is kept.
bool PublisherPki::Openssl(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    return RunProgram(args, dir).status == 0;
}

bool PublisherPki::Key(const std::string& name) const {
    return Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
                    File(name + ".key")});
}

bool PublisherPki::Issue(const std::string& name, const std::string& extensions) const {
    // A name of publisher gives the subject /CN=Kelvane Test publisher, and -CAcreateserial makes
    // ca.srl in dir on the first issue.
    return Openssl({"req", "-new", "-key", File(name + ".key"), "-subj", "/CN=Kelvane Test " + name,
                    "-out", File(name + ".csr")}) &&
           Openssl({"x509", "-req", "-in", File(name + ".csr"), "-CA", File("ca.crt"), "-CAkey",
                    File("ca.key"), "-CAcreateserial", "-days", "30", "-out", File(name + ".crt"),
                    "-extfile", File("ext.cnf"), "-extensions", extensions});
}

}  // namespace kvtest

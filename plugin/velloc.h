// The signing plug-in's component and its scriptable object: one per plug-in instance. The
// object owns the instance's log and signing service and carries the 39 script methods.
#pragma once

#include <memory>

#include "plugin/bridge/browser_plugin_component.h"

class CLog;
class CResultObject;
class CVellocImpl;

class Velloc : public juce::BrowserPluginComponent {
public:
    class VellocBrowserObject;

    Velloc();
    ~Velloc() override;

    juce::var GetScriptObject() override;

private:
    juce::var m_object;
};

class Velloc::VellocBrowserObject : public juce::DynamicObject {
public:
    VellocBrowserObject();
    ~VellocBrowserObject() override;

    CVellocImpl* GetService() const { return m_pImpl; }

private:
    using Args = juce::var::NativeFunctionArgs;

    juce::var getVersion(const Args& args);
    juce::var getCertificateInfo(const Args& args);
    juce::var getCertificatesCount(const Args& args);
    juce::var updateCertificateList(const Args& args);
    juce::var haveGostCrypto(const Args& args);
    juce::var getParameter(const Args& args);
    juce::var setParameter(const Args& args);
    juce::var setPINCode(const Args& args);
    juce::var signDataCryptoAPI(const Args& args);
    juce::var verifySign(const Args& args);
    juce::var verifyByHash(const Args& args);
    juce::var selectCertificate(const Args& args);
    juce::var CertificateRequest(const Args& args);
    juce::var importCertificate(const Args& args);
    juce::var hashData(const Args& args);
    juce::var signDataCryptoAPIwP(const Args& args);
    juce::var getCapicomDocumentName(const Args& args);
    juce::var getCapicomDocumentDescription(const Args& args);
    juce::var signHash(const Args& args);
    juce::var signConvertCreateContext(const Args& args);
    juce::var signDataCAdESBES(const Args& args);
    juce::var signDataCAdESBESwithParams(const Args& args);
    juce::var signDataCAdESXLT1(const Args& args);
    juce::var signDataCAdESXLT1withParams(const Args& args);
    juce::var enchanceCAdESBES(const Args& args);
    juce::var getCAdESType(const Args& args);
    juce::var displayCAdESignature(const Args& args);
    juce::var signXmlDsig(const Args& args);
    juce::var signXML(const Args& args);
    juce::var sign(const Args& args);
    juce::var canonicalXML(const Args& args);
    juce::var signPDF(const Args& args);
    juce::var GetSignedAttributes(const Args& args);
    juce::var SelectFile(const Args& args);
    juce::var LoadFile(const Args& args);
    juce::var pkcs7DetachData(const Args& args);
    juce::var checkEnvironment(const Args& args);
    juce::var getProviders(const Args& args);

    juce::var Verify(const Args& args, bool byHash, const char* usage);
    void Log(int level, const char* source, const std::string& ansiText);

    CVellocImpl* m_pImpl = nullptr;  // owned
    CLog* m_pLog = nullptr;          // owned
};

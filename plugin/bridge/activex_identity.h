// What the ActiveX side of the bridge needs of the deliverable beyond its NPAPI identity: the
// class identifier it serves, the ProgID and the version it registers. The bridge holds the rows
// of both deliverables (activex_identity.cpp); a test module may define its own.
#pragma once

struct ActiveXIdentity {
    const char* clsid;    // without braces, capitals: "6A1C2E90-3B47-4D85-9E12-C07F5B38D2A4"
    const char* progId;   // "Kelvane.Velloc"
    const char* version;  // the registered version, "2.2.0"
};

const ActiveXIdentity& GetActiveXIdentity();

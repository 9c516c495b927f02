#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""An XMLDSig verifier made of peers, for the tests: lxml (libxml2) canonicalises, openssl with
the GOST engine digests and checks the SignatureValue. It knows what the tests need: references
to the whole document (""), to an Id, or to data outside it (--data); the enveloped-signature
transform, the XPath filter that leaves out every Signature, and C14N 1.0 / exclusive, with or
without comments (C14N 1.1 is canonicalised as 1.0: the tests' documents have no xml:
attributes, where the two differ).

usage: xmldsig_peer.py SIGNED.xml [--data FILE] [--cert FILE]
Prints "OK" and exits 0 when every Reference and the value verify; else prints what failed and
exits 1 (2 for what it cannot check).
"""
import base64
import copy
import os
import subprocess
import sys
import tempfile

from lxml import etree

DS = "http://www.w3.org/2000/09/xmldsig#"
NS = {"ds": DS}
ENVELOPED = DS + "enveloped-signature"
XPATH = "http://www.w3.org/TR/1999/REC-xpath-19991116"
METHODS = {
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315": (False, False),
    "http://www.w3.org/TR/2001/REC-xml-c14n-20010315#WithComments": (False, True),
    "http://www.w3.org/2006/12/xml-c14n11": (False, False),
    "http://www.w3.org/2006/12/xml-c14n11#WithComments": (False, True),
    "http://www.w3.org/2001/10/xml-exc-c14n#": (True, False),
    "http://www.w3.org/2001/10/xml-exc-c14n#WithComments": (True, True),
}
DIGESTS = {
    "http://www.w3.org/2001/04/xmldsig-more#gostr3411": "-md_gost94",
    "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-256": "-md_gost12_256",
    "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34112012-512": "-md_gost12_512",
    "http://www.w3.org/2001/04/xmlenc#sha256": "-sha256",
}
SIGNATURES = {
    "http://www.w3.org/2001/04/xmldsig-more#gostr34102001-gostr3411": "-md_gost94",
    "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-256": "-md_gost12_256",
    "urn:ietf:params:xml:ns:cpxmlsec:algorithms:gostr34102012-gostr34112012-512": "-md_gost12_512",
    "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256": "-sha256",
}
WORK = tempfile.mkdtemp(prefix="xmldsig-peer-")


def cannot(text):
    print("cannot check: " + text)
    sys.exit(2)


def openssl(*args, data=None):
    return subprocess.run(["openssl"] + list(args), input=data, capture_output=True)


def digest(md, data):
    path = os.path.join(WORK, "digest.in")
    with open(path, "wb") as f:
        f.write(data)
    out = openssl("dgst", "-engine", "gost", md, "-binary", path)
    if out.returncode != 0:
        cannot(out.stderr.decode(errors="replace"))
    return out.stdout


def canonical(node, method, comments):
    exclusive, with_comments = METHODS[method]
    if isinstance(node, etree._Element) and node.getparent() is not None:
        # lxml 4.9 writes xmlns="" into the canonical form of an element below a default
        # namespace; the element written on its own (with every namespace in scope declared)
        # and read again canonicalises as the document subset does.
        parser = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)
        node = etree.fromstring(etree.tostring(node, with_tail=False), parser)
    return etree.tostring(node, method="c14n", exclusive=exclusive,
                          with_comments=with_comments and comments)


def remove(element):
    # The element goes; the text after it stays where it was.
    parent = element.getparent()
    tail = element.tail or ""
    previous = element.getprevious()
    if previous is not None:
        previous.tail = (previous.tail or "") + tail
    else:
        parent.text = (parent.text or "") + tail
    parent.remove(element)


def referenced(tree, signature, reference, data):
    uri = reference.get("URI")
    transforms = reference.findall("ds:Transforms/ds:Transform", NS)
    method = "http://www.w3.org/TR/2001/REC-xml-c14n-20010315"
    drop_own = drop_all = False
    for i, t in enumerate(transforms):
        algorithm = t.get("Algorithm")
        if algorithm == ENVELOPED:
            drop_own = True
        elif algorithm == XPATH:
            expression = "".join(t.findtext("ds:XPath", namespaces=NS).split())
            if not expression.startswith("not(ancestor-or-self::") or \
                    not expression.endswith(":Signature)"):
                cannot("XPath " + expression)
            drop_all = True
        elif algorithm in METHODS and i == len(transforms) - 1:
            method = algorithm
        else:
            cannot("transform " + str(algorithm))
    if uri is not None and uri != "" and not uri.startswith("#"):
        if data is None:
            cannot("external data " + uri)
        if not transforms:
            return data
        parser = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)
        return canonical(etree.fromstring(data, parser).getroottree(), method, True)
    own = copy.deepcopy(tree)
    own_signature = list(own.iter())[list(tree.iter()).index(signature)]
    if drop_all:
        for s in own.xpath("//ds:Signature", namespaces=NS):
            remove(s)
    elif drop_own:
        remove(own_signature)
    if uri == "":
        return canonical(own, method, False)
    if uri == "#xpointer(/)":
        return canonical(own, method, True)
    found = own.xpath("//*[@Id=$v or @ID=$v or @id=$v]", v=uri[1:])
    if len(found) != 1:
        return None
    return canonical(found[0], method, False)


def public_key(der):
    path = os.path.join(WORK, "cert.der")
    with open(path, "wb") as f:
        f.write(der)
    out = openssl("x509", "-engine", "gost", "-inform", "DER", "-in", path, "-pubkey", "-noout")
    return out.stdout if out.returncode == 0 else None


def value_verifies(md, signed, value, der):
    key = public_key(der)
    if key is None:
        return False
    paths = {name: os.path.join(WORK, name) for name in ("pub.pem", "data", "sig")}
    for name, content in (("pub.pem", key), ("data", signed), ("sig", value)):
        with open(paths[name], "wb") as f:
            f.write(content)
    out = openssl("dgst", "-engine", "gost", md, "-verify", paths["pub.pem"], "-signature",
                  paths["sig"], paths["data"])
    return out.returncode == 0


def main(argv):
    args = argv[1:]
    data = cert = None
    if "--data" in args:
        i = args.index("--data")
        with open(args[i + 1], "rb") as f:
            data = f.read()
        del args[i:i + 2]
    if "--cert" in args:
        i = args.index("--cert")
        with open(args[i + 1], "rb") as f:
            cert = f.read()
        del args[i:i + 2]
        if cert.startswith(b"-----"):
            cert = base64.b64decode(b"".join(cert.splitlines()[1:-1]))
    parser = etree.XMLParser(resolve_entities=False, no_network=True, load_dtd=False)
    tree = etree.parse(args[0], parser)
    root = tree.getroot()
    signature = root if root.tag == "{%s}Signature" % DS else root.find(".//ds:Signature", NS)
    if signature is None:
        print("no Signature")
        return 1
    signed_info = signature.find("ds:SignedInfo", NS)
    method = signed_info.find("ds:CanonicalizationMethod", NS).get("Algorithm")
    signature_method = signed_info.find("ds:SignatureMethod", NS).get("Algorithm")
    if method not in METHODS or signature_method not in SIGNATURES:
        cannot("method " + method + " / " + signature_method)
    for n, reference in enumerate(signed_info.findall("ds:Reference", NS), 1):
        md = DIGESTS.get(reference.find("ds:DigestMethod", NS).get("Algorithm"))
        if md is None:
            cannot("digest method")
        octets = referenced(tree, signature, reference, data)
        stated = base64.b64decode(reference.findtext("ds:DigestValue", namespaces=NS))
        if octets is None or digest(md, octets) != stated:
            print("Reference %d" % n)
            return 1
    signed = canonical(signed_info, method, True)
    value = base64.b64decode(signature.findtext("ds:SignatureValue", namespaces=NS))
    candidates = [cert] if cert is not None else [
        base64.b64decode(c.text) for c in signature.findall(".//ds:X509Certificate", NS)]
    if any(value_verifies(SIGNATURES[signature_method], signed, value, c) for c in candidates):
        print("OK")
        return 0
    print("SignatureValue")
    return 1


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    finally:
        subprocess.run(["rm", "-rf", WORK])

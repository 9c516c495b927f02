#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Drives the Tarvel binary with the parameter, hashing, raw and hash signing, provider,
certificate request and import, CAdES extension, attach and detach, file and version requests;
every signature, hash and request it answers is checked with openssl.

    host_ops_test.py <bin dir>
"""

import base64
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostenv import REPO, Environment, certificate_index, join_parts, request, split_frames  # noqa: E402

GENERIC = {"success": "0", "message": "Error while processing function call"}
LOAD_LIMIT_BYTES = 785664  # its Base64 text is 1,047,552 characters, the host's limit


def b64(data):
    return base64.b64encode(data).decode()


# --- a small DER reader, enough to take attributes out of a SignerInfo ---------------------
def tlv(data, at):
    """(tag, start of the value, end of the value) of the element at offset at."""
    tag = data[at]
    n = data[at + 1]
    at += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, at, at + n


def children(data, start, end):
    out = []
    while start < end:
        tag, vs, ve = tlv(data, start)
        out.append((tag, start, vs, ve))
        start = ve
    return out


def signer_info(der):
    _, _, vs, ve = children(der, 0, len(der))[0]  # ContentInfo
    explicit = children(der, vs, ve)[1]  # [0]
    signed = children(der, explicit[2], explicit[3])[0]
    fields = children(der, signed[2], signed[3])
    infos = fields[-1]
    return der, children(der, infos[2], infos[3])[0]


def oid_der(text):
    parts = [int(p) for p in text.split(".")]
    body = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(chunk)
    return bytes([6, len(body)]) + body


def unsigned_value(der, oid):
    """The first value of the unsigned attribute oid of the only signer, as DER."""
    der, si = signer_info(der)
    fields = children(der, si[2], si[3])
    unsigned = [f for f in fields if f[0] == 0xA1]
    assert unsigned, "no unsigned attributes"
    for attr in children(der, unsigned[0][2], unsigned[0][3]):
        parts = children(der, attr[2], attr[3])
        if der[parts[0][1]:parts[0][3]] == oid_der(oid):
            value = children(der, parts[1][2], parts[1][3])[0]
            return der[value[1]:value[3]]
    raise AssertionError("no attribute %s" % oid)


def signature_value(der):
    der, si = signer_info(der)
    octets = [f for f in children(der, si[2], si[3]) if f[0] == 0x04]
    return der[octets[-1][2]:octets[-1][3]]


class Cases:
    def __init__(self, env, bin_dir):
        self.env = env
        self.bin_dir = bin_dir
        self.pki = env.pki
        self.verify_lock = threading.Lock()  # verify_cms works in fixed files of env.dir

    def verify_cms(self, signature, content=None):
        with self.verify_lock:
            return self.env.verify_cms(signature, content=content)

    def host(self, reqs, env=None, bin_dir=None):
        data = b"".join(request(r) for r in reqs)
        exe = os.path.join(bin_dir or self.bin_dir, "Tarvel")
        r = subprocess.run([exe], input=data, capture_output=True, env=env or self.env.env,
                           timeout=300)
        assert r.returncode == 0, "exit code %d: %s" % (r.returncode, r.stderr.decode(errors="replace")[-3000:])
        answers = join_parts(split_frames(r.stdout))
        assert len(answers) == len(reqs), "%d answers for %d requests" % (len(answers), len(reqs))
        for req, got in zip(reqs, answers):
            assert got["id"] == req["id"], got
        return [a["result"] for a in answers]

    def one(self, function, params=None):
        req = {"id": "r", "function": function}
        if params is not None:
            req["params"] = params
        return self.host([req])[0]

    def openssl(self, args, data=None, check=True):
        r = subprocess.run(["openssl"] + args, input=data, capture_output=True,
                           env=self.env.openssl_env, cwd=self.pki)
        if check and r.returncode != 0:
            raise AssertionError("openssl %s: %s" % (" ".join(args), r.stderr.decode(errors="replace")))
        return r

    def file(self, name, data):
        path = os.path.join(self.env.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def tsp_url(self):
        port = open(os.path.join(self.pki, "port")).read().strip()
        return "http://127.0.0.1:%s/tsa" % port

    def index_of(self, pem):
        listed = self.one("GetCertificateList")
        return certificate_index(listed, self.env.der(pem))

    # --- parameters, environment, version ------------------------------------------------
    def parameters_and_environment(self):
        got = self.host([
            {"id": "1", "function": "GetParameter", "params": {"ParamName": "UsePKCS7InsteadCMS"}},
            {"id": "2", "function": "GetParameter", "params": {"ParamName": "no.such.parameter"}},
            {"id": "3", "function": "SetParameter",
             "params": {"ParamName": "PDFSignatureReason", "ParamValue": "Согласовано"}},
            {"id": "4", "function": "getparameter", "params": {"ParamName": "PDFSignatureReason"}},
            {"id": "5", "function": "haveGostCrypto"},
            {"id": "6", "function": "checkEnvironment"},
            {"id": "7", "function": "getVersion"},
            {"id": "8", "function": "GetParameter"},
            {"id": "9", "function": "SetParameter", "params": {"ParamName": "x"}},
        ])
        assert got[0] == {"message": "", "success": "1", "value": "0"}, got[0]
        assert got[1] == {"message": "", "success": "0", "value": ""}, got[1]
        assert got[2] == {"message": "", "success": "1"}, got[2]
        assert got[3] == {"message": "", "success": "1", "value": "Согласовано"}, got[3]
        assert got[4] == {"hasprovider": "1", "success": "1"}, got[4]
        assert got[5] == {"messages": [], "success": "1"}, got[5]
        assert got[6] == {"message": "", "success": "1", "version": "2.2.0.0"}, got[6]
        assert got[7] == GENERIC and got[8] == GENERIC, got[7:]

    def page_trace_lasts_its_session(self):
        """Tracing a page switches on lasts for its own session only; a long request is logged
        as its start and its length, its PIN still hidden."""
        state = os.path.join(self.env.dir, "state-trace")
        tmp = os.path.join(self.env.dir, "tmp-trace")
        for d in (state, tmp):
            os.makedirs(d, mode=0o700)
        env = dict(self.env.env, KELVANE_HOME=state, TMPDIR=tmp)
        folder = os.path.join(tmp, "Sorvia")

        def logged():
            text = b""
            if os.path.isdir(folder):
                for name in sorted(os.listdir(folder)):
                    with open(os.path.join(folder, name), "rb") as f:
                        text += f.read()
            return text

        pin = "trace-pin-8642"
        payload = base64.b64encode(os.urandom(30000)).decode()
        got = self.host([
            {"id": "t", "function": "SetParameter", "params": {"ParamName": "[app]TRACE", "ParamValue": "1"}},
            {"id": "g", "function": "GetParameter", "params": {"ParamName": "[app]TRACE"}},
            {"id": "h", "function": "HashData", "params": {"B64Data": payload}},
            {"id": "p", "function": "SetPINCode", "params": {"PIN": pin, "Pad": payload}},
        ], env=env)
        assert got[0] == {"message": "", "success": "1"}, got[0]
        assert got[1]["value"] == "1", got[1]
        assert got[2]["success"] == "1", got[2]
        first = logged()
        assert b"HashData" in first, first[-2000:]
        assert payload[:3000].encode() not in first, "a long request logged whole"
        assert re.search(rb"\.\.\. \(\d{5} bytes\)", first), first[-2000:]
        assert len(first) < 40000, len(first)
        assert pin.encode() not in first, "the PIN reached the log"
        # The next session of any site: nothing stored, nothing logged, in any letter case.
        got = self.host([
            {"id": "g", "function": "GetParameter", "params": {"ParamName": "[app]TRACE"}},
            {"id": "c", "function": "SetParameter", "params": {"ParamName": "[APP]trace", "ParamValue": "1"}},
            {"id": "h", "function": "HashData", "params": {"B64Data": "AA=="}},
        ], env=env)
        assert got[0] == {"message": "", "success": "1", "value": "0"}, got[0]
        assert logged() == first, "a later session logged"
        got = self.host([{"id": "g", "function": "GetParameter", "params": {"ParamName": "[app]TRACE"}}],
                        env=env)
        assert got[0]["value"] == "0", got[0]
        assert logged() == first, "a later session logged"

    def library_missing(self):
        alone = self.env.alone  # Tarvel and the platform layer without crypto.so
        names = ["getVersion", "haveGostCrypto", "checkEnvironment", "getProviders", "HashData",
                 "LoadFile", "SelectFile"]
        got = self.host([{"id": n, "function": n, "params": {"B64Data": "AA==", "File": "/x"}}
                         for n in names], bin_dir=alone)
        assert all(g == GENERIC for g in got), got

    # --- hashing and providers -----------------------------------------------------------
    def hashing(self):
        data = "Хеш этих данных\n".encode("utf-8") * 50
        digests = {"md_gost94": None, "md_gost12_256": None, "md_gost12_512": None}
        path = self.file("hash-data", data)
        for md in digests:
            out = self.openssl(["dgst", "-" + md, "-binary", path]).stdout
            digests[md] = out
        cases = [({}, "md_gost94"), ({"AlgId": -1}, "md_gost94"), ({"AlgId": "1"}, "md_gost94"),
                 ({"AlgId": 0x801e}, "md_gost94"), ({"AlgId": 0x8021}, "md_gost12_256"),
                 ({"AlgId": str(0x8022)}, "md_gost12_512")]
        reqs = [{"id": str(i), "function": "HashData", "params": dict(p, B64Data=b64(data))}
                for i, (p, _) in enumerate(cases)]
        reqs += [{"id": "empty", "function": "HashData", "params": {"B64Data": ""}},
                 {"id": "alg", "function": "HashData", "params": {"B64Data": "AA==", "AlgId": 7}},
                 {"id": "none", "function": "HashData"}]
        got = self.host(reqs)
        for (params, md), result in zip(cases, got):
            assert result["success"] == "1", (params, result)
            assert result["message"] == "The hash value has been calculated successfully"
            assert "\r" not in result["body"] and base64.b64decode(result["body"]) == digests[md], params
        empty, alg, none = got[len(cases):]
        assert empty["success"] == "0" and empty["message"].startswith(
            "hashData error: Ошибка вычисления хеш значения ["), empty
        assert "body" not in empty
        assert alg["success"] == "0" and alg["message"].startswith(
            "hashData error: Ошибка вычисления хеш значения ["), alg
        assert none == GENERIC, none

    def providers(self):
        got = self.one("getProviders")
        assert got["success"] == "1" and got["message"] == "", got
        assert got["providers"] == [
            {"algorithm": 1, "id": "75", "name": "Kelvane GOST R 34.10-2001 CSP"},
            {"algorithm": 2, "id": "80", "name": "Kelvane GOST R 34.10-2012 (256) CSP"},
            {"algorithm": 3, "id": "81", "name": "Kelvane GOST R 34.10-2012 (512) CSP"},
        ], got["providers"]

    # --- hash signing --------------------------------------------------------------------
    def sign_hash(self):
        tsp = self.tsp_url()
        data = "Подписываемый документ\n".encode("utf-8")
        path = self.file("hash-sign-data", data)
        cases = [("ee256.pem", 2, "md_gost12_256"), ("ee2001.pem", 1, "md_gost94"),
                 ("ee512.pem", 3, "md_gost12_512")]
        for pem, alg, md in cases:
            index = self.index_of(pem)
            digest = b64(self.openssl(["dgst", "-" + md, "-binary", path]).stdout)
            params = {"CertIndex": index, "B64Hash": digest, "TSPUrl": tsp, "DocID": "",
                      "AlgId": alg}
            reqs = [{"id": str(f), "function": "SignHash", "params": dict(params, SignFormat=f)}
                    for f in (1, 2, 93)]
            reqs += [
                {"id": "type", "function": "SignHash", "params": dict(params, SignFormat=1, AlgId=alg % 3 + 1)},
                {"id": "fmt", "function": "SignHash", "params": dict(params, SignFormat=3)},
                {"id": "nohash", "function": "SignHash", "params": dict(params, SignFormat=2, B64Hash="")},
                {"id": "noarg", "function": "SignHash", "params": {"CertIndex": index}},
            ]
            got = self.host(reqs)
            for result in got[:3]:
                assert result["success"] == "1" and result["message"] == "Signed successfully", result
                assert result["body"].endswith("\r\n")
                self.verify_cms(base64.b64decode(result["body"]), content=data)
            xlt1 = base64.b64decode(got[2]["body"])
            self.openssl(["ts", "-verify", "-token_in", "-in",
                          self.file("hs-ts.der", unsigned_value(xlt1, "1.2.840.113549.1.9.16.2.14")),
                          "-data", self.file("hs-sigvalue", signature_value(xlt1)),
                          "-CAfile", "ca.pem", "-untrusted", "tsa.pem"])
            assert got[3]["success"] == "0" and got[3]["message"].startswith(
                "signHash error: Ошибка выбора сертификата ["), got[3]
            assert got[4] == {"message": "signHash error: Тип подписанных данных nSignType должен быть "
                              "1 - CAdES-BES, 2 - CMS или 93 - CAdES-X Long Type 1)", "success": "0"}, got[4]
            assert got[5]["success"] == "0" and got[5]["message"].startswith(
                "signHash error: Ошибка формирования подписанных данных ["), got[5]
            assert got[6] == GENERIC
        # No AlgId means sign type 1: a GOST R 34.10-2001 certificate.
        index = self.index_of("ee2001.pem")
        digest = b64(self.openssl(["dgst", "-md_gost94", "-binary", path]).stdout)
        got = self.one("SignHash", {"CertIndex": index, "B64Hash": digest, "SignFormat": 2,
                                    "TSPUrl": "", "DocID": "1.2.643.100.3=12345678901"})
        assert got["success"] == "1", got
        self.verify_cms(base64.b64decode(got["body"]), content=data)

    # --- raw signing -----------------------------------------------------------------------
    def raw_sign(self):
        data = "Сырые данные для подписи".encode("utf-8")
        path = self.file("raw-data", data)
        for pem, alg, md in (("ee256.pem", 2, "md_gost12_256"), ("ee2001.pem", 1, "md_gost94"),
                             ("ee512.pem", 3, "md_gost12_512")):
            index = self.index_of(pem)
            pub = os.path.join(self.env.dir, "pub-" + pem)
            self.openssl(["x509", "-in", pem, "-pubkey", "-noout", "-out", pub])
            digest = self.openssl(["dgst", "-" + md, "-binary", path]).stdout
            count = int(self.one("GetCertificateCount")["Count"])
            got = self.host([
                {"id": "d", "function": "Sign", "params": {"CertIndex": index, "B64Data": b64(data),
                                                          "CalcHash": 1, "AlgId": alg}},
                {"id": "h", "function": "Sign", "params": {"CertIndex": index, "B64Data": b64(digest),
                                                          "CalcHash": "0", "AlgId": alg}},
                {"id": "t", "function": "Sign", "params": {"CertIndex": index, "B64Data": b64(data),
                                                          "CalcHash": 1, "AlgId": alg % 3 + 1}},
                {"id": "i", "function": "Sign", "params": {"CertIndex": count, "B64Data": b64(data),
                                                          "CalcHash": 1, "AlgId": alg}},
                {"id": "e", "function": "Sign", "params": {"CertIndex": index, "B64Data": "",
                                                          "CalcHash": 1, "AlgId": alg}},
                {"id": "m", "function": "Sign", "params": {"CertIndex": index, "B64Data": "AA=="}},
            ])
            for result in got[:2]:
                assert set(result) == {"signature", "success"} and result["success"] == "1", result
                assert "\r" not in result["signature"]
                # The library answers the value least significant byte first.
                sig = self.file("raw.sig", base64.b64decode(result["signature"])[::-1])
                self.openssl(["dgst", "-" + md, "-verify", pub, "-signature", sig, path])
                self.openssl(["pkeyutl", "-verify", "-pubin", "-inkey", pub, "-in",
                              self.file("raw.hash", digest), "-sigfile", sig])
            assert got[2]["success"] == "0" and got[2]["message"].startswith(
                "Sign error: Ошибка создания подписи сообщения ["), got[2]
            assert got[3] == {"message": "Sign error: Неверный индекс сертификата", "success": "0"}, got[3]
            assert got[4]["success"] == "0" and got[4]["message"].startswith(
                "Sign error: Ошибка создания подписи сообщения ["), got[4]
            assert got[5] == GENERIC

    # --- certificate request and import --------------------------------------------------
    def request_and_import(self):
        subject = "CN=Петров Пётр, O=Kelvane Test, C=RU"
        got = self.host([
            {"id": "one", "function": "CertificateRequest",
             "params": {"Providers": "[80]", "Subject": subject, "Extensions": "1.3.6.1.5.5.7.3.2"}},
            {"id": "trunc", "function": "CertificateRequest",
             "params": {"Providers": "[75.9]", "Subject": subject, "Extensions": ""}},
            {"id": "two", "function": "CertificateRequest",
             "params": {"Providers": "[75, 80]", "Subject": subject, "Extensions": ""}},
            {"id": "text", "function": "CertificateRequest",
             "params": {"Providers": "not json", "Subject": subject, "Extensions": ""}},
            {"id": "obj", "function": "CertificateRequest",
             "params": {"Providers": "{\"a\":75}", "Subject": subject, "Extensions": ""}},
            {"id": "bad", "function": "CertificateRequest",
             "params": {"Providers": "[80]", "Subject": "no subject", "Extensions": ""}},
            {"id": "miss", "function": "CertificateRequest", "params": {"Providers": "[80]"}},
        ])
        keys = {"body", "containerid", "containername", "containertype", "message", "success"}
        for result, kind, ptype in ((got[0], "GOST R 34.10-2012 with 256", "80"),
                                    (got[1], "GOST R 34.10-2001", "75")):
            assert set(result) == keys and result["success"] == "1", result
            assert result["message"] == "Certificate request has been created successfully"
            assert result["containername"] == "Kelvane" and result["containertype"] == ptype, result
            assert result["body"].endswith("\r\n")
            req = self.file("req.der", base64.b64decode(result["body"]))
            text = self.openssl(["req", "-inform", "DER", "-in", req, "-verify", "-noout", "-text",
                                 "-nameopt", "utf8"]).stdout.decode("utf-8")
            assert "Петров Пётр" in text and kind in text, text
        first = self.openssl(["req", "-inform", "DER", "-in", self.file(
            "req1.der", base64.b64decode(got[0]["body"])), "-noout", "-text"]).stdout.decode()
        assert "TLS Web Client Authentication" in first, first
        # Two providers ask the user; no display counts as cancelled.
        assert got[2] == {"message": "certificateRequest error: Операция отменена пользователем",
                          "success": "0"}, got[2]
        for result in got[3:5]:
            assert result == {"message": "certificateRequest error: Не заполнен список провайдеров",
                              "success": "0"}, result
        assert got[5]["success"] == "0" and got[5]["message"].startswith(
            "certificateRequest error: Ошибка создания запроса на выпуск нового сертификата ключа "
            "проверки электронной подписи ["), got[5]
        assert got[6] == GENERIC

        # With a display the user picks the second of the two providers offered.
        fake = os.path.join(self.env.dir, "choosebin")
        os.makedirs(fake, exist_ok=True)
        args = os.path.join(self.env.dir, "choose-args")
        with open(os.path.join(fake, "zenity"), "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\necho 1\n' % args)
        os.chmod(os.path.join(fake, "zenity"), 0o755)
        env = dict(self.env.env, DISPLAY=":78", PATH=fake + os.pathsep + self.env.env["PATH"])
        chosen = self.host([{"id": "two", "function": "CertificateRequest",
                             "params": {"Providers": "[75, 80]", "Subject": subject,
                                        "Extensions": ""}}], env=env)[0]
        assert chosen["success"] == "1" and chosen["containertype"] == "80", chosen
        offered = open(args, encoding="utf-8").read().splitlines()
        assert "Kelvane GOST R 34.10-2001 CSP" in offered, offered
        assert "Kelvane GOST R 34.10-2012 (256) CSP" in offered, offered

        # The test CA issues the first request; the import links it to its new key in "MY".
        issued = os.path.join(self.env.dir, "issued.pem")
        self.openssl(["ca", "-batch", "-config", "ca.cnf", "-extensions", "v3_ee", "-notext",
                      "-inform", "DER", "-in", self.file("req1.der", base64.b64decode(got[0]["body"])),
                      "-out", issued])
        der = self.openssl(["x509", "-in", issued, "-outform", "DER"]).stdout
        # A certificate of the same subject over a key made elsewhere must not be placed.
        self.openssl(["genpkey", "-algorithm", "gost2012_256", "-pkeyopt", "paramset:A",
                      "-out", os.path.join(self.env.dir, "other.key")])
        self.openssl(["req", "-new", "-config", "ca.cnf", "-key", os.path.join(self.env.dir, "other.key"),
                      "-subj", "/CN=Петров Пётр/O=Kelvane Test/C=RU", "-utf8",
                      "-out", os.path.join(self.env.dir, "other.csr")])
        self.openssl(["ca", "-batch", "-config", "ca.cnf", "-extensions", "v3_ee", "-notext",
                      "-in", os.path.join(self.env.dir, "other.csr"),
                      "-out", os.path.join(self.env.dir, "other.pem")])
        other = self.openssl(["x509", "-in", os.path.join(self.env.dir, "other.pem"),
                              "-outform", "DER"]).stdout
        data = "Подписано новым ключом".encode("utf-8")
        got = self.host([
            {"id": "c0", "function": "GetCertificateCount"},
            {"id": "other", "function": "ImportCertificate", "params": {"Certificate": b64(other)}},
            {"id": "c1", "function": "GetCertificateCount"},
            {"id": "imp", "function": "ImportCertificate", "params": {"Certificate": b64(der)}},
            {"id": "list", "function": "GetCertificateList"},
            {"id": "empty", "function": "ImportCertificate", "params": {"Certificate": ""}},
            {"id": "junk", "function": "ImportCertificate", "params": {"Certificate": "AAAA"}},
            {"id": "miss", "function": "ImportCertificate"},
        ])
        prefix = "importCertificate error: Ошибка импорта сертификата ключа проверки электронной подписи ["
        assert got[1]["success"] == "0" and got[1]["message"].startswith(prefix), got[1]
        assert "keyPairStore" not in got[1] and got[2] == got[0], got[:3]
        assert got[3] == {"keyPairStore": "1", "message": "", "success": "1", "userStore": "1"}, got[3]
        # The collection was rebuilt in the same process: the new certificate is listed.
        index = certificate_index(got[4], der)
        assert int(got[4]["count"]) == int(got[0]["Count"]) + 1
        for result in got[5:7]:
            assert result["success"] == "0" and result["message"].startswith(prefix), result
        assert got[7] == GENERIC
        signed = self.host([
            {"id": "s", "function": "SignDataCAdES_BES",
             "params": {"B64Data": b64(data), "CertIndex": index, "Detached": 1}},
            {"id": "r", "function": "Sign",
             "params": {"CertIndex": index, "B64Data": b64(data), "CalcHash": 1, "AlgId": 2}},
        ])
        assert signed[0]["success"] == "1", signed[0]
        self.verify_cms(base64.b64decode(signed[0]["body"]), content=data)
        pub = os.path.join(self.env.dir, "issued.pub")
        self.openssl(["x509", "-in", issued, "-pubkey", "-noout", "-out", pub])
        self.openssl(["dgst", "-md_gost12_256", "-verify", pub, "-signature",
                      self.file("issued.sig", base64.b64decode(signed[1]["signature"])[::-1]),
                      self.file("issued.data", data)])

    # --- CAdES extension, attach and detach ------------------------------------------------
    def extend_attach_detach(self):
        tsp = self.tsp_url()
        data = "Договор поставки № 5\n".encode("utf-8")
        index = self.index_of("ee2001.pem")
        bes = self.host([{"id": "b", "function": "SignDataCAdES_BES",
                          "params": {"B64Data": b64(data), "CertIndex": index, "Detached": 1}}])[0]
        assert bes["success"] == "1", bes
        got = self.host([
            {"id": "x", "function": "EnchanceCAdES_BES",
             "params": {"B64Sign": bes["body"], "TspUrl": tsp, "VerifySigner": 0}},
            {"id": "nourl", "function": "EnchanceCAdES_BES",
             "params": {"B64Sign": bes["body"], "TspUrl": "", "VerifySigner": 0}},
            {"id": "nosig", "function": "EnchanceCAdES_BES",
             "params": {"B64Sign": "", "TspUrl": tsp, "VerifySigner": 0}},
            {"id": "miss", "function": "EnchanceCAdES_BES", "params": {"B64Sign": bes["body"]}},
        ])
        ext = got[0]
        assert ext["success"] == "1" and ext["message"] == "Signed successfully", ext
        assert all(len(line) <= 64 for line in ext["body"].split("\r\n")) and ext["body"].endswith("\r\n")
        xlt1 = base64.b64decode(ext["body"])
        self.openssl(["ts", "-verify", "-token_in", "-in",
                      self.file("ts.der", unsigned_value(xlt1, "1.2.840.113549.1.9.16.2.14")),
                      "-data", self.file("sigvalue", signature_value(xlt1)),
                      "-CAfile", "ca.pem", "-untrusted", "tsa.pem"])
        self.verify_cms(xlt1, content=data)
        prefix = ("enchanceCAdESBESerror error: Ошибка расширения подписанных данных до формата "
                  "CAdES-X Long Type 1 [")
        for result in got[1:3]:
            assert result["success"] == "0" and result["message"].startswith(prefix), result
            assert "body" not in result
        assert got[3] == GENERIC
        verdict = self.host([{"id": "v", "function": "verifySign",
                              "params": {"B64Data": b64(data), "B64Sign": ext["body"]}}])[0]
        assert verdict["success"] == "1" and verdict["valid"] == "1", verdict

        # Attach, then detach again.
        got = self.host([
            {"id": "a", "function": "signConvertCreateContext",
             "params": {"B64Sign": bes["body"], "B64Data": b64(data)}},
            {"id": "wrong", "function": "signConvertCreateContext",
             "params": {"B64Sign": bes["body"], "B64Data": b64(data + b"!")}},
            {"id": "nodata", "function": "signConvertCreateContext",
             "params": {"B64Sign": bes["body"], "B64Data": ""}},
            {"id": "miss", "function": "signConvertCreateContext", "params": {"B64Sign": bes["body"]}},
            {"id": "detached", "function": "pkcs7DetachData", "params": {"B64Sign": bes["body"]}},
            {"id": "junk", "function": "pkcs7DetachData", "params": {"B64Sign": b64(b"not a signature")}},
            {"id": "empty", "function": "pkcs7DetachData", "params": {"B64Sign": ""}},
        ])
        attached = got[0]
        assert attached["success"] == "1", attached
        assert attached["message"] == "Присоединение данных выполнено успешно"
        assert self.verify_cms(base64.b64decode(attached["body"])) == data
        attach_prefix = "signConvertCreateContext error: Ошибка присоединения данных ["
        for result in got[1:3]:
            assert result["success"] == "0" and result["body"] == "", result
            assert result["message"].startswith(attach_prefix), result
        assert got[3] == GENERIC
        # A detached signature holds no content: detaching answers it with empty data.
        assert got[4]["success"] == "1" and got[4]["data"] == "", got[4]
        self.verify_cms(base64.b64decode(got[4]["body"]), content=data)
        detach_prefix = "pkcs7DetachData error: Ошибка присоединения данных ["
        for result in got[5:7]:
            assert result["success"] == "0" and "data" not in result, result
            assert result["message"].startswith(detach_prefix), result
        split = self.host([{"id": "d", "function": "pkcs7DetachData",
                            "params": {"B64Sign": attached["body"]}}])[0]
        assert split["success"] == "1" and split["message"] == "Отсоединение данных выполнено успешно"
        assert base64.b64decode(split["data"]) == data and split["data"].endswith("\r\n")
        self.verify_cms(base64.b64decode(split["body"]), content=data)

    # --- certstore's numbers are the host's -------------------------------------------------
    def certstore_numbers_as_the_host(self):
        listed = self.one("GetCertificateList")
        r = subprocess.run([os.path.join(self.bin_dir, "certstore"), "list"], capture_output=True,
                           text=True, env=self.env.env, check=True)
        numbered = {}
        for line in r.stdout.splitlines():
            fields = line.split("\t")
            assert fields[-1].startswith("host:"), line
            if fields[-1] != "host:-":
                numbered[fields[-1][5:]] = fields[1]
        assert len(numbered) == int(listed["count"]) > 0, (numbered, listed["count"])
        for index, thumbprint in numbered.items():
            der = base64.b64decode(listed[index]["Certificate"])
            assert hashlib.sha1(der).hexdigest().upper() == thumbprint, index

    # --- files -----------------------------------------------------------------------------
    def select_file(self):
        fake = os.path.join(self.env.dir, "fakebin")
        os.makedirs(fake, exist_ok=True)
        chosen = self.file("выбранный.xml", b"<a/>")
        args = os.path.join(self.env.dir, "zenity-args")
        with open(os.path.join(fake, "zenity"), "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do printf "%%s\\n" "$a"; done >> "%s"\n'
                    'echo "--" >> "%s"\n'
                    'case "$*" in *cancel-me*) exit 1;; *broken*) exit 5;; esac\n'
                    'printf "%%s\\n" "%s"\n' % (args, args, chosen))
        os.chmod(os.path.join(fake, "zenity"), 0o755)
        env = dict(self.env.env, DISPLAY=":77", PATH=fake + os.pathsep + self.env.env["PATH"])
        got = self.host([
            {"id": "1", "function": "SelectFile",
             "params": {"DefaultName": "отчёт.xml", "Extensions": "PDF (*.pdf)|*.pdf|XML (*.xml)|*.xml|"}},
            {"id": "2", "function": "SelectFile"},
            {"id": "3", "function": "SelectFile", "params": {"DefaultName": "cancel-me.txt"}},
            {"id": "4", "function": "SelectFile", "params": {"DefaultName": "broken"}},
        ], env=env)
        assert got[0] == {"message": "Файл выбран успешно", "path": chosen, "success": "1"}, got[0]
        assert got[1]["path"] == chosen, got[1]
        assert got[2]["success"] == "0" and "path" not in got[2]
        assert got[2]["message"].startswith("SelectFile error: Ошибка выбора файла ["), got[2]
        assert got[3] == {"message": "SelectFile error: Ошибка выбора файла [Ошибка выбора файла, "
                          "[код: 65535 (0x0000FFFF)]]", "success": "0"}, got[3]
        runs = open(args, encoding="utf-8").read().split("--\n")
        first = runs[0].splitlines()
        # Only the name is offered, in the user's documents folder (here the home folder).
        assert "--title=Выбор файла для загрузки" in first, first
        assert "--filename=%s/отчёт.xml" % self.env.home in first, first
        filters = [a for a in first if a.startswith("--file-filter=")]
        # The default name's extension selects the second pair, which the dialog shows first.
        assert filters == ["--file-filter=XML (*.xml) | *.xml", "--file-filter=PDF (*.pdf) | *.pdf"], filters
        assert [a for a in runs[1].splitlines() if a.startswith("--file-filter=")] == [
            "--file-filter=Все Файлы (*.*) | *.*"], runs[1]

    def picking_env(self):
        """A zenity first on PATH that picks the file the dialog proposes (its --filename), as
        a user who confirms it would; the user's documents folder, where it opens, is where
        self.file puts files."""
        fake = os.path.join(self.env.dir, "pickbin")
        os.makedirs(fake, exist_ok=True)
        with open(os.path.join(fake, "zenity"), "w") as f:
            f.write('#!/bin/sh\nfor a in "$@"; do case "$a" in --filename=*) '
                    'printf "%s\\n" "${a#--filename=}";; esac; done\n')
        os.chmod(os.path.join(fake, "zenity"), 0o755)
        config = os.path.join(self.env.dir, "pick-config")
        os.makedirs(config, exist_ok=True)
        with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOCUMENTS_DIR="%s"\n' % self.env.dir)
        return dict(self.env.env, DISPLAY=":79", PATH=fake + os.pathsep + self.env.env["PATH"],
                    XDG_CONFIG_HOME=config)

    def load_file(self):
        limit = os.urandom(LOAD_LIMIT_BYTES)
        # A sparse file past 4 GiB: answered without being read.
        huge = os.path.join(self.env.dir, "huge.bin")
        with open(huge, "wb") as f:
            f.truncate((4 << 30) + 1)
        files = [self.file("limit.bin", limit), self.file("over.bin", limit + b"x"),
                 self.file("empty.bin", b""), self.file("файл.txt", "текст".encode("utf-8")),
                 os.path.join(self.env.dir, "no-such-file"), huge]
        # The session's user picks each file first: only those are read.
        picks = [{"id": "pick%d" % i, "function": "SelectFile", "params": {"DefaultName": f}}
                 for i, f in enumerate(files)]
        got = self.host(picks + [
            # Its answer is over a browser's 1 MiB: in parts, or else refused.
            {"id": "limit", "function": "LoadFile", "params": {"File": files[0]}, "Parts": 1},
            {"id": "whole", "function": "LoadFile", "params": {"File": files[0]}},
            {"id": "over", "function": "LoadFile", "params": {"File": files[1]}},
            {"id": "empty", "function": "LoadFile", "params": {"File": files[2]}},
            {"id": "small", "function": "LoadFile", "params": {"File": files[3]}},
            {"id": "missing", "function": "LoadFile", "params": {"File": files[4]}},
            {"id": "noarg", "function": "LoadFile"},
            {"id": "huge", "function": "LoadFile", "params": {"File": huge}},
        ], env=self.picking_env())[len(picks):]
        assert got[0]["success"] == "1" and len(got[0]["data"]) == 1047552, got[0]["success"]
        assert base64.b64decode(got[0]["data"]) == limit
        assert got[1]["success"] == "0" and "browser" in got[1]["message"] \
            and "\"Parts\": 1" in got[1]["message"], got[1]
        got = got[:1] + got[2:]
        assert got[1] == {"message": "Файл слишком велик", "success": "0"}, got[1]
        assert got[2] == {"data": "", "message": "Загрузка файла выполнена успешно", "success": "1"}
        assert base64.b64decode(got[3]["data"]) == "текст".encode("utf-8")
        assert got[4]["success"] == "0" and "data" not in got[4], got[4]
        assert got[4]["message"].startswith("LoadFile error: Ошибка загрузки файла ["), got[4]
        assert got[5] == GENERIC
        assert got[6] == {"message": "Файл слишком велик", "success": "0"}, got[6]


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    env = Environment(bin_dir)
    failed = []
    try:
        subprocess.run(["sh", os.path.join(REPO, "tools", "pki", "pki-services.sh"), "start",
                        env.pki], env=env.env, check=True)
        env.copy_host_without_library()
        cases = Cases(env, bin_dir)
        names = ["parameters_and_environment", "page_trace_lasts_its_session", "library_missing", "hashing", "providers",
                 "sign_hash", "raw_sign", "extend_attach_detach", "select_file", "load_file",
                 "certstore_numbers_as_the_host"]

        def report(name, run):
            try:
                run()
                print("ok    %s" % name)
            except Exception as e:  # report every case, not just the first failure
                failed.append(name)
                print("FAIL  %s: %r" % (name, e))

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for f in [pool.submit(report, n, getattr(cases, n)) for n in names]:
                f.result()
        # The import changes the store that the other cases take their indexes from.
        report("request_and_import", cases.request_and_import)
    finally:
        subprocess.run(["sh", os.path.join(REPO, "tools", "pki", "pki-services.sh"), "stop", env.pki],
                       env=env.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        env.close_unless_failed(failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Drives the Tarvel binary over its standard input and output with scripts of frames.

    host_pipe_test.py <bin dir> [--valgrind]

Each case is one run of the host over one input stream; the answers are checked byte for
byte where they are fixed texts and by content (JSON, openssl) where they carry certificates
or signatures. With --valgrind every run is made under valgrind, which must report no error
and no leak.
"""

import base64
import concurrent.futures
import json
import os
import re
import resource
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostenv import Environment, certificate_index, frame, request, split_frames  # noqa: E402

GENERIC = '{\n"id":"%s", "result":{ "success":"0", "message":"Error while processing function call"}}'
MESSAGE = '{\n"id":"%s", "result":{ "success":"0", "message":"%s"}}'
STOP = b'{"text":"Stopping programm"}'
PIN = "pin-never-logged-7531"


def run_host(env, bin_dir, data, valgrind, exe="Tarvel"):
    """Runs the host over data; answers (output bytes, bytes of input consumed, exit code)."""
    stdin_path = os.path.join(env.dir, "in-%d.bin" % id(data))
    with open(stdin_path, "wb") as f:
        f.write(data)
    args = [os.path.join(bin_dir, exe)]
    if valgrind:
        args = ["valgrind", "-q", "--error-exitcode=99", "--leak-check=full",
                "--errors-for-leak-kinds=definite,indirect,possible",
                "--suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "valgrind.supp"),
                "--log-file=" + os.path.join(env.dir, "valgrind-%d.txt" % id(data))] + args
    with open(stdin_path, "rb") as stdin:
        r = subprocess.run(args, stdin=stdin, capture_output=True, env=env.env, timeout=300)
        consumed = os.lseek(stdin.fileno(), 0, os.SEEK_CUR)
    if valgrind and r.returncode == 99:
        with open(os.path.join(env.dir, "valgrind-%d.txt" % id(data))) as f:
            raise AssertionError("valgrind reported:\n" + f.read())
    return r.stdout, consumed, r.returncode


def answer(body):
    return json.loads(body.decode("utf-8"))


class Cases:
    def __init__(self, env, bin_dir, valgrind):
        self.env = env
        self.bin_dir = bin_dir
        self.valgrind = valgrind
        self.results = []

    def host(self, data, exe="Tarvel"):
        out, consumed, rc = run_host(self.env, self.bin_dir, data, self.valgrind, exe)
        if rc != 0:
            raise AssertionError("exit code %d" % rc)
        return split_frames(out), consumed

    # --- framing edge cases: serving ends without an answer ------------------------------
    def ends_silently(self):
        valid = request({"id": "x", "function": "GetCertificateCount"})
        streams = {
            "empty input": b"",
            "truncated length": b"\x05\x00",
            "zero length": struct.pack("<I", 0) + valid,
            "all-0xFF length": b"\xff\xff\xff\xff" + valid,
            "length over the limit": struct.pack("<I", 64 * 1024 * 1024 + 1) + b"{}" + valid,
            "truncated body": struct.pack("<I", 100) + b'{"id":"x"',
        }
        for name, data in streams.items():
            frames, _ = self.host(data)
            assert frames == [], "%s: answered %r" % (name, frames)

    def oversized_frame_is_not_allocated(self):
        # A length just under the limit with a body that never comes: the reader must not
        # have allocated the announced 64 MiB.
        data = struct.pack("<I", 64 * 1024 * 1024) + b"x" * 10
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        frames, _ = self.host(data)
        assert frames == []
        if not self.valgrind:
            peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
            assert peak < 48 * 1024 or peak == before, "peak %d KiB" % peak

    def truncated_body_after_an_answer(self):
        data = request({"id": "t", "function": "GetCertificateCount"}) + struct.pack("<I", 50) + b"{"
        frames, _ = self.host(data)
        assert len(frames) == 1 and frames[0].startswith(b'{\n"id":"t", "result":{"Count":"')

    # --- the stop request -----------------------------------------------------------------
    def stop_request(self):
        first = request({"text": "please #STOP# now"})
        after = request({"id": "late", "function": "GetCertificateCount"})
        frames, consumed = self.host(first + after)
        assert frames == [STOP], frames
        assert consumed == len(first), "read %d bytes past the stop request" % (consumed - len(first))
        # The whole frame on the wire: 1C 00 00 00 and the 28 bytes.
        out, _, _ = run_host(self.env, self.bin_dir, first, self.valgrind)
        assert out == b"\x1c\x00\x00\x00" + STOP, out
        # The marker in small letters is an ordinary request (no id: invalid).
        frames, _ = self.host(request({"text": "#stop#"}))
        assert frames == [(GENERIC % "").encode()], frames

    # --- invalid requests and fixed answers, byte for byte --------------------------------
    def fixed_answers(self):
        cases = [
            ('{"id":"1",', MESSAGE % ("", "Error while reading JSON request")),
            ('[1,2]', MESSAGE % ("", "Error while reading JSON request")),
            ('{"function":"GetCertificateCount"}', GENERIC % ""),
            ('{"id":7,"function":"GetCertificateCount"}', GENERIC % ""),
            ('{"id":"","function":"GetCertificateCount"}', GENERIC % ""),
            ('{"id":"u1","function":"NoSuchFunction"}', GENERIC % "u1"),
            ('{"id":"u2","function":42}', GENERIC % "u2"),
            ('{"id":"m1","function":"GetCertificate"}', GENERIC % "m1"),
            ('{"id":"m2","function":"GetCertificate","params":{"index":0}}', GENERIC % "m2"),
            ('{"id":"b1","function":"GetCertificate","params":{"Index":true}}',
             MESSAGE % ("b1", "Argument 'Index' has unsupported data type. Only string and array args allowed.")),
            ('{"id":"b2","function":"GetCertificate","params":{"Index":{}}}',
             MESSAGE % ("b2", "Argument 'Index' has unsupported data type. Only string and array args allowed.")),
            ('{"id":"q\\"1","function":"GetCertificate","params":{"Index":null}}',
             MESSAGE % ('q\\"1', "Argument 'Index' has unsupported data type. Only string and array args allowed.")),
            ('{"id":"\u0418\u0434","function":"NoSuchFunction"}', GENERIC % "\\u0418\\u0434"),
            ('{"id":"s/1","function":"NoSuchFunction"}', GENERIC % "s\\/1"),
        ]
        data = b"".join(frame(text) for text, _ in cases)
        frames, _ = self.host(data)
        assert len(frames) == len(cases), "%d answers for %d requests" % (len(frames), len(cases))
        for (text, expected), got in zip(cases, frames):
            assert got == expected.encode(), "%s:\n  got      %r\n  expected %r" % (text, got, expected)

    # --- requests that reach the signing service ------------------------------------------
    def service_requests(self):
        reqs = [
            {"id": "list", "function": "GetCertificateList"},
            {"id": "count", "function": "getcertificatecount"},
            {"id": "q\"c", "function": "GetCertificateCount", "params": {}},
            {"id": "bad-index", "function": "GetCertificate", "params": {"Index": 999}},
            {"id": "pin", "function": "SetPINCode", "params": {"PIN": PIN}},
        ]
        frames, _ = self.host(b"".join(request(r) for r in reqs) + frame('{"id":"x","PIN":"%s",' % PIN))
        assert len(frames) == len(reqs) + 1
        listed = answer(frames[0])
        assert frames[0].startswith(b'{\n"id":"list", "result":{')
        result = listed["result"]
        count = int(result["count"])
        assert result["success"] == "1" and result["message"] == "" and count > 0
        assert sorted(k for k in result if k.isdigit()) == sorted(str(i) for i in range(count))
        assert frames[1] == ('{\n"id":"count", "result":{"Count":"%d"}}' % count).encode(), frames[1]
        assert frames[2] == ('{\n"id":"q\\"c", "result":{"Count":"%d"}}' % count).encode(), frames[2]
        bad = answer(frames[3])["result"]
        assert bad["success"] == "0" and bad["Index"] == "999", bad
        assert answer(frames[4]) == {"id": "pin", "result": {"message": "", "success": "1"}}
        assert frames[5] == (MESSAGE % ("", "Error while reading JSON request")).encode()
        self.listed = result

    def get_and_sign(self):
        frames, _ = self.host(request({"id": "l", "function": "GetCertificateList"}))
        listed = answer(frames[0])["result"]
        index = certificate_index(listed, self.env.der("ee256.pem"))
        data = "Документ для подписи\n".encode("utf-8")
        b64 = base64.b64encode(data).decode()
        reqs = [
            {"id": "cert", "function": "GetCertificate", "params": {"Index": index}},
            {"id": "att", "function": "SignDataCAdES_BES",
             "params": {"B64Data": b64, "CertIndex": index, "Detached": 0}},
            {"id": "det", "function": "signdatacades_bes",
             "params": {"B64Data": b64, "CertIndex": str(index), "Detached": "1", "Attributes": ""}},
            {"id": "nodata", "function": "SignDataCAdES_BES",
             "params": {"B64Data": "", "CertIndex": index, "Detached": 1}},
        ]
        frames, _ = self.host(b"".join(request(r) for r in reqs))
        assert len(frames) == len(reqs)
        cert = answer(frames[0])["result"]
        assert cert["success"] == "1", cert
        assert base64.b64decode(cert["Certificate"]) == self.env.der("ee256.pem")
        assert cert == {**listed[str(index)], "success": "1", "message": cert["message"],
                        "Index": str(index), "count": listed["count"]}, cert
        attached = answer(frames[1])["result"]
        assert attached["success"] == "1", attached
        assert self.env.verify_cms(base64.b64decode(attached["body"])) == data
        detached = answer(frames[2])["result"]
        assert detached["success"] == "1", detached
        self.env.verify_cms(base64.b64decode(detached["body"]), content=data)
        nodata = answer(frames[3])["result"]
        assert nodata["success"] == "0" and "body" not in nodata, nodata

    def library_missing(self):
        alone = self.env.alone  # Tarvel and the platform layer without crypto.so
        reqs = [
            {"id": "g", "function": "GetCertificate", "params": {"Index": 0}},
            {"id": "c", "function": "GetCertificateCount"},
            {"text": "#STOP#"},
        ]
        out, _, rc = run_host(self.env, alone, b"".join(request(r) for r in reqs), self.valgrind)
        assert rc == 0
        assert split_frames(out) == [(GENERIC % "g").encode(), (GENERIC % "c").encode(), STOP]

    def memory_limit(self):
        # One request's cost is bounded, and a request that does not fit in memory gets the
        # generic error answer while the next one is still served.
        if self.valgrind:
            return  # valgrind's own memory does not fit under the limit
        if os.environ.get("KV_SANITIZED"):
            return  # AddressSanitizer reserves terabytes of address space for its shadow
        many = frame('{"params":{"x":[' + ",".join(["1"] * (32 * 1024 * 1024 - 16)) + "]}}")
        wide = frame('{"id":"w","function":"GetCertificate","params":{"Index":"' +
                     "\u0416" * (30 * 1024 * 1024) + '"}}')
        after = request({"id": "next", "function": "GetCertificateCount"})
        limit = 400 * 1024 * 1024

        def limited():
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

        def serve(name, data, env):
            stdin_path = os.path.join(self.env.dir, "in-limit-%s.bin" % name)
            with open(stdin_path, "wb") as f:
                f.write(data)
            with open(stdin_path, "rb") as stdin:
                r = subprocess.run([os.path.join(self.bin_dir, "Tarvel")], stdin=stdin,
                                   capture_output=True, env=env, timeout=300,
                                   preexec_fn=limited)
            assert r.returncode == 0, r.returncode
            return split_frames(r.stdout)

        # Without tracing: the request's own cost alone decides. With tracing, each log line
        # that carries the request holds another copy of it until the writer thread has
        # written it, so whether the first request still fits would depend on that thread.
        state = os.path.join(self.env.dir, "state-untraced")
        os.makedirs(state, mode=0o700, exist_ok=True)
        frames = serve("untraced", many + after + wide + after,
                       dict(self.env.env, KELVANE_HOME=state))
        assert len(frames) == 4, "%d answers: %r" % (len(frames), [f[:80] for f in frames])
        assert frames[0] == (MESSAGE % ("", "Error while reading JSON request")).encode(), frames[0]
        assert frames[1].startswith(b'{\n"id":"next", "result":{"Count":"'), frames[1]
        # 30 M letters in a 60 MiB frame now cost a small multiple of the frame: the
        # operation answers (a text index is no certificate) instead of running out.
        assert frames[2].startswith(b'{\n"id":"w", "result":{"Index":"0"'), frames[2][:200]
        assert frames[3].startswith(b'{\n"id":"next", "result":{"Count":"'), frames[3]
        # With tracing on, it is answered too; and where it does not fit (a limit little above
        # the idle host and the frame), it gets the generic error answer and the host goes on.
        frames = serve("traced", wide + after, self.env.env)
        assert len(frames) == 2, "%d answers: %r" % (len(frames), [f[:80] for f in frames])
        assert frames[0].startswith(b'{\n"id":"w", "result":{'), frames[0][:200]
        assert frames[1].startswith(b'{\n"id":"next", "result":{"Count":"'), frames[1]
        limit = 130 * 1024 * 1024
        frames = serve("tight", wide + after, self.env.env)
        assert len(frames) == 2, "%d answers: %r" % (len(frames), [f[:80] for f in frames])
        assert frames[0] in ((GENERIC % "").encode(), (GENERIC % "w").encode()), frames[0][:200]
        assert frames[1].startswith(b'{\n"id":"next", "result":{"Count":"'), frames[1]

    def pin_never_logged(self):
        log = self.env.log_text()
        assert re.search(rb'"SetPINCode".*"PIN"\s*:\s*"\*\*\*"', log), \
            "the log does not hold the PIN request, masked: %r" % log[-2000:]
        assert PIN.encode() not in log, "the PIN reached the log"


def switch_trace_on(env):
    """The library parameter "[app]TRACE" = "1" in the test's registry, as the library itself
    stores it (REG_SZ of 32-bit wide characters with the terminator), so that every run logs."""
    folder = os.path.join(env.state, "registry")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    value = "".join("%02x000000" % ord(c) for c in "1\0")
    with open(os.path.join(folder, "registry.dat"), "w") as f:
        f.write("KVREG\t1\nK\tHKCU\nK\tHKCU\\Software\nK\tHKCU\\Software\\Kelvane\n"
                "K\tHKCU\\Software\\Kelvane\\Crypto\nV\t[app]TRACE\t1\t%s\nK\tHKLM\n" % value)


def main():
    bin_dir = os.path.abspath(sys.argv[1])
    valgrind = "--valgrind" in sys.argv[2:]
    env = Environment(bin_dir)
    switch_trace_on(env)
    failed = []
    try:
        env.copy_host_without_library()
        cases = Cases(env, bin_dir, valgrind)
        names = ["ends_silently", "oversized_frame_is_not_allocated",
                 "truncated_body_after_an_answer", "stop_request", "fixed_answers",
                 "service_requests", "get_and_sign", "library_missing", "memory_limit"]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            futures = {pool.submit(getattr(cases, n)): n for n in names}
            for f in concurrent.futures.as_completed(futures):
                try:
                    f.result()
                    print("ok    %s" % futures[f])
                except Exception as e:  # report every case, not just the first failure
                    failed.append(futures[f])
                    print("FAIL  %s: %s" % (futures[f], e))
        try:
            cases.pin_never_logged()
            print("ok    pin_never_logged")
        except AssertionError as e:
            failed.append("pin_never_logged")
            print("FAIL  pin_never_logged: %s" % e)
    finally:
        env.close_unless_failed(failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes a fresh test PKI with openssl and the GOST engine, and optionally installs it into a
# state root ($KELVANE_HOME layout) with the certstore tool.
#
#   make-pki.sh <dir> [<state root>]
#
# <dir> is created (it must be empty or absent). Environment:
#   CERTSTORE    the certstore tool (default: $KV_BIN_DIR/certstore, else certstore on PATH);
#                needed only with <state root>
#   KV_PKI_PORT  the 127.0.0.1 port the time-stamp/OCSP service will listen on (default: a free
#                port picked now); it is written into the certificates' OCSP address
#
# What <dir> holds afterwards (PEM certificates, PKCS#8 PEM keys):
#   openssl.cnf            OPENSSL_CONF that loads the GOST engine (use it for every openssl call)
#   ca.pem ca.key          root CA, GOST R 34.10-2001, self-signed with 1.2.643.2.2.3
#   tsa.pem tsa.key        time-stamp authority (GOST R 34.10-2001), tsa.cnf its openssl ts config
#                          (tsa-chain.cnf: the same, its tokens carrying the root certificate too)
#   ocsp.pem ocsp.key      OCSP responder (GOST R 34.10-2001); index.txt is the CA database
#   ee2001.pem/.key        end entity, GOST R 34.10-2001
#   ee256.pem/.key         end entity, GOST R 34.10-2012 256
#   ee512.pem/.key         end entity, GOST R 34.10-2012 512
#   eepin.pem/.key         end entity, GOST R 34.10-2012 256, key encrypted with the PIN in pin.txt
#   expired.pem/.key       GOST R 34.10-2012 256, valid 2020-2021
#   notyet.pem/.key        GOST R 34.10-2012 256, valid from 2040
#   revoked.pem/.key       GOST R 34.10-2012 256, revoked in index.txt
#   rsa.pem/.key           RSA 2048 end entity
#   port                   the service port; the OCSP address is http://127.0.0.1:<port>/ocsp,
#                          the time-stamp address http://127.0.0.1:<port>/tsa (/tsa-chain for
#                          tokens with the chain)
# Every certificate is issued by ca.pem with 1.2.643.2.2.3 and carries the OCSP address.
#
# With <state root>: ca.pem goes to the store ROOT, every end entity with its key to MY
# (KELVANE_HOME=<state root> certstore add CERT KEY; eepin's key stays encrypted with its PIN).
# In "MY" they are listed in this order: ee2001 ee256 ee512 expired notyet revoked rsa eepin.
#
# Start the services with pki-services.sh start <dir>; stop them with pki-services.sh stop <dir>.
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 <dir> [<state root>]" >&2
    exit 2
fi
dir=$1
root=${2:-}
engine=/usr/lib/x86_64-linux-gnu/engines-3/gost.so

mkdir -p "$dir"
if [ -n "$(ls -A "$dir")" ]; then
    echo "$0: $dir is not empty" >&2
    exit 2
fi
dir=$(cd "$dir" && pwd)
cd "$dir"

if [ -n "${KV_PKI_PORT:-}" ]; then
    port=$KV_PKI_PORT
else
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
echo "$port" > port
ocsp_url="http://127.0.0.1:$port/ocsp"

cat > openssl.cnf <<EOF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
gost = gost_section
[gost_section]
engine_id = gost
dynamic_path = $engine
default_algorithms = ALL
EOF
OPENSSL_CONF=$dir/openssl.cnf
export OPENSSL_CONF

# The CA database and the extension profiles. Not loaded through OPENSSL_CONF, so the engine
# is loaded once.
mkdir -p newcerts
: > index.txt
echo "unique_subject = no" > index.txt.attr
echo 1000 > serial
cat > ca.cnf <<EOF
[ca]
default_ca = ca_default
[ca_default]
dir = $dir
database = $dir/index.txt
new_certs_dir = $dir/newcerts
serial = $dir/serial
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = md_gost94
default_days = 3650
policy = policy_any
copy_extensions = none
unique_subject = no
[policy_any]
commonName = supplied
organizationName = optional
countryName = optional
[req]
distinguished_name = req_dn
prompt = no
[req_dn]
CN = unused
[v3_ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
[v3_ee]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation,keyEncipherment
extendedKeyUsage = emailProtection,clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
authorityInfoAccess = OCSP;URI:$ocsp_url
[v3_tsa]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,nonRepudiation
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[v3_ocsp]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,OCSPSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
EOF

genkey() { # name algorithm
    case $2 in
    rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null ;;
    *) openssl genpkey -algorithm "$2" -pkeyopt paramset:A -out "$1.key" ;;
    esac
}

# issue name algorithm "subject CN" profile [startdate enddate]
issue() {
    genkey "$1" "$2"
    openssl req -new -config ca.cnf -key "$1.key" -subj "/CN=$3/O=Kelvane Test/C=RU" -out "$1.csr"
    if [ $# -ge 6 ]; then
        openssl ca -batch -config ca.cnf -extensions "$4" -notext -startdate "$5" -enddate "$6" \
            -in "$1.csr" -out "$1.pem" 2>/dev/null
    else
        openssl ca -batch -config ca.cnf -extensions "$4" -notext -in "$1.csr" -out "$1.pem" 2>/dev/null
    fi
    rm -f "$1.csr"
}

genkey ca gost2001
openssl req -new -x509 -config ca.cnf -extensions v3_ca -key ca.key -md_gost94 -days 7300 \
    -subj "/CN=Kelvane Test Root CA/O=Kelvane Test/C=RU" -out ca.pem

issue tsa gost2001 "Kelvane Test TSA" v3_tsa
issue ocsp gost2001 "Kelvane Test OCSP" v3_ocsp
issue ee2001 gost2001 "Test GOST 2001" v3_ee
issue ee256 gost2012_256 "Test GOST 2012-256" v3_ee
issue ee512 gost2012_512 "Test GOST 2012-512" v3_ee
issue eepin gost2012_256 "Test GOST PIN" v3_ee
issue expired gost2012_256 "Test Expired" v3_ee 20200101000000Z 20210101000000Z
issue notyet gost2012_256 "Test Not Yet Valid" v3_ee 20400101000000Z 20410101000000Z
issue revoked gost2012_256 "Test Revoked" v3_ee
issue rsa rsa "Test RSA" v3_ee
openssl ca -config ca.cnf -revoke revoked.pem -crl_reason keyCompromise 2>/dev/null

# The PIN-protected key: PKCS#8 encrypted with the PIN.
echo 1234 > pin.txt
openssl pkcs8 -topk8 -v2 aes-256-cbc -in eepin.key -passout file:pin.txt -out eepin.enc
mv eepin.enc eepin.key

cat > tsa.cnf <<EOF
[tsa]
default_tsa = tsa_config
[tsa_config]
dir = $dir
serial = $dir/tsaserial
crypto_device = builtin
signer_cert = $dir/tsa.pem
signer_key = $dir/tsa.key
signer_digest = md_gost94
default_policy = 1.2.643.100.113.1
other_policies = 1.2.3.4.1
digests = md_gost94, md_gost12_256, md_gost12_512, sha256
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha1
EOF
echo 01 > tsaserial
# The same authority answering with its chain (its certificate and the root's), as public
# services do.
{ cat tsa.cnf; echo "certs = $dir/ca.pem"; } > tsa-chain.cnf

if [ -n "$root" ]; then
    certstore=${CERTSTORE:-}
    if [ -z "$certstore" ]; then
        if [ -n "${KV_BIN_DIR:-}" ] && [ -x "$KV_BIN_DIR/certstore" ]; then
            certstore=$KV_BIN_DIR/certstore
        else
            certstore=certstore
        fi
    fi
    mkdir -p "$root"
    KELVANE_HOME=$root "$certstore" add --store ROOT ca.pem >/dev/null
    for ee in ee2001 ee256 ee512 expired notyet revoked rsa; do
        KELVANE_HOME=$root "$certstore" add "$ee.pem" "$ee.key" >/dev/null
    done
    KELVANE_HOME=$root "$certstore" add --pin-stdin eepin.pem eepin.key <pin.txt >/dev/null
fi

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the PDF test corpus in the folder given as $1 (created if missing).
# Every file is written by hand below and then rewritten by qpdf, so the cross-reference
# data is exact: *-classic.pdf with classic tables (--object-streams=disable) and
# *-objstm.pdf with cross-reference and object streams (--object-streams=generate),
# *-qdf.pdf the same in qpdf's QDF form (uncompressed object streams with comments in them), and
# *-hybrid.pdf made from *-objstm.pdf by make_hybrid.py (a classic table whose trailer names the
# cross-reference stream with /XRefStm).
#   plain          two pages, no annotations, no form
#   annots         a page with a direct /Annots array and an indirect /AcroForm with /Fields
#   indirect       a page whose /Annots and a form whose /Fields are indirect arrays
#   direct-form    a catalogue with a direct /AcroForm dictionary
#   encrypted      plain, encrypted with AES-256 (must be refused)
#   presigned      annots with an empty signature field, signed by mutool with an RSA key
#                  (only when mutool and openssl can make it)
set -euo pipefail
out=${1:?usage: make_corpus.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cd "$out"

page_content='BT /F1 24 Tf 72 720 Td (Hello) Tj ET'
len=${#page_content}

write_raw() { # name, catalogue extra, page-1 extra, extra objects
    local name=$1 cat_extra=$2 page_extra=$3 extra=$4
    cat >"$name.raw.pdf" <<PDF
%PDF-1.7
1 0 obj
<< /Type /Catalog /Pages 2 0 R $cat_extra >>
endobj
2 0 obj
<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>
endobj
3 0 obj
<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R
   /Resources << /Font << /F1 11 0 R >> >> $page_extra >>
endobj
4 0 obj
<< /Length $len >>
stream
$page_content
endstream
endobj
5 0 obj
<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>
endobj
11 0 obj
<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>
endobj
$extra
trailer
<< /Root 1 0 R /Size 20 >>
%%EOF
PDF
}

link='6 0 obj
<< /Type /Annot /Subtype /Link /Rect [72 700 200 730] /Border [0 0 0] /A << /S /URI /URI (http://example.org/) >> >>
endobj'
field='8 0 obj
<< /FT /Tx /T (name) /V (Ivan) /Type /Annot /Subtype /Widget /Rect [72 600 300 620] /P 3 0 R /F 4 /DA (/Helv 10 Tf 0 g) >>
endobj'
form='7 0 obj
<< /Fields [8 0 R] /DA (/Helv 0 Tf 0 g) /DR << /Font << /Helv 11 0 R >> >> >>
endobj'

write_raw plain "" "" ""
write_raw annots "/AcroForm 7 0 R" "/Annots [6 0 R 8 0 R]" "$link
$field
$form"
write_raw indirect "/AcroForm 7 0 R" "/Annots 9 0 R" "$link
$field
7 0 obj
<< /Fields 10 0 R /DA (/Helv 0 Tf 0 g) >>
endobj
9 0 obj
[6 0 R 8 0 R]
endobj
10 0 obj
[8 0 R]
endobj"
write_raw direct-form "/AcroForm << /Fields [8 0 R] /DA (/Helv 0 Tf 0 g) /NeedAppearances true >>" \
    "/Annots [8 0 R]" "$field"

# An empty signature field for mutool to fill.
write_raw sigfield "/AcroForm 7 0 R" "/Annots [8 0 R 12 0 R]" "$field
7 0 obj
<< /Fields [8 0 R 12 0 R] /SigFlags 3 >>
endobj
12 0 obj
<< /FT /Sig /T (Earlier) /Type /Annot /Subtype /Widget /Rect [0 0 0 0] /P 3 0 R /F 4 >>
endobj"

for name in plain annots indirect direct-form sigfield; do
    # qpdf warns about the missing cross-reference table (exit 3) and rebuilds it.
    qpdf --static-id --object-streams=disable "$name.raw.pdf" "$name-classic.pdf" 2>/dev/null || [ $? -eq 3 ]
    qpdf --static-id --object-streams=generate "$name.raw.pdf" "$name-objstm.pdf" 2>/dev/null || [ $? -eq 3 ]
    qpdf --static-id --qdf --object-streams=generate "$name.raw.pdf" "$name-qdf.pdf" 2>/dev/null || [ $? -eq 3 ]
    python3 "$here/make_hybrid.py" "$name-objstm.pdf" "$name-hybrid.pdf"
    rm -f "$name.raw.pdf"
done
qpdf --static-id --encrypt user owner 256 -- plain-classic.pdf encrypted.pdf

if command -v mutool >/dev/null && command -v openssl >/dev/null; then
    OPENSSL_CONF=/dev/null openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.crt \
        -subj "/CN=Earlier Signer" -days 30 >/dev/null 2>&1
    OPENSSL_CONF=/dev/null openssl pkcs12 -export -inkey rsa.key -in rsa.crt -passout pass:pw -out rsa.pfx
    # qpdf renumbered the objects: ask mutool which one is the empty signature field.
    sig=$(mutool sign -v sigfield-classic.pdf 2>/dev/null | sed -n 's/^Verifying signature \([0-9]*\).*/\1/p' | head -1)
    if [ -z "$sig" ] || ! mutool sign -s rsa.pfx -P pw -o presigned.pdf sigfield-classic.pdf "$sig" >/dev/null 2>&1; then
        rm -f presigned.pdf
    fi
    rm -f rsa.key rsa.crt rsa.pfx
fi
rm -f sigfield-classic.pdf sigfield-objstm.pdf sigfield-qdf.pdf sigfield-hybrid.pdf
ls

#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The README's helper scripts. tools/install-deps.sh: building alone pulls in no browser,
# debugger or checker; the tests get everything building needs and what they run; every name is
# a package apt knows. tools/test.sh: the job count is checked before anything runs (the rest
# of it is what CI runs).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=$(tools/install-deps.sh --print build)
demo=$(tools/install-deps.sh --print demo)
tests=$(tools/install-deps.sh --print tests)
fail() { echo "install-deps: $*" >&2; exit 1; }
for p in chromium firefox-esr valgrind lintian xvfb clang qpdf nodejs libgtest-dev; do
  ! grep -qx "$p" <<<"$build" || fail "building installs $p"
done
for p in $build chromium firefox-esr valgrind lintian xvfb clang python3 qpdf nodejs openssl libengine-gost-openssl \
         libgtest-dev libgmock-dev; do
  grep -qx "$p" <<<"$tests" || fail "the tests do not get $p"
done
for p in $build chromium python3 openssl libengine-gost-openssl; do
  grep -qx "$p" <<<"$demo" || fail "the demo does not get $p"
done
[ "$(KV_DEPS=tests tools/install-deps.sh --print)" = "$tests" ] || fail "KV_DEPS=tests"
! tools/install-deps.sh --print nonsense >/dev/null 2>&1 || fail "an unknown set is accepted"
# apt-cache policy has a section for each package it knows (and none for a name it does not).
# shellcheck disable=SC2086
known=$(apt-cache policy $tests | sed -n 's/^\([^ ].*\):$/\1/p')
for p in $tests; do
  grep -qx "$p" <<<"$known" || fail "no package $p"
done
for jobs in "-j x" "-j 0" "-j" "-jx"; do
  # shellcheck disable=SC2086
  out=$(tools/test.sh $jobs 2>&1) && fail "tools/test.sh $jobs ran"
  grep -q "job count\|-j needs" <<<"$out" || fail "tools/test.sh $jobs: $out"
done
out=$(JOBS=none tools/test.sh 2>&1) && fail "JOBS=none ran"
grep -q "job count" <<<"$out" || fail "JOBS=none: $out"
tools/test.sh --help | grep -q -- "-j N" || fail "tools/test.sh --help"
# tools/ci/fuzz.sh checks its time per target before it builds anything.
for seconds in x 0 -5; do
  out=$(tools/ci/fuzz.sh "$seconds" 2>&1) && fail "tools/ci/fuzz.sh $seconds ran"
  grep -q "seconds per target" <<<"$out" || fail "tools/ci/fuzz.sh $seconds: $out"
done
# The stage times: a stage inside another under it, the total over the outer ones, and the stage
# a failure ended named as failed.
log=$(mktemp)
summary=$(KV_STAGE_LOG=$log bash -c '. tools/ci/stages.sh
  stage_begin outer; stage inner true; stage_end
  stage second true
  (stage third false) || true
  stage_summary')
rm -f "$log"
grep -qE '^ +[0-9]+\.[0-9] s  outer$' <<<"$summary" || fail "stage summary: $summary"
grep -qE '^ +[0-9]+\.[0-9] s    inner$' <<<"$summary" || fail "stage summary: $summary"
grep -qE '^ +failed +third$' <<<"$summary" || fail "stage summary: $summary"
grep -qE '^ +[0-9]+\.[0-9] s  total$' <<<"$summary" || fail "stage summary: $summary"
# Every source file names its licence: MIT in the extension and the page library, GPL-3.0-or-later
# elsewhere (tools/spdx.sh adds the lines).
tools/spdx.sh --check || { echo "spdx: run tools/spdx.sh for the files above" >&2; exit 1; }
echo "install-deps: build $(wc -l <<<"$build"), demo $(wc -l <<<"$demo"), tests $(wc -l <<<"$tests") packages"

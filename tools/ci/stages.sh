# SPDX-License-Identifier: GPL-3.0-or-later
# Stage timing for the CI and test scripts (sourced). Each stage prints its name when it begins
# and its wall time when it ends; with KV_STAGE_LOG naming a file, both are recorded there so
# that .ci/run can print one summary over the scripts it runs.
_kv_stages=()
_kv_starts=()

stage_begin() {
  _kv_stages+=("$1")
  _kv_starts+=("$EPOCHREALTIME")
  printf '== %s\n' "$1"
  [ -z "${KV_STAGE_LOG:-}" ] || printf 'begin\t%s\n' "$1" >>"$KV_STAGE_LOG"
}

stage_end() {
  local i=$((${#_kv_stages[@]} - 1))
  local name=${_kv_stages[$i]} t0=${_kv_starts[$i]}
  unset "_kv_stages[$i]" "_kv_starts[$i]"
  local us=$((${EPOCHREALTIME/./} - ${t0/./}))
  local took
  took=$(printf '%d.%d' $((us / 1000000)) $((us / 100000 % 10)))
  printf '== %s: %s s\n' "$name" "$took"
  [ -z "${KV_STAGE_LOG:-}" ] || printf 'end\t%s\t%s\n' "$name" "$took" >>"$KV_STAGE_LOG"
}

# stage NAME COMMAND...: the command as one stage; a failing command ends it unfinished and
# returns its status.
stage() {
  stage_begin "$1"
  shift
  local rc=0
  "$@" || rc=$?
  [ $rc -ne 0 ] || stage_end
  return $rc
}

# The recorded stages in the order they began, a stage inside another indented under it, and
# the total of the outermost ones; a stage that began and never ended is the one that failed.
stage_summary() {
  [ -n "${KV_STAGE_LOG:-}" ] && [ -f "$KV_STAGE_LOG" ] || return 0
  awk -F'\t' '
    $1 == "begin" { name[++n] = $2; depth[n] = d; stack[++d] = n }
    $1 == "end" && d > 0 { took[stack[d]] = $3; if (d == 1) total += $3; d-- }
    END {
      print "== stage times"
      for (i = 1; i <= n; i++) {
        pad = sprintf("%*s", 2 * depth[i], "")
        if (i in took) printf "  %8.1f s  %s%s\n", took[i], pad, name[i]
        else printf "  %8s    %s%s\n", "failed", pad, name[i]
      }
      printf "  %8.1f s  total\n", total
    }' "$KV_STAGE_LOG"
}

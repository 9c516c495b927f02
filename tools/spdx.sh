#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The licence line at the top of every source file: MIT for the extension and the page library
# (web pages bundle them), GPL-3.0-or-later for the rest (the native code links JUCE).
#   tools/spdx.sh           adds the missing lines and mends wrong ones; run it again at will
#   tools/spdx.sh --check   names each file whose line is missing or wrong; fails if any is
# Sources are C++, CMake, shell, Python, JavaScript and TypeScript files, and scripts named by
# their #! line. The line goes first, or after the #! line (and a Python coding line). Fixture
# folders and fuzz seeds hold data, not sources; their code files (generators, fake modules,
# servers) are sources all the same.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
case ${1:-} in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: tools/spdx.sh [--check]" >&2; exit 2 ;;
esac

files() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard
  else
    find . -type f -not -path './.git/*' -not -path './build*' -not -path '*/node_modules/*' |
      sed 's|^\./||'
  fi
}

# The comment that starts a line in this file's language; nothing for a file that is no source.
comment_of() {
  case $1 in
    fuzz/seeds/*) return ;;
    *.cpp | *.h | *.js | *.mjs | *.ts) echo "//" ;;
    *.cmake | */CMakeLists.txt | CMakeLists.txt | *.sh | *.py) echo "#" ;;
    *) false ;;
  esac && return
  # Otherwise a script with no suffix: named by its #! line.
  case ${1##*/} in
    *.*) ;;
    *) head -c 2 -- "$1" | grep -q '^#!' && echo "#" ;;
  esac
  return 0
}

licence_of() {
  case $1 in
    extension/* | page/*) echo MIT ;;
    *) echo GPL-3.0-or-later ;;
  esac
}

# The line number the licence line belongs at: 1, or after the #! line and a coding line.
place_of() {
  awk 'NR == 1 && /^#!/ { n = 1; next }
       NR == n + 1 && n == 1 && /^#.*coding[:=]/ { n = 2 }
       { exit } END { print n + 1 }' "$1"
}

bad=0
while IFS= read -r f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  c=$(comment_of "$f")
  [ -n "$c" ] || continue
  want="$c SPDX-License-Identifier: $(licence_of "$f")"
  at=$(place_of "$f")
  [ "$(sed -n "${at}p" "$f")" = "$want" ] && continue
  if [ $check = 1 ]; then
    echo "$f: line $at is not \"$want\"" >&2
    bad=1
    continue
  fi
  tmp=$(mktemp "$f.spdx.XXXXXX")
  # A licence line already among the first lines is replaced; otherwise the line is inserted.
  awk -v at="$at" -v want="$want" '
    NR < at { print; next }
    NR == at && /SPDX-License-Identifier:/ { print want; done = 1; next }
    NR == at { print want; done = 1 }
    NR > at && NR <= at + 2 && /SPDX-License-Identifier:/ { next }
    { print }
    END { if (!done) print want }' "$f" >"$tmp"
  chmod --reference="$f" "$tmp"
  mv -- "$tmp" "$f"
  echo "$f"
done < <(files)
exit $bad

# SPDX-License-Identifier: GPL-3.0-or-later
# The compiler cache for the build scripts (sourced): sets $launcher to ccache, or to nothing
# when it is missing or KV_CCACHE=0. Its folder is in the user's cache, so it outlives a clone:
# CI after a session, or a fresh clone, compiles only what changed. Paths under the source
# folder are hashed relative to it, so clones in other folders share the entries.
launcher=
if [ "${KV_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null; then
  launcher=ccache
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-10G}
fi

#!/bin/sh
# Runs a test program in a private mount namespace whose /usr/bin is an empty folder
# of its own (named in VANTREL_PRIVATE_USR_BIN), so a test can put a stand-in for a
# system program at its absolute path without touching the machine. /bin is /usr/bin
# on merged-/usr systems, so the program must need neither after the mount.
# Without user namespaces the program runs as it is, and tests that need the private
# folder skip.
set -u
if ! /usr/bin/unshare -rm /bin/true 2>/dev/null; then
  exec "$@"
fi
dir=$(/usr/bin/mktemp -d "${TMPDIR:-/tmp}/vantrel-usr-bin-XXXXXX") || exit 1
VANTREL_PRIVATE_USR_BIN="$dir" /usr/bin/unshare -rm /bin/sh -c \
  'mount --bind "$VANTREL_PRIVATE_USR_BIN" /usr/bin && exec "$@"' sh "$@"
rc=$?
/usr/bin/rm -rf "$dir"
exit $rc

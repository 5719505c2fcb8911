#!/bin/sh
# A scripted sudo stand-in. Appends its arguments to "$FAKE_NPM_STATE/sudo-args";
# "-n true" succeeds unless "$FAKE_NPM_STATE/sudo-mode" says "deny"; anything
# else after "-n" runs as the command, marked as run by the super-user.
state="${FAKE_NPM_STATE:?}"
echo "$*" >> "$state/sudo-args"
[ "$1" = "-n" ] || exit 1
shift
if [ "$1" = "true" ] && [ $# -eq 1 ]; then
  [ "$(cat "$state/sudo-mode" 2>/dev/null)" = "deny" ] && exit 1
  exit 0
fi
FAKE_AS_ROOT=1 exec "$@"

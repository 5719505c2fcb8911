#!/bin/sh
# A scripted npm stand-in. Appends its arguments, one line per run, to
# "$FAKE_NPM_STATE/npm-args", then acts as "$FAKE_NPM_STATE/npm-mode" says:
#   eacces  refuse with an EACCES error (unless run through the fake sudo)
#   noop    succeed and change nothing
#   other   lay out <prefix>/lib/node_modules/@openai/codex and clear the
#           "missing-native" marker beside its bin/codex
state="${FAKE_NPM_STATE:?}"
echo "$*" >> "$state/npm-args"
mode=$(cat "$state/npm-mode" 2>/dev/null)
prefix=""
while [ $# -gt 0 ]; do
  if [ "$1" = "--prefix" ]; then prefix="$2"; shift; fi
  shift
done
if [ "$mode" = "eacces" ] && [ -z "$FAKE_AS_ROOT" ]; then
  echo "npm ERR! code EACCES" >&2
  echo "npm ERR! Error: EACCES: permission denied, mkdir '$prefix/lib/node_modules/@openai'" >&2
  exit 243
fi
if [ "$mode" = "noop" ]; then exit 0; fi
pkg="$prefix/lib/node_modules/@openai/codex"
mkdir -p "$pkg/bin"
rm -f "$pkg/bin/missing-native"
echo "added 2 packages"
exit 0

#!/bin/bash
# `make run`: boots the simulated SoC with the default profile (its apps start
# from the profile), shows a request answered by the example service through
# socctl, and shuts the SoC down.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build/host}
socctl=$build/tools/socctl/socctl
export SOCSIM_RUN_DIR=$PWD/$build/run
rm -rf "$SOCSIM_RUN_DIR"

"$socctl" boot
trap '"$socctl" shutdown >/dev/null 2>&1 || true' EXIT

port=com.ostrell.keslin.example
# Command 1 (echo), little-endian, then the payload "hello, keslin".
payload=$(printf 'hello, keslin' | od -An -tx1 | tr -d ' \n')
request=01000000$payload
echo
echo "request to $port (normal world): $request"
reply=$("$socctl" send "$port" "$request")
echo "reply:                $reply"
# Hex of a little-endian 32-bit word at a byte offset of the reply.
word() { local h=${reply:$(($1 * 2)):8}; echo "0x${h:6:2}${h:4:2}${h:2:2}${h:0:2}"; }
text=$(sed 's/../\\x&/g' <<<"${reply:16}")
echo "  command $(word 0), status $(word 4), payload \"$(printf '%b' "$text")\""

echo
echo "apps:"
"$socctl" apps
echo
echo "log of example-main:"
"$socctl" log example-main

"$socctl" shutdown
trap - EXIT
echo
echo "SoC shut down."

#!/bin/bash
# `make run`: boots the simulated SoC with the default profile (its apps start
# from the profile), shows through socctl a request answered by the example
# service and a SHA-256 computed by the coprocessor's crypto engine for its
# hardware-manager client, the hardware manager's anti-rollback counters and
# its provisioning of the discrete chip, sternwold's system-state flags, a
# key wrapped through kennary, and the road of one boot-certificate-chain
# request (the coprocessor's DICE artifacts fetched by tessaroc through
# zelproxy, the mailbox and morvath; the chain answered, decoded and
# verified), and shuts the SoC down.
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

# The coprocessor crypto service hashes "abc" on the engine (command 12,
# SHA-256) for the hardware manager's identity; the normal world is refused.
port=com.ostrell.zel.dolvane.zel
morvath=6d6f7276-6174-6800-5a45-4c0000000001
request=0c000000000000000100000003000000616263
echo
echo "request to $port (as $morvath): $request"
reply=$("$socctl" send "$port" "$request" --cpu zel --uuid "$morvath")
echo "reply:                $reply"
echo "  command $(word 0), status $(word 4), SHA-256(\"abc\") ${reply:16}"
echo "the same request as the normal world:"
"$socctl" send "$port" "$request" --cpu zel 2>&1 || true

# The hardware manager's OTP port, as the mailbox delivery reaches it: the
# anti-rollback counters (command 0x58, ZELF then ZEL1), then the fuse fields
# it reads them from (key rows only as fingerprints).
echo
echo "mailbox command 0x58 to com.ostrell.zel.otp:"
"$socctl" mbox com.ostrell.zel.otp 0x58
"$socctl" otp ar_zelf ar_zel1 zel_qiv_psk

# Provisioning (command 0x53): the hardware manager sends the coprocessor's
# pre-shared key to the discrete chip, which keeps it and echoes it, and fuses
# both copies. Keys show only as fingerprints, the same on both sides.
echo
echo "mailbox command 0x53 to com.ostrell.zel.otp:"
"$socctl" mbox com.ostrell.zel.otp 0x53
"$socctl" otp zel_qiv_psk
echo "the discrete chip:"
"$socctl" qiv state

# The main processor's system-state flags (as a secure app) and the OTP
# manager's view of the same fuses.
echo
echo "system-state flags from sternwold:"
for flag in 1 2 3 4; do "$socctl" sysstate "$flag"; done
"$socctl" otp show | head -4

# The key-derivation bridge: a persistent KDN blob wrapped by zel-dolvane's
# key manager for kennary's peer (the raw key never leaves the coprocessor).
echo
echo "kennary, wrap a new key:"
"$socctl" kdn wrap

# The road of one boot-certificate-chain request. The coprocessor's first
# boot stage imports its DICE data into morvath (here synthetic data, made by
# the check of morvath's DICE port); with configuration flag 14 set, tessaroc
# fetches the coprocessor's artifacts at start-up through zelproxy's DICE
# relay, the mailbox (command 0x6e) and morvath's DICE port (command 110);
# a secure client (the key-store app) then asks tessaroc for the chain
# (command 4). The chain is printed decoded and verified independently
# (python3-cbor2, python3-cryptography).
py=python3
$py -c 'import cbor2, cryptography' 2>/dev/null || py=/usr/bin/python3
keystore=6b657973-746f-7265-0000-000000000001
bl1=$SOCSIM_RUN_DIR/first-stage-dice.bin
bcc=$SOCSIM_RUN_DIR/bcc.cbor
echo
echo "the coprocessor's first stage imports its DICE data (command 200 to com.ostrell.zel.dice):"
$py zel/app/morvath/testdata/dice_chain.py make "$bl1"
"$socctl" dice import "$bl1"
echo "configuration flag 14 (USE_ZEL_FOR_YQP) set; tessaroc starts:"
"$socctl" value cdt.flag.14 1 >/dev/null
"$socctl" restart tessaroc
echo "secure client $keystore asks com.ostrell.keslin.tessaroc for the boot certificate chain:"
if "$socctl" tessaroc bcc --uuid "$keystore" --out "$bcc" --timeout 30000; then
  echo "independent check of the chain:"
  $py tz/app/tessaroc/bcc_check.py chain "$bcc"
  echo "the same request from the normal world:"
  "$socctl" tessaroc bcc || true
else
  echo "(no answer: tessaroc opens its port once dolvane's hwkey gave its software"
  echo " chain's root key)"
fi
echo "the mailbox delivery's last commands:"
"$socctl" device zel_delivery | grep -E "delivered|cmd=0x6e" | tail -3
echo "log of tessaroc:"
"$socctl" log tessaroc

echo
echo "== the memory-protection apps: media protection id 7 on, as the normal world =="
"$socctl" start pravolen
"$socctl" start quessar
"$socctl" quessar 7 on || true

echo
echo "apps:"
"$socctl" apps
echo
echo "log of example-main:"
"$socctl" log example-main
echo "log of zel-dolvane:"
"$socctl" log zel-dolvane
echo "log of morvath:"
"$socctl" log morvath

"$socctl" shutdown
trap - EXIT
echo
echo "SoC shut down."

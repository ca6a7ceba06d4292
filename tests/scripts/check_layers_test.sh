#!/usr/bin/env bash
# scripts/check-layers: a tree with one include of each forbidden kind is
# refused with exactly those lines; the allowed kinds and the project itself
# pass.
set -euo pipefail
source_dir=$1
script="$source_dir/scripts/check-layers"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

put() {  # put FILE INCLUDED
  mkdir -p "$tree/$(dirname "$1")"
  printf '#include "%s"\n' "$2" >>"$tree/$1"
}
# Allowed: downwards, messages beside manager on modem, the server on both,
# tools on anything but the modem layer (the simulator not on serial either),
# a directory's own header.
put src/serial/ok.cc common/hresult.h
put src/messages/ok.cc modem/at_channel.h
put src/server/ok.cc messages/store.h
put src/server/ok.cc manager/rozazo.h
put tools/tarvelsms/ok.cc serial/serial.h
put tools/tarvelsms/ok.cc bus_client.h
# Forbidden.
put src/common/bad.h serial/serial.h
put src/modem/bad.cc manager/rozazo.h
put src/manager/bad.cc messages/store.h
put src/messages/bad.cc manager/rozazo.h
put src/messages/bad.cc server/bus_server.h
put tools/gsm-modem-sim/bad.cc modem/at_exchange.h
put tools/gsm-modem-sim/bad.cc serial/serial.h

status=0
out=$(/usr/bin/python3 "$script" "$tree") || status=$?
if [[ $status -ne 1 ]]; then
  echo "expected exit 1 on the bad tree, got $status"; echo "$out"; exit 1
fi
want="src/common/bad.h:1: common includes serial/
src/manager/bad.cc:1: manager includes messages/
src/messages/bad.cc:1: messages includes manager/
src/messages/bad.cc:2: messages includes server/
src/modem/bad.cc:1: modem includes manager/
tools/gsm-modem-sim/bad.cc:1: tools/gsm-modem-sim includes modem/
tools/gsm-modem-sim/bad.cc:2: tools/gsm-modem-sim includes serial/"
got=$(grep -o '^[^ ]* [^ ]* includes [^:]*' <<<"$out" | sort)
if [[ "$got" != "$want" ]]; then
  printf 'reported:\n%s\nwanted:\n%s\n' "$got" "$want"; exit 1
fi

/usr/bin/python3 "$script" "$source_dir"
echo "ok"

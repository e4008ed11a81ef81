#!/bin/sh
# Records the full-screen programs' output kept here: each runs on a
# pseudo-terminal under script(1), fed keys at a human pace. The files are
# fixtures; run this only to make them again (the bytes will differ a little).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
i=1
while [ $i -le 60 ]; do
  echo "line $i of the notes: the quick brown fox jumps over the lazy dog"
  i=$((i + 1))
done >notes.txt
rec() {  # rows cols command output
  timeout 20 script -q -c "stty rows $1 cols $2; export TERM=xterm-256color LANG=C.UTF-8; $3" \
    /dev/null >"$here/$4" 2>/dev/null
}
(sleep 0.5; printf '22j'; sleep 0.2; printf 'j'; sleep 0.1; printf 'j'; sleep 0.1
 printf 'j'; sleep 0.2; printf '\006'; sleep 0.2; printf 'ddp'; sleep 0.2
 printf 'Ohello there\033'; sleep 0.2; printf '\002'; sleep 0.2; printf 'k'; sleep 0.1
 printf ':q!\r') |
  rec 24 80 'vim -u NONE -N -i NONE -n -c "syntax on" notes.txt' vim.bin
(sleep 0.5; printf ' '; sleep 0.2; printf 'j'; sleep 0.1; printf 'jj'; sleep 0.2
 printf 'b'; sleep 0.2; printf 'k'; sleep 0.2; printf '/fox\r'; sleep 0.2; printf 'G'
 sleep 0.2; printf q) |
  rec 24 80 'less -R notes.txt' less.bin
rec 30 80 "/usr/bin/python3 $here/agent_tui.py" agent.bin </dev/null

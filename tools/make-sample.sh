#!/bin/sh
# Makes a small sample system under DIR: a netmail directory with received
# and unreceived messages, a hold directory with a gap, and MSGSHIFT.CFG.
# usage: make-sample.sh DIR MSGWRITE
set -eu
dir=$1
msgwrite=$2
rm -rf "$dir"
mkdir -p "$dir/netmail" "$dir/hold"
"$msgwrite" "$dir/netmail/1.msg" --attr 4 --subject "Received, will move" --body-size 600 --seed 1
"$msgwrite" "$dir/netmail/2.msg" --attr 0 --subject "Not received, stays" --body-size 300 --seed 2
"$msgwrite" "$dir/netmail/0012.msg" --attr 0x104 --subject "Received, will move" --body-size 900 --seed 3
"$msgwrite" "$dir/netmail/7.msg" --attr 4 --subject "ARCmail attached" --body-size 100 --seed 4
"$msgwrite" "$dir/hold/1.msg" --attr 4 --subject "Already in hold" --body-size 200 --seed 5
printf 'netmail ; the netmail directory\r\nhold ; where received messages go\r\n' > "$dir/MSGSHIFT.CFG"
echo "Sample made in $dir: netmail/ holds 1, 2, 0012 and 7; hold/ holds 1."

#!/usr/bin/env bash
# Runs one producer and one consumer of navo_compare_bench's roles, one of them under a
# profiler or counter, and prints both roles' report lines. For looking into one figure of
# the comparison table, not for the table itself (./dev bench makes that).
#
#   bench/profile_pair.sh BENCH TRANSPORT COUNT RATE MODE SIDE [COMMAND ...]
#     BENCH      build-bench/bench/navo_compare_bench
#     TRANSPORT  navo | dds | zmq-tcp | zmq-ipc
#     MODE       paced | pingpong | lossless
#     SIDE       consumer | producer: the one run under COMMAND
#   e.g. bench/profile_pair.sh build-bench/bench/navo_compare_bench navo 600 30 paced \
#          consumer perf stat -e task-clock,context-switches
set -euo pipefail

bench=$1 transport=$2 count=$3 rate=$4 mode=$5 side=$6
shift 6
wrap=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/producer-in" "$work/producer-out" "$work/consumer-out"

kind=$transport
case $transport in
  navo) target=profile-$$ ;;
  dds) target=profile_$$ ;;
  zmq-tcp) kind=zmq target='tcp://127.0.0.1:*' ;;
  zmq-ipc) kind=zmq target="ipc:///tmp/navo-profile-$$" ;;
  *) echo "unknown transport $transport" >&2; exit 2 ;;
esac

role() {  # role SIDE TARGET
  local run=()
  [[ $1 == "$side" ]] && run=("${wrap[@]}")
  "${run[@]}" "$bench" role "$kind" "$1" "$2" "$count" "$rate" "$mode" 1 1
}

role producer "$target" <"$work/producer-in" >"$work/producer-out" &
producer=$!
exec 3>"$work/producer-in" 4<"$work/producer-out"
if [[ $kind == zmq ]]; then
  read -r _ data back <&4
  role consumer "$data $back" >"$work/consumer-out" &
  consumer=$!
  exec 5<"$work/consumer-out"
else
  role consumer "$target" >"$work/consumer-out" &
  consumer=$!
  exec 5<"$work/consumer-out"
  read -r _ <&5  # ready
  echo go >&3
fi
read -r consumer_report <&5
read -r _ <&5  # latencies
wait "$consumer"
[[ $kind == zmq ]] || echo done >&3
read -r producer_report <&4
exec 3>&-
wait "$producer"
echo "consumer: $consumer_report"
echo "producer: $producer_report"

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
#
# With PROFILE_ACROSS=1 the two roles run on two hosts, as in the comparison's across-hosts
# scenario: two network namespaces joined by a veth pair (10.232.0.1 and .2), made here and
# removed on exit, navo in network scope (navo and zmq-tcp only; needs the right to make
# namespaces).
set -euo pipefail

bench=$1 transport=$2 count=$3 rate=$4 mode=$5 side=$6
shift 6
wrap=("$@")
work=$(mktemp -d)
producer_ns=profile-$$-a consumer_ns=profile-$$-b
made_hosts=0
cleanup() {
  rm -rf "$work"
  if ((made_hosts)); then
    ip netns del "$producer_ns" 2>/dev/null || true
    ip netns del "$consumer_ns" 2>/dev/null || true
  fi
}
trap cleanup EXIT
mkfifo "$work/producer-in" "$work/producer-out" "$work/consumer-out"

address=127.0.0.1
on_producer=() on_consumer=()
if [[ ${PROFILE_ACROSS:-0} == 1 ]]; then
  address=10.232.0.1
  made_hosts=1
  ip netns add "$producer_ns"
  ip netns add "$consumer_ns"
  ip link add "pfa$$" netns "$producer_ns" type veth peer name "pfb$$" netns "$consumer_ns"
  ip -n "$producer_ns" addr add "$address/24" dev "pfa$$"
  ip -n "$consumer_ns" addr add 10.232.0.2/24 dev "pfb$$"
  for ns in "$producer_ns" "$consumer_ns"; do ip -n "$ns" link set lo up; done
  ip -n "$producer_ns" link set "pfa$$" up
  ip -n "$consumer_ns" link set "pfb$$" up
  for _ in $(seq 50); do
    ip netns exec "$consumer_ns" ping -c 1 -W 1 "$address" >/dev/null 2>&1 && break
  done
  on_producer=(ip netns exec "$producer_ns" env NAVO_SCOPE=network)
  on_consumer=(ip netns exec "$consumer_ns" env NAVO_SCOPE=network)
fi

kind=$transport
case $transport in
  navo) target=profile-$$ ;;
  dds) target=profile_$$ ;;
  zmq-tcp) kind=zmq target="tcp://$address:*" ;;
  zmq-ipc) kind=zmq target="ipc:///tmp/navo-profile-$$" ;;
  *) echo "unknown transport $transport" >&2; exit 2 ;;
esac

role() {  # role SIDE TARGET
  local run=()
  if [[ $1 == producer ]]; then run=("${on_producer[@]}"); else run=("${on_consumer[@]}"); fi
  [[ $1 == "$side" ]] && run+=("${wrap[@]}")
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
read -r latencies <&5
wait "$consumer"
[[ $kind == zmq ]] || echo done >&3
read -r producer_report <&4
exec 3>&-
wait "$producer"
echo "consumer: $consumer_report"
echo "producer: $producer_report"
# The consumer's ages in µs, the first ten (connecting) left out, for paced runs.
read -r -a ages <<<"${latencies#lat}"
if ((${#ages[@]} > 10)); then
  printf '%s\n' "${ages[@]:10}" | sort -g | awk '{ v[NR] = $1 }
    END { printf "ages: p50 %s us, p99 %s us, of %d\n", v[int((NR - 1) * 0.5) + 1],
          v[int((NR - 1) * 0.99) + 1], NR }'
fi

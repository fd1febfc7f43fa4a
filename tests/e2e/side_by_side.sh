# Sourced by tests/e2e/run and bench/smoke: jobs run a few at a time, each reported as it ends.
#   side_by_side SLOTS COUNT START FINISH
# calls START i for i from 0 to COUNT-1, at most SLOTS of them running at once (START puts one job
# in the background as its last step), and FINISH i as each ends, in the order they end.
side_by_side() {
  local slots=$1 count=$2 start=$3 finish=$4 next=0 running=0 done_pid
  local -A jobs=()
  ((slots >= 1)) || slots=1
  while ((next < count || running > 0)); do
    while ((running < slots && next < count)); do
      "$start" "$next"
      jobs[$!]=$next
      next=$((next + 1)) running=$((running + 1))
    done
    done_pid=
    wait -n -p done_pid "${!jobs[@]}" || true
    if [[ -n $done_pid && -n ${jobs[$done_pid]:-} ]]; then
      "$finish" "${jobs[$done_pid]}"
      unset "jobs[$done_pid]"
      running=$((running - 1))
    fi
  done
}

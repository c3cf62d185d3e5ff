#!/usr/bin/env bash
# Checks the units with systemd-analyze verify: each is copied into a temporary
# folder with ExecStart pointing at the built program, and any complaint about
# it fails the check. A copy with a wrong setting must draw a complaint, or this
# machine's verify checks nothing and the check fails too.
#
# verify-units.sh <unit folder> <VemoExe> [<Zolt> [<ZoltExe>]]
# Exit 0: passed; 1: failed; 77: skipped (no systemd-analyze).
set -uo pipefail

if (($# < 2 || $# > 4)); then
  echo "usage: $0 <unit folder> <VemoExe> [<Zolt> [<ZoltExe>]]" >&2
  exit 1
fi
units=$1
declare -A programs=([VemoExe]=$2)
(($# >= 3)) && [[ -n $3 ]] && programs[Zolt]=$3
(($# >= 4)) && [[ -n $4 ]] && programs[ZoltExe]=$4

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "SKIP: systemd-analyze is not installed"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vemo-units-XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT

# Copies unit $1 into folder $2 with ExecStart running program $3.
copy_unit() {
  local name=$1 dir=$2 program=$3 line found=0
  mkdir -p "$dir"
  while IFS= read -r line || [[ -n $line ]]; do
    if [[ $line == "ExecStart=/opt/vemo/$name "* ]]; then
      line="ExecStart=\"$program\" ${line#"ExecStart=/opt/vemo/$name "}"
      found=1
    fi
    printf '%s\n' "$line"
  done <"$units/$name.service" >"$dir/$name.service"
  if ((!found)); then
    echo "FAIL: $name.service: no ExecStart=/opt/vemo/$name line" >&2
    return 1
  fi
}

# Prints what verify says about unit $1 in folder $2; fails when it complains.
verify_unit() {
  local name=$1 dir=$2 out rc complaints
  out=$(cd "$dir" && systemd-analyze verify --man=no "$dir/$name.service" 2>&1)
  rc=$?
  # The dedicated user exists only where the units are installed.
  complaints=$(grep -F -e "$name.service" -e "$dir" <<<"$out" | grep -v -i -E "(user|group).*vemo.*(not found|unknown|does not exist)")
  [[ -n $out ]] && printf '%s\n' "$out"
  [[ $rc -eq 0 && -z $complaints ]]
}

status=0
# A node-control restart exits with 75 and leaves the start to systemd; the
# node's clones outlive it. Without these the restart ends the node for good.
for setting in RestartForceExitStatus=75 SuccessExitStatus=75 KillMode=process; do
  if ! grep -qx "$setting" "$units/VemoExe.service"; then
    echo "FAIL: VemoExe.service lacks $setting" >&2
    status=1
  fi
done
# The controller's restart exits with 75 too, after it ended its job servers.
for setting in RestartForceExitStatus=75 SuccessExitStatus=75; do
  if ! grep -qx "$setting" "$units/ZoltExe.service"; then
    echo "FAIL: ZoltExe.service lacks $setting" >&2
    status=1
  fi
done
for name in VemoExe Zolt ZoltExe; do
  program=${programs[$name]-}
  [[ -n $program ]] || continue
  if [[ ! -x $program ]]; then
    if [[ $name != VemoExe ]]; then
      echo "skipped $name.service: $program is not built"
      continue
    fi
    echo "FAIL: $program is not built" >&2
    status=1
    continue
  fi
  copy_unit "$name" "$work/ok" "$program" || { status=1; continue; }
  if verify_unit "$name" "$work/ok"; then
    echo "ok $name.service"
  else
    echo "FAIL: systemd-analyze verify complains about $name.service" >&2
    status=1
  fi

  copy_unit "$name" "$work/broken" "$program" || { status=1; continue; }
  sed -i 's/^Type=notify$/Type=notifyy/' "$work/broken/$name.service"
  if verify_unit "$name" "$work/broken" >/dev/null; then
    echo "FAIL: systemd-analyze verify accepts a wrong Type= in $name.service; it checks nothing here" >&2
    status=1
  fi
  rm -rf "$work/broken"
done
exit $status

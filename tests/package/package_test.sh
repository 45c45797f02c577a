#!/usr/bin/env bash
# Steps of the package tests (see CMakeLists.txt); each is one ctest test.
#   build    cpack makes the .deb from the built executable
#   lintian  Debian's lintian finds no error or warning
#   unit     systemd-analyze verify accepts the unit
#   service  unpacked into a scratch root: postinst, the unit's ExecStart ships
#            files to ferrow-receiver, ExecStop stops it, prerm/postrm uninstall
#   tree     make install's self-contained folder, its modes, and a second
#            install that keeps the edited configuration
set -euo pipefail

step=$1
: "${BUILD_DIR:?}" "${WORK_DIR:?}"
out=$WORK_DIR/deb

fail() { echo "FAIL: $*" >&2; exit 1; }
mode() { stat -c %a "$1"; }
deb() {
  local f
  f=$(ls "$out"/ferrow_*.deb 2>/dev/null | head -n 1)
  [ -n "$f" ] || fail "no package in $out (package.build runs first)"
  echo "$f"
}

# Unpacks the package into $1 and its maintainer scripts into $1.control.
# Absolute links (conf -> /etc/ferrow ...) are pointed into the scratch root,
# which is how they resolve once the package is installed on a real root.
unpack() {
  local root=$1 link target
  rm -rf "$root" "$root.control"
  dpkg-deb -x "$(deb)" "$root"
  dpkg-deb -e "$(deb)" "$root.control"
  while IFS= read -r link; do
    target=$(readlink "$link")
    case $target in /*) ln -sfn "$root$target" "$link" ;; esac
  done < <(find "$root" -type l)
}

case $step in
build)
  rm -rf "$out"
  mkdir -p "$out"
  cpack --config "$BUILD_DIR/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 || {
    cat "$out/cpack.log" >&2
    fail "cpack"
  }
  dpkg-deb --info "$(deb)"
  dpkg-deb --contents "$(deb)"
  ;;

lintian)
  # Every tag is shown; errors and warnings fail. Overrides ship in the
  # package (usr/share/lintian/overrides/ferrow) with their reasons.
  lintian --fail-on error,warning --display-info --no-tag-display-limit "$(deb)"
  ;;

unit)
  root=$WORK_DIR/unit-root
  unpack "$root"
  # With --root the executables, the man page (Documentation=) and the units
  # it depends on are looked up in the scratch root: give it the system's
  # targets and slices. Warnings (an unknown value) count as failures too.
  cp /lib/systemd/system/*.target /lib/systemd/system/*.slice "$root/lib/systemd/system/"
  report=$(MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" \
    "$root/lib/systemd/system/ferrow.service" 2>&1) || fail "systemd-analyze verify: $report"
  [ -z "$report" ] || fail "systemd-analyze verify: $report"
  ;;

service)
  : "${FERROW_RECEIVER:?}"
  root=$WORK_DIR/root
  unpack "$root"
  unit=$root/lib/systemd/system/ferrow.service
  key() { sed -n "s/^$1=//p" "$unit"; }
  workdir=$root$(key WorkingDirectory)
  pidfile=$root$(key PIDFile)
  unit_umask=$(key UMask)
  [ -n "$unit_umask" ] || fail "the unit sets no UMask"

  receiver_pid=""
  cleanup() {
    local rc=$? f pid
    for f in "$root"/var/lib/ferrow/*.pid; do
      [ -f "$f" ] || continue
      pid=$(tr -dc 0-9 <"$f")
      [ -n "$pid" ] && [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$root/usr/lib/ferrow/ferrow" ] &&
        kill -9 "$pid" 2>/dev/null || true
    done
    [ -z "$receiver_pid" ] || kill "$receiver_pid" 2>/dev/null || true
    exit $rc
  }
  trap cleanup EXIT

  # Runs a command line of the unit as systemd would: its working directory,
  # umask, a new session, no standard input and systemd's minimal environment.
  as_unit() {
    local cmd
    read -r -a cmd <<<"$(key "$1")"
    (cd "$workdir" && umask "$unit_umask" &&
      exec timeout 150 env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin LANG=C.UTF-8 \
        setsid --wait "$root${cmd[0]}" "${cmd[@]:1}" </dev/null)
  }
  maint() { DPKG_ROOT=$root sh "$root.control/$1" "${@:2}"; }
  alive() { [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$root/usr/lib/ferrow/ferrow" ]; }

  maint postinst configure ""
  [ "$(mode "$root/var/lib/ferrow")" = 750 ] || fail "/var/lib/ferrow mode $(mode "$root/var/lib/ferrow")"
  [ "$(mode "$root/var/log/ferrow")" = 750 ] || fail "/var/log/ferrow mode $(mode "$root/var/log/ferrow")"
  [ "$(mode "$root/etc/ferrow/daemon.json")" = 600 ] || fail "daemon.json mode $(mode "$root/etc/ferrow/daemon.json")"
  grep -qx '/etc/ferrow/daemon.json' "$root.control/conffiles" || fail "daemon.json is not a conffile"

  mkdir -p "$WORK_DIR/received" "$WORK_DIR/logs"
  rm -f "$WORK_DIR"/received/* "$WORK_DIR"/logs/* "$WORK_DIR/receiver.port"
  "$FERROW_RECEIVER" --host 127.0.0.1 --port 0 --port-file "$WORK_DIR/receiver.port" \
    --data-dir "$WORK_DIR/received" --appids pkg-app >"$WORK_DIR/receiver.out" 2>&1 &
  receiver_pid=$!
  for _ in $(seq 100); do [ -s "$WORK_DIR/receiver.port" ] && break; sleep 0.1; done
  [ -s "$WORK_DIR/receiver.port" ] || fail "the receiver did not start"

  lines=3000
  for f in 1 2; do
    for i in $(seq "$lines"); do
      printf '{"#account_id":"u%d","#type":"track","#time":"2026-01-02 03:04:05.000","#event_name":"e","properties":{"f":%d,"seq":%d}}\n' \
        "$i" "$f" "$i"
    done >"$WORK_DIR/logs/app-$f.log"
  done
  total=$((2 * lines))

  # The operator's edit of the shipped example: receiver, app id, files.
  conf=$root/etc/ferrow/daemon.json
  sed -i -e "s|http://127.0.0.1:8991|http://127.0.0.1:$(cat "$WORK_DIR/receiver.port")|" \
    -e 's|replace-with-your-app-id|pkg-app|' -e "s|/var/log/app/\*.log|$WORK_DIR/logs/*.log|" "$conf"
  grep -q pkg-app "$conf" || fail "the example configuration changed shape: $(cat "$conf")"

  echo "== ExecStart"
  as_unit ExecStart || fail "ExecStart exited with $?"
  [ -s "$pidfile" ] || fail "no PIDFile $pidfile after ExecStart"
  daemon=$(cat "$pidfile")
  alive "$daemon" || fail "PIDFile names $daemon, not a running ferrow daemon"
  [ "$(readlink "/proc/$daemon/cwd")" = "$workdir" ] || fail "daemon runs in $(readlink "/proc/$daemon/cwd")"

  delivered=0
  for _ in $(seq 600); do
    delivered=$(cat "$WORK_DIR"/received/*.jsonl 2>/dev/null | wc -l)
    [ "$delivered" -ge "$total" ] && break
    sleep 0.2
  done
  [ "$delivered" -eq "$total" ] || fail "delivered $delivered of $total lines"
  [ -s "$root/var/lib/ferrow/meta/pkg-app/offset.json" ] ||
    for _ in $(seq 50); do [ -s "$root/var/lib/ferrow/meta/pkg-app/offset.json" ] && break; sleep 0.2; done
  [ -s "$root/var/lib/ferrow/meta/pkg-app/offset.json" ] || fail "no offset file under /var/lib/ferrow/meta"

  # /usr/bin/ferrow is a link; through it ferrow finds the same runtime folder.
  (cd "$workdir" && timeout 60 "$root/usr/bin/ferrow" start </dev/null) >"$WORK_DIR/second-start.out" 2>&1 || true
  grep -q "ferrow daemon process already exists, pid\[$daemon\]" "$WORK_DIR/second-start.out" ||
    fail "a start through /usr/bin/ferrow did not find the running daemon: $(cat "$WORK_DIR/second-start.out")"

  # What ferrow wrote under the unit's umask stays private.
  for f in "$root"/var/log/ferrow/*.log "$root/var/lib/ferrow/daemon.json"; do
    [ $(($(stat -c '%#a' "$f") & 07)) -eq 0 ] || fail "$f is readable by others ($(mode "$f"))"
  done

  # The main pid systemd tracks is the daemon, the supervisor of the transporter.
  transporter=$(cat "$root/var/lib/ferrow/transporter.pid")
  alive "$transporter" || fail "no running transporter $transporter"
  [ "$(awk '{print $4}' "/proc/$transporter/stat")" = "$daemon" ] ||
    fail "PIDFile names $daemon, which is not the transporter's parent"

  echo "== ExecStop"
  as_unit ExecStop || fail "ExecStop exited with $?"
  ! alive "$daemon" || fail "the daemon $daemon still runs"
  ! alive "$transporter" || fail "the transporter $transporter still runs"
  [ ! -e "$pidfile" ] || fail "ExecStop left $pidfile"

  echo "== uninstall of a running service"
  as_unit ExecStart || fail "second ExecStart exited with $?"
  daemon=$(cat "$pidfile")
  alive "$daemon" || fail "second start: no daemon"
  maint prerm remove
  ! alive "$daemon" || fail "prerm remove left the daemon $daemon running"
  maint postrm remove
  [ -s "$root/var/lib/ferrow/meta/pkg-app/offset.json" ] || fail "remove deleted the offsets"
  maint postrm purge
  for d in var/lib/ferrow var/log/ferrow etc/ferrow; do
    [ ! -e "$root/$d" ] || fail "purge left /$d"
  done
  echo "service OK: $delivered lines delivered, stopped, removed and purged"
  ;;

tree)
  prefix=$WORK_DIR/tree
  rm -rf "$prefix" "$WORK_DIR/destdir"
  cmake --install "$BUILD_DIR" --component tree --prefix "$prefix"
  [ -x "$prefix/ferrow" ] || fail "no executable"
  for d in conf runtime log; do
    [ "$(mode "$prefix/$d")" = 750 ] || fail "$d/ mode $(mode "$prefix/$d")"
  done
  [ "$(mode "$prefix/conf/daemon.json")" = 600 ] || fail "conf/daemon.json mode $(mode "$prefix/conf/daemon.json")"
  # An installation over an existing one keeps the operator's configuration.
  echo '{"push_url": "http://10.0.0.1:8991"}' >"$prefix/conf/daemon.json"
  cmake --install "$BUILD_DIR" --component tree --prefix "$prefix" | grep -q "Keeping: $prefix/conf/daemon.json" ||
    fail "the second install did not say it keeps conf/daemon.json"
  grep -q 10.0.0.1 "$prefix/conf/daemon.json" || fail "the second install replaced conf/daemon.json"
  # DESTDIR stages below another root.
  DESTDIR=$WORK_DIR/destdir cmake --install "$BUILD_DIR" --component tree --prefix /opt/ferrow >/dev/null
  [ -x "$WORK_DIR/destdir/opt/ferrow/ferrow" ] && [ -f "$WORK_DIR/destdir/opt/ferrow/conf/daemon.json" ] ||
    fail "DESTDIR install"
  echo "tree OK"
  ;;

*)
  fail "unknown step $step"
  ;;
esac

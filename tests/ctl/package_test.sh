#!/usr/bin/env bash
# Packs the build directory's postwick and postwickctl with CPack and checks
# the package without installing it: its contents, conffile, dependencies,
# lintian's errors, and that both programs run from an extracted copy.
#   package_test.sh BUILD_DIR
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

if ! (cd "$build" && cpack -G DEB -B "$tmp/out") >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  fail "cpack"
fi
deb=$(ls "$tmp"/out/postwick_*.deb)

dpkg-deb -c "$deb" | awk '{print $NF}' >"$tmp/contents"
for f in ./usr/sbin/postwick ./usr/sbin/postwickctl ./etc/postwick/config.yaml \
         ./lib/systemd/system/postwick.service \
         ./usr/share/doc/postwick/examples/nftables.conf ./usr/share/doc/postwick/examples/iptables.rules \
         ./usr/share/doc/postwick/README.md \
         ./usr/share/postwick/grafana-dashboard.json ./usr/share/postwick/prometheus-alerts.yaml; do
  grep -qx -- "$f" "$tmp/contents" || fail "$f is not in the package"
done

dpkg-deb -e "$deb" "$tmp/control"
grep -qx /etc/postwick/config.yaml "$tmp/control/conffiles" || fail "config.yaml is not a conffile"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libhiredis libyaml-cpp libfmt libnetfilter-queue1 libprometheus-cpp-core libuuid1 nftables; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb -x "$deb" "$tmp/root"
grep -qx 'ExecStart=/usr/sbin/postwick -config /etc/postwick/config.yaml' \
  "$tmp/root/lib/systemd/system/postwick.service" || fail "the unit does not start /usr/sbin/postwick"
"$tmp/root/usr/sbin/postwick" -h >"$tmp/daemon-help" 2>&1 || fail "postwick -h: $(cat "$tmp/daemon-help")"
grep -q -- '-config' "$tmp/daemon-help" || fail "postwick -h printed no usage"
"$tmp/root/usr/sbin/postwickctl" -h >"$tmp/ctl-help" 2>&1 || fail "postwickctl -h: $(cat "$tmp/ctl-help")"
grep -q 'Usage: postwickctl' "$tmp/ctl-help" || fail "postwickctl -h printed no usage"

if command -v lintian >/dev/null; then
  lintian "$deb" >"$tmp/lintian" 2>&1 || true
  cat "$tmp/lintian"
  # Accepted: the maintainer address is a placeholder set at build time, and
  # the project states no licence for a copyright file to name.
  if grep '^E: ' "$tmp/lintian" | grep -vE ' (bogus-mail-host|bogus-mail-host-in-debian-changelog|no-copyright-file)( |$)'; then
    fail "lintian errors"
  fi
else
  echo "lintian not installed; skipped"
fi
echo "package ok: $deb"

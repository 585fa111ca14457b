#!/bin/sh
# Builds the Debian package from the build tree given, unpacks it into a
# scratch root and runs the packaged kiv from there. Exit 77: skipped.
set -e
build=$1
if ! command -v dpkg-deb >/dev/null 2>&1 || ! command -v cpack >/dev/null 2>&1; then
	echo "dpkg-deb or cpack missing: package test skipped"
	exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Packaging reads the build tree only; its staging and output go to scratch.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1 || {
	cat "$scratch/cpack.log"
	exit 1
}
deb=$(ls "$scratch"/out/*.deb)
dpkg-deb -x "$deb" "$scratch/root"
root=$scratch/root/usr
for f in bin/kiv share/man/man1/kiv.1 share/bash-completion/completions/kiv \
	share/doc/kiv/examples/randread-4k-qd32.kiv; do
	[ -f "$root/$f" ] || { echo "missing from the package: $f"; exit 1; }
done
version=$("$root/bin/kiv" --version)
expected=$("$build/kiv" --version)
[ "$version" = "$expected" ] || { echo "packaged kiv says '$version', want '$expected'"; exit 1; }
dpkg-deb -f "$deb" Package Version
echo "package ok: $deb"

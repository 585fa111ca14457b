#!/bin/sh
# The default job of the run command (run.sh): a short mixed random read/write job on a file
# in a temporary directory, printing whatever report kiv produces.
set -e
KIV=${1:?kiv binary}
DIR=${2:-$(mktemp -d /tmp/kiv-run.XXXXXX)}
mkdir -p "$DIR"
trap 'rm -rf "$DIR"' EXIT
echo "kiv default job in $DIR"
"$KIV" --name=default --ioengine="${KIV_ENGINE:-psync}" --rw=randrw --bs=4k --size=64m \
	--runtime=3 --time_based --filename="$DIR/kiv.default.0"

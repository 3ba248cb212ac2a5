#!/usr/bin/env bash
# pack_archive.sh ARCHIVE STAGE_DIR SOURCE_DIR BUILD_DIR PROGRAM...
# Checks each program is static, carries no build path and needs no
# name-service module of the C library, then packs the programs, README.md,
# docs/guide.md with its picture and SHA256SUMS below one folder named after the archive.
# The same inputs give the same bytes: names sorted, owner 0, fixed modes,
# every time the commit's (SOURCE_DATE_EPOCH when set), gzip without a name
# or time of its own.
set -euo pipefail
archive=$1 stage=$2 src=$3 build=$4
shift 4
name=$(basename "$archive" .tar.gz)

for program in "$@"; do
    what=$(basename "$program")
    libraries=$(LC_ALL=C ldd "$program" 2>&1 || true)
    if [ "$libraries" != "	not a dynamic executable" ]; then
        echo "pack_archive: $what is linked dynamically" >&2
        exit 1
    fi
    # The C library loads its name-service modules at run time; a static
    # program that resolves names or users would need them after all.
    if grep -qF "nsswitch.conf" "$program"; then
        echo "pack_archive: $what uses the C library's name-service switch" >&2
        exit 1
    fi
    for dir in "$src" "$build"; do
        if grep -qF "$dir/" "$program"; then
            echo "pack_archive: $what carries the build path $dir" >&2
            exit 1
        fi
    done
done

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null || echo 0)
fi

rm -rf "$stage"
mkdir -p "$stage/$name/docs"
for program in "$@"; do
    install -m 0755 "$program" "$stage/$name/"
done
install -m 0644 "$src/README.md" "$stage/$name/"
install -m 0644 "$src/docs/guide.md" "$src/docs/triage_report.png" "$stage/$name/docs/"
(
    cd "$stage/$name"
    find . -type f | sed 's|^\./||' | LC_ALL=C sort | xargs sha256sum >../SHA256SUMS
)
install -m 0644 "$stage/SHA256SUMS" "$stage/$name/"
LC_ALL=C tar -C "$stage" --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" \
    --owner=0 --group=0 --numeric-owner --mode='u=rwX,go=rX' -cf - "$name" |
    gzip -9 -n >"$archive.tmp"
mv "$archive.tmp" "$archive"
echo "$archive"

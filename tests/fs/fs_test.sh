#!/usr/bin/env bash
# tarvikfs through a real mount, as a user runs it.
#   fs_test.sh CASE TARVIKFS TARVIK MAKE_TVK
# Each case mounts in a scratch folder of its own and always unmounts.
# Exit 77 (skipped) where /dev/fuse is absent or mounting is not allowed.
set -uo pipefail
case_name=$1 FS=$2 TOOL=$3 MAKE=$4
CORPUS=${TARVIK_CORPUS:-@DEFAULT_CORPUS@}
failures=0

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

[ -c /dev/fuse ] || skip "/dev/fuse is absent: the FUSE tests cannot run here"
command -v fusermount3 >/dev/null || skip "fusermount3 is not installed (Debian package fuse3)"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvikfs-test.XXXXXX")
pids=()
mounts=()
other_mounts=()
cleanup() {
    local m p
    for m in "${mounts[@]}"; do
        if mountpoint -q "$m" 2>/dev/null; then fusermount3 -u "$m" 2>/dev/null || fusermount3 -u -z "$m"; fi
    done
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done  # only the mounts this test started, by id
    for m in "${other_mounts[@]}"; do umount "$m" 2>/dev/null; done
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# start ARCHIVE MOUNTPOINT [OPTION...]: mounts in the foreground of a
# background job; its log goes to MOUNTPOINT.log, its id to $mount_pid.
start() {
    local archive=$1 mnt=$2
    shift 2
    mkdir -p "$mnt"
    "$FS" -f "$@" "$archive" "$mnt" 2>"$mnt.log" &
    mount_pid=$!
    pids+=("$mount_pid")
    mounts+=("$mnt")
    local i
    for i in $(seq 200); do
        mountpoint -q "$mnt" && return 0
        kill -0 "$mount_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "mount of $archive at $mnt failed:"
    cat "$mnt.log"
    return 1
}

# stop MOUNTPOINT: unmounts and waits for the mount process of $mount_pid.
stop() {
    fusermount3 -u "$1" || { fail "fusermount3 -u $1"; return 1; }
    wait "$mount_pid"
    local rc=$?
    [ "$rc" -eq 0 ] || fail "tarvikfs ended with status $rc after fusermount3 -u"
    kill -0 "$mount_pid" 2>/dev/null && fail "tarvikfs still runs after fusermount3 -u"
    return 0
}

# Can this machine mount at all? libfuse or fusermount3 says so when not.
mkdir -p "$scratch/probe/empty"
if ! start "$scratch/probe/empty" "$scratch/probe/mnt"; then
    if grep -q -e 'fuse' -e 'Permission denied' -e 'Operation not permitted' "$scratch/probe/mnt.log"; then
        skip "FUSE mounts do not work here: $(head -1 "$scratch/probe/mnt.log")"
    fi
    echo "FAILED: tarvikfs could not mount an empty folder"
    exit 1
fi
stop "$scratch/probe/mnt"

# The tool's forms: tagged by default with --no-check, or plain by default with --check.
no_check="" check=""
"$TOOL" --help 2>&1 | grep -q -- '--no-check' && no_check="--no-check"
"$TOOL" --help 2>&1 | grep -q -E -- '(^|[ ,])--check' && check="--check"

# restorings LOG NAME: how many times the mount restored the TVK file NAME.
restorings() { grep -c -F -x "tarvikfs: restoring: $2" "$1"; }

# Photos of the corpus that the tool must accept.
accepted() {
    awk -F'\t' 'NR > 1 && $16 == "accept" && $1 !~ /^large\// { print $1 }' "$CORPUS/MANIFEST.tsv"
}

# Two small photos of the project's own (the corpus is for the cases that say so).
small_photo() { echo "@CASES_DIR@/progressive_refined_420.jpg"; }
other_photo() { echo "@CASES_DIR@/restart_1.jpg"; }

case "$case_name" in

roundtrip)
    # A tree of corpus photos under camera names, compressed by the tool
    # (tagged and plain by turns; a photo the tool does not convert stays a
    # JPEG), with sidecar files and folders: the mount shows the tree again.
    [ -f "$CORPUS/MANIFEST.tsv" ] || skip "no corpus at $CORPUS (set TARVIK_CORPUS)"
    orig=$scratch/orig arch=$scratch/archive mnt=$scratch/mnt
    mkdir -p "$orig/empty folder" "$arch"
    i=0
    while read -r rel; do
        i=$((i + 1))
        dir=$orig/$(dirname "$rel")/sub$((i % 3))
        mkdir -p "$dir"
        case $((i % 4)) in
        0) name=$(printf 'IMG_%04d.JPG' "$i") ;;
        1) name="photo $i.jpeg" ;;
        2) name="p$i.jpg" ;;
        3) name="my photo $i.JPE" ;;
        esac
        cp "$CORPUS/$rel" "$dir/$name"
        [ $((i % 5)) -eq 0 ] && echo "<x:xmpmeta/>" >"$dir/$name.xmp"
    done < <(accepted)
    [ "$i" -gt 10 ] || fail "only $i corpus photos"
    (cd "$orig" && find . -type d) | while read -r d; do mkdir -p "$arch/$d"; done
    converted=0
    while IFS= read -r -d '' f; do
        rel=${f#"$orig"/}
        case "$rel" in
        *.xmp) cp -p "$f" "$arch/$rel"; continue ;;
        *.jpg) out=$arch/${rel%.jpg}.tvk ;;
        *) out=$arch/$rel.tvk ;;
        esac
        if [ $((converted % 2)) -eq 0 ]; then form=$check; else form=$no_check; fi
        if "$TOOL" -q $form "$f" -o "$out" 2>/dev/null; then
            converted=$((converted + 1))
        else
            cp -p "$f" "$arch/$rel"
        fi
    done < <(find "$orig" -type f -print0)
    [ "$converted" -gt 10 ] || fail "only $converted photos converted"
    start "$arch" "$mnt" -j 4 || exit 1
    diff -r "$orig" "$mnt" || fail "diff -r between the originals and the mount"
    diff <(cd "$orig" && find . | sort) <(cd "$mnt" && find . | sort) || fail "find lists other names"
    sizes() { (cd "$1" && find . -type f -print0 | sort -z | du --apparent-size -b --files0-from=-); }
    diff <(sizes "$orig") <(sizes "$mnt") || fail "du --apparent-size differs"
    sums() { (cd "$1" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
    diff <(sums "$orig") <(sums "$mnt") || fail "sha256sum differs"
    # Read through mmap, as viewers often do: the same bytes.
    mapped() {
        python3 - "$1" <<'PY'
import hashlib, mmap, os, sys
root = sys.argv[1]
for d, _, files in sorted(os.walk(root)):
    for f in sorted(files):
        p = os.path.join(d, f)
        with open(p, "rb") as fh:
            size = os.fstat(fh.fileno()).st_size
            data = mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ)[:] if size else b""
        print(hashlib.sha256(data).hexdigest(), os.path.relpath(p, root))
PY
    }
    diff <(mapped "$orig") <(mapped "$mnt") || fail "mmap reads differ"
    # A viewer's decoder (ImageMagick) sees the same pixels.
    if command -v identify >/dev/null; then
        pixels() { (cd "$1" && find . -type f ! -name '*.xmp' -print0 | sort -z |
                    xargs -0 identify -quiet -format '%i %w %h %#\n' 2>/dev/null); }
        diff <(pixels "$orig") <(pixels "$mnt") || fail "identify sees other images"
    fi
    cp -r "$mnt/" "$scratch/copy"
    diff -r "$orig" "$scratch/copy" || fail "cp -r of the mount differs from the originals"
    if command -v rsync >/dev/null; then
        changes=$(rsync -rn --checksum --itemize-changes "$orig/" "$mnt/")
        [ -z "$changes" ] || fail "rsync --checksum sees differences: $changes"
    fi
    stop "$mnt"
    ;;

names)
    # ARCHIVE NAME | HOW IT IS MADE | SHOWN NAME (- not shown) | WHOSE BYTES
    photo=$(small_photo) other=$(other_photo)
    arch=$scratch/archive mnt=$scratch/mnt
    mkdir -p "$arch"
    table=$(cat <<'TABLE'
IMG_0001.JPG.tvk|plain|IMG_0001.JPG|photo
a.jpeg.tvk|check|a.jpeg|photo
x.tvk|plain|x.jpg|photo
y.TVK|plain|y.jpg|photo
noext.tvk|plain|noext.jpg|photo
v.jpg.bak|plain|v.jpg.jpg|photo
raw|plain|raw.jpg|photo
my photo.JPE.tvk|plain|my photo.JPE|photo
real.tvk|plain|-|-
real.jpg|jpeg|real.jpg|other
b.jpg.tvk|plain|b.jpg|photo
b.tvk|plain-other|-|-
notes.tvk|text|notes.tvk|text
album.tvk|dir|album.tvk|dir
IMG_0002.JPG.tvk|record|IMG_0002.JPG|photo
bare.tvk|record|bare|photo
u.jpg.bak.tvk|record|u.jpg.bak|photo
w.jpg.bak.tvk|plain|w.jpg.bak.jpg|photo
c.TVK|plain-other|-|-
c.jpg.tvk|record|c.jpg|photo
TABLE
)
    while IFS='|' read -r name how shown bytes; do
        case "$how" in
        plain) "$MAKE" "$photo" "$arch/$name" ;;
        plain-other) "$MAKE" "$other" "$arch/$name" ;;
        check) "$MAKE" --check "$photo" "$arch/$name" ;;
        record) "$MAKE" --record "$photo" "$arch/$name" ;;
        jpeg) cp "$other" "$arch/$name" ;;
        text) printf 'not a photo\n' >"$arch/$name" ;;
        dir) mkdir "$arch/$name" ;;
        esac
    done <<<"$table"
    start "$arch" "$mnt" || exit 1
    expected=$(awk -F'|' '$3 != "-" { print $3 }' <<<"$table" | sort)
    listed=$(ls -A "$mnt" | sort)
    [ "$listed" = "$expected" ] || fail "ls shows
$listed
instead of
$expected"
    while IFS='|' read -r name how shown bytes; do
        [ "$shown" = "-" ] && { [ -e "$mnt/$name" ] && fail "$name is shown under its own name"; continue; }
        case "$bytes" in
        photo) cmp -s "$mnt/$shown" "$photo" || fail "$shown ($name) is not the photo" ;;
        other) cmp -s "$mnt/$shown" "$other" || fail "$shown ($name) is not the other photo" ;;
        text) [ "$(cat "$mnt/$shown")" = "not a photo" ] || fail "$shown is not the text file" ;;
        dir) [ -d "$mnt/$shown" ] || fail "$shown is not a folder" ;;
        esac
        [ "$name" != "$shown" ] && [ -e "$mnt/$name" ] && fail "$name is also shown under its own name"
    done <<<"$table"
    grep -q 'not shown: real.tvk (real.jpg is a file of the archive)' "$mnt.log" ||
        fail "the log does not name real.tvk: $(cat "$mnt.log")"
    grep -q 'not shown: b.tvk (b.jpg.tvk shows as b.jpg)' "$mnt.log" ||
        fail "the log does not name b.tvk: $(cat "$mnt.log")"
    grep -q 'not shown: c.TVK (c.jpg.tvk shows as c.jpg)' "$mnt.log" ||
        fail "the log does not name c.TVK: $(cat "$mnt.log")"
    stop "$mnt"
    ;;

sizes)
    # Sizes, times and permission bits. A tagged file's size comes from its
    # tag; a file without a recorded size is restored once, at its first
    # stat, however often it is looked at.
    photo=$(small_photo)
    arch=$scratch/archive mnt=$scratch/mnt
    mkdir -p "$arch"
    "$MAKE" "$photo" "$arch/plain.tvk"
    "$MAKE" --check "$photo" "$arch/tagged.tvk"
    chmod 0640 "$arch/plain.tvk"
    touch -d '2011-05-06 07:08:09.123456789' "$arch/plain.tvk"
    start "$arch" "$mnt" -v || exit 1
    want=$(stat -c %s "$photo")
    for n in plain tagged; do
        for k in 1 2 3; do
            got=$(stat -c %s "$mnt/$n.jpg")
            [ "$got" = "$want" ] || fail "$n.jpg: size $got instead of $want"
        done
        ls -l "$mnt" >/dev/null
        [ "$(restorings "$mnt.log" "$n.tvk")" -le 1 ] || fail "$n.tvk restored more than once for its size"
    done
    [ "$(restorings "$mnt.log" tagged.tvk)" -eq 0 ] || fail "tagged.tvk restored for its size"
    [ "$(stat -c %a "$mnt/plain.jpg")" = 640 ] || fail "permission bits $(stat -c %a "$mnt/plain.jpg") instead of 640"
    [ "$(stat -c %y "$mnt/plain.jpg")" = "$(stat -c %y "$arch/plain.tvk")" ] ||
        fail "modification time $(stat -c %y "$mnt/plain.jpg") instead of the TVK file's"
    [ "$(stat -c %F "$mnt/plain.jpg")" = "regular file" ] || fail "not a regular file"
    # Opening after the stat takes no second restoring (the cache has it).
    cmp -s "$mnt/plain.jpg" "$photo" || fail "plain.jpg differs"
    [ "$(restorings "$mnt.log" plain.tvk)" -eq 1 ] || fail "plain.tvk restored $(restorings "$mnt.log" plain.tvk) times"
    stop "$mnt"
    ;;

eviction)
    # A cache that holds one photo: reading A, B, A restores A twice; one
    # that holds both restores it once. The bytes are right every time.
    a=$(small_photo) b=$(other_photo)
    arch=$scratch/archive
    mkdir -p "$arch"
    "$MAKE" --check "$a" "$arch/a.tvk"
    "$MAKE" --check "$b" "$arch/b.tvk"
    big=$(($(stat -c %s "$a") > $(stat -c %s "$b") ? $(stat -c %s "$a") : $(stat -c %s "$b")))
    for row in "$((big + 100))|2" "1M|1" "0|2"; do
        size=${row%|*} want=${row#*|}
        mnt=$scratch/mnt-$size
        start "$arch" "$mnt" -v --cache-size "$size" || exit 1
        for f in a b a; do cmp -s "$mnt/$f.jpg" "$([ $f = a ] && echo "$a" || echo "$b")" || fail "$f.jpg differs"; done
        got=$(restorings "$mnt.log" a.tvk)
        [ "$got" -eq "$want" ] || fail "--cache-size $size: a.tvk restored $got times instead of $want"
        stop "$mnt"
    done
    ;;

damaged)
    # A damaged file gives an I/O error on open and no bytes, and the log says
    # which and why; the other files of the folder read as ever.
    photo=$(small_photo)
    arch=$scratch/archive mnt=$scratch/mnt
    mkdir -p "$arch"
    "$MAKE" --check "$photo" "$arch/good.tvk"
    "$MAKE" --check "$photo" "$arch/flipped.tvk"
    "$MAKE" "$photo" "$arch/cut.tvk"
    "$MAKE" --check "$photo" "$arch/tag.tvk"
    printf '\x09' | dd of="$arch/tag.tvk" bs=1 seek=7 conv=notrunc status=none  # the tag's version byte
    size=$(stat -c %s "$arch/flipped.tvk")
    # one bit of the last bytes: the tag's hash catches it
    printf "$(printf '\\%03o' $(($(od -An -tu1 -j $((size - 20)) -N1 "$arch/flipped.tvk") ^ 4)))" |
        dd of="$arch/flipped.tvk" bs=1 seek=$((size - 20)) conv=notrunc status=none
    head -c $(($(stat -c %s "$arch/cut.tvk") / 2)) "$arch/cut.tvk" >"$arch/cut.tmp" && mv "$arch/cut.tmp" "$arch/cut.tvk"
    start "$arch" "$mnt" || exit 1
    [ "$(ls "$mnt" | sort | tr '\n' ' ')" = "cut.jpg flipped.jpg good.jpg tag.jpg " ] || fail "ls: $(ls "$mnt")"
    for n in flipped cut tag; do
        out=$scratch/$n.out
        if cat "$mnt/$n.jpg" >"$out" 2>"$scratch/$n.err"; then
            fail "$n.jpg was read"
        fi
        grep -q 'Input/output error' "$scratch/$n.err" || fail "$n.jpg: $(cat "$scratch/$n.err")"
        [ -s "$out" ] && fail "$n.jpg gave $(stat -c %s "$out") bytes"
        grep -q "^tarvikfs: $n.tvk: cannot be restored: ." "$mnt.log" || fail "the log does not name $n.tvk"
    done
    grep -q "^tarvikfs: tag.tvk: cannot be restored: damaged integrity tag" "$mnt.log" ||
        fail "the log does not say that tag.tvk has a damaged tag"
    cmp -s "$mnt/good.jpg" "$photo" || fail "good.jpg differs"
    stop "$mnt"
    ;;

concurrent)
    # Readers of one file at the same time share one restoring; readers of
    # several files are served on several threads.
    [ -f "$CORPUS/MANIFEST.tsv" ] || skip "no corpus at $CORPUS (set TARVIK_CORPUS)"
    arch=$scratch/archive mnt=$scratch/mnt
    mkdir -p "$arch"
    big=$CORPUS/large/$(ls "$CORPUS/large" | head -1)
    "$MAKE" --check "$big" "$arch/big.tvk"
    photos=()
    while read -r rel; do photos+=("$CORPUS/$rel"); done < <(accepted | grep '^camera/' | head -6)
    for k in "${!photos[@]}"; do "$MAKE" "${photos[$k]}" "$arch/p$k.tvk"; done
    start "$arch" "$mnt" -v -j 3 || exit 1
    for r in $(seq 8); do cmp "$mnt/big.jpg" "$big" >"$scratch/r$r" 2>&1 & done
    for k in "${!photos[@]}"; do cmp "$mnt/p$k.jpg" "${photos[$k]}" >"$scratch/p$k" 2>&1 & done
    wait $(jobs -p | grep -v -x "$mount_pid")
    for r in $(seq 8); do [ -s "$scratch/r$r" ] && fail "reader $r: $(cat "$scratch/r$r")"; done
    for k in "${!photos[@]}"; do [ -s "$scratch/p$k" ] && fail "p$k: $(cat "$scratch/p$k")"; done
    got=$(restorings "$mnt.log" big.tvk)
    [ "$got" -eq 1 ] || fail "8 readers of big.jpg: $got restorings instead of 1"
    stop "$mnt"
    # Readers of several files at once through a cache that holds about two
    # of them: files leave it while others are restored and read; every
    # reader gets the right bytes.
    small_cache=$(( $(stat -c %s "${photos[0]}") + $(stat -c %s "${photos[1]}") ))
    mnt=$scratch/mnt-small
    start "$arch" "$mnt" -v -j 2 --cache-size "$small_cache" || exit 1
    for round in 1 2 3; do
        for k in "${!photos[@]}"; do cmp "$mnt/p$k.jpg" "${photos[$k]}" >"$scratch/s$round-$k" 2>&1 & done
    done
    wait $(jobs -p | grep -v -x "$mount_pid")
    for round in 1 2 3; do
        for k in "${!photos[@]}"; do [ -s "$scratch/s$round-$k" ] && fail "small cache, p$k: $(cat "$scratch/s$round-$k")"; done
    done
    grep -q '^tarvikfs: evicted: ' "$mnt.log" || fail "nothing left the small cache"
    stop "$mnt"
    ;;

unmount)
    # In the background (no -f): fusermount3 -u leaves no process. In the
    # foreground: SIGTERM unmounts, status 0.
    photo=$(small_photo)
    arch=$scratch/archive mnt=$scratch/mnt
    mkdir -p "$arch" "$mnt"
    "$MAKE" "$photo" "$arch/a.tvk"
    "$FS" "$arch" "$mnt" || { fail "tarvikfs in the background: status $?"; exit 1; }
    mounts+=("$mnt")
    mountpoint -q "$mnt" || fail "not mounted when tarvikfs returned"
    cmp -s "$mnt/a.jpg" "$photo" || fail "a.jpg differs"
    daemon=$(pgrep -f -x "$FS $arch $mnt")
    [ -n "$daemon" ] || fail "no mount process found"
    fusermount3 -u "$mnt" || fail "fusermount3 -u"
    for i in $(seq 100); do [ -n "$daemon" ] && kill -0 $daemon 2>/dev/null || break; sleep 0.05; done
    [ -n "$daemon" ] && kill -0 $daemon 2>/dev/null && fail "the mount process $daemon still runs after fusermount3 -u"
    mountpoint -q "$mnt" && fail "still mounted"
    start "$arch" "$mnt" || exit 1
    cmp -s "$mnt/a.jpg" "$photo" || fail "a.jpg differs"
    kill -TERM "$mount_pid"
    wait "$mount_pid"
    rc=$?
    [ "$rc" -eq 0 ] || fail "status $rc after SIGTERM"
    mountpoint -q "$mnt" && fail "still mounted after SIGTERM"
    grep -q "^.* $mnt fuse" /proc/mounts && fail "still in /proc/mounts"
    ;;

readonly)
    # Every change is refused with "Read-only file system"; the archive stays as it was.
    photo=$(small_photo)
    arch=$scratch/archive mnt=$scratch/mnt
    mkdir -p "$arch/d"
    "$MAKE" "$photo" "$arch/a.tvk"
    echo text >"$arch/t.txt"
    before=$(cd "$arch" && find . -printf '%p %s %T@ %m\n' | sort)
    start "$arch" "$mnt" -o rw || exit 1  # read-only whatever the options say
    attempts=(
        "echo x > '$mnt/a.jpg'"
        "echo x >> '$mnt/t.txt'"
        "touch '$mnt/new'"
        "mkdir '$mnt/e'"
        "rm '$mnt/a.jpg'"
        "rmdir '$mnt/d'"
        "mv '$mnt/t.txt' '$mnt/u.txt'"
        "chmod 0777 '$mnt/a.jpg'"
        "touch '$mnt/a.jpg'"
        "ln -s a.jpg '$mnt/l'"
        "truncate -s 0 '$mnt/t.txt'"
    )
    for a in "${attempts[@]}"; do
        if err=$(bash -c "$a" 2>&1); then fail "allowed: $a"; fi
        case "$err" in *"Read-only file system"*) ;; *) fail "$a: $err" ;; esac
    done
    after=$(cd "$arch" && find . -printf '%p %s %T@ %m\n' | sort)
    [ "$before" = "$after" ] || fail "the archive changed"
    stop "$mnt"
    ;;

changes)
    # Files added, removed and replaced in the archive are seen at the next lookup.
    a=$(small_photo) b=$(other_photo)
    arch=$scratch/archive mnt=$scratch/mnt
    mkdir -p "$arch"
    "$MAKE" "$a" "$arch/one.tvk"
    start "$arch" "$mnt" || exit 1
    cmp -s "$mnt/one.jpg" "$a" || fail "one.jpg differs"
    "$MAKE" "$b" "$arch/two.tvk"
    [ -e "$mnt/two.jpg" ] || fail "an added file is not seen by its name"
    ls "$mnt" | grep -q -x two.jpg || fail "an added file is not listed"
    cmp -s "$mnt/two.jpg" "$b" || fail "two.jpg differs"
    "$MAKE" "$b" "$scratch/new.tvk" && mv "$scratch/new.tvk" "$arch/one.tvk"
    [ "$(stat -c %s "$mnt/one.jpg")" = "$(stat -c %s "$b")" ] || fail "a file replaced by rename: old size"
    cmp -s "$mnt/one.jpg" "$b" || fail "a file replaced by rename: old bytes"
    "$MAKE" "$a" "$scratch/new.tvk" && cat "$scratch/new.tvk" >"$arch/one.tvk"
    touch -d '2001-01-01' "$arch/one.tvk"
    cmp -s "$mnt/one.jpg" "$a" || fail "a file rewritten in place: old bytes"
    rm "$arch/two.tvk"
    [ -e "$mnt/two.jpg" ] && fail "a removed file is still seen"
    ls "$mnt" | grep -q -x two.jpg && fail "a removed file is still listed"
    # A JPEG put beside a TVK file of its shown name takes the name.
    cp "$b" "$arch/one.jpg"
    cmp -s "$mnt/one.jpg" "$b" || fail "the JPEG beside one.tvk does not take its name"
    rm "$arch/one.jpg"
    cmp -s "$mnt/one.jpg" "$a" || fail "one.tvk is not shown again"
    # A TVK file rewritten in place as another kind of file shows under its own name.
    printf 'now text\n' >"$arch/one.tvk"
    [ "$(cat "$mnt/one.tvk" 2>&1)" = "now text" ] || fail "one.tvk rewritten as text: $(cat "$mnt/one.tvk" 2>&1)"
    [ -e "$mnt/one.jpg" ] && fail "one.jpg is still seen after one.tvk became a text file"
    stop "$mnt"
    ;;

mountpoints)
    # The archive's own folder may be covered (the photos show where they
    # lie); a mount point inside the archive is refused.
    photo=$(small_photo)
    arch=$scratch/archive
    mkdir -p "$arch/sub/inner"
    "$MAKE" --record "$photo" "$arch/sub/IMG_0001.JPG.tvk"
    if timeout 10 "$FS" -f "$arch" "$arch/sub/inner" 2>"$scratch/inner.err"; then fail "a mount point inside the archive was taken"; fi
    grep -q "the mount point is inside the archive" "$scratch/inner.err" || fail "inner: $(cat "$scratch/inner.err")"
    mountpoint -q "$arch/sub/inner" && fail "mounted inside the archive"
    start "$arch" "$arch" || exit 1
    cmp -s "$arch/sub/IMG_0001.JPG" "$photo" || fail "the covered archive does not show IMG_0001.JPG"
    [ -e "$arch/sub/IMG_0001.JPG.tvk" ] && fail "the covered archive shows the TVK file"
    stop "$arch"
    [ -e "$arch/sub/IMG_0001.JPG.tvk" ] || fail "the TVK file is not there after unmounting"
    ;;

writable)
    # --writable: a JPEG file written into the mount is stored as a TVK file
    # with the integrity tag and its name record when it is closed, and reads
    # back identical (through the mount and restored by the tool); other
    # files are stored as they are; names, folders and attributes change in
    # the archive; no temporary file is left.
    a=$(small_photo) b=$(other_photo)
    arch=$scratch/archive mnt=$scratch/mnt
    mkdir -p "$arch"
    "$MAKE" "$a" "$arch/plain.tvk"
    start "$arch" "$mnt" -v --writable || exit 1
    # tagged with the name record: "TVKC", version 2, flags bit 0
    recorded() { [ "$(od -An -tx1 -j3 -N6 "$1" | tr -d ' ')" = "54564b430201" ]; }
    while IFS='|' read -r shown stored; do
        cp "$a" "$mnt/$shown" || fail "cp into $shown"
        [ -f "$arch/$stored" ] || fail "$shown: no $stored in the archive: $(ls -A "$arch")"
        recorded "$arch/$stored" || fail "$stored carries no tag with the name record"
        cmp -s "$mnt/$shown" "$a" || fail "$shown does not read back"
        "$TOOL" -q "$arch/$stored" -o "$scratch/back.jpg" && cmp -s "$scratch/back.jpg" "$a" ||
            fail "$stored does not restore to the photo with the tool"
        rm -f "$scratch/back.jpg"
    done <<'ROWS'
IMG_0001.JPG|IMG_0001.JPG.tvk
noext|noext.tvk
my photo.jpeg|my photo.jpeg.tvk
ROWS
    # times and permission bits from cp -p
    cp -p "$b" "$mnt/kept.jpg"
    [ "$(stat -c %Y "$arch/kept.jpg.tvk")" = "$(stat -c %Y "$b")" ] || fail "cp -p: the modification time is not kept"
    [ "$(stat -c %a "$arch/kept.jpg.tvk")" = "$(stat -c %a "$b")" ] || fail "cp -p: the permission bits are not kept"
    [ "$(stat -c %Y "$mnt/kept.jpg")" = "$(stat -c %Y "$b")" ] || fail "cp -p: the mount shows another time"
    # other files as they are; a JPEG that does not convert as it is
    printf 'text\n' >"$mnt/note.txt"
    [ "$(cat "$arch/note.txt")" = text ] || fail "note.txt is not stored as it is"
    head -c 200 "$a" >"$mnt/cut.jpg"
    cmp -s "$arch/cut.jpg" <(head -c 200 "$a") || fail "a cut JPEG is not stored as it is"
    grep -q '^tarvikfs: cut.jpg: stored as it is: ' "$mnt.log" || fail "the log does not say why cut.jpg was stored as it is"
    # replacing a shown photo replaces its TVK file
    cp "$b" "$mnt/IMG_0001.JPG"
    cmp -s "$mnt/IMG_0001.JPG" "$b" || fail "a replaced photo reads the old bytes"
    [ "$(ls "$arch" | grep -c '^IMG_0001')" -eq 1 ] || fail "replacing left: $(ls "$arch")"
    cp "$b" "$mnt/plain.jpg"
    [ -e "$arch/plain.tvk" ] && fail "plain.tvk stays after plain.jpg was replaced"
    cmp -s "$mnt/plain.jpg" "$b" || fail "plain.jpg reads the old bytes"
    # appending to a photo: stored again, whole
    printf 'trailer' >>"$mnt/noext"
    cmp -s "$mnt/noext" <(cat "$a"; printf 'trailer') || fail "appending to noext"
    # names and folders
    mkdir "$mnt/album" || fail "mkdir"
    mv "$mnt/noext" "$mnt/album/renamed.JPG" || fail "mv"
    [ -f "$arch/album/renamed.JPG.tvk" ] && [ ! -e "$arch/noext.tvk" ] || fail "mv: $(ls -R "$arch")"
    "$MAKE" "$a" "$arch/old.tvk"  # without the name record: moved by copying
    mv "$mnt/old.jpg" "$mnt/album/new.jpg" || fail "mv of a file without the record"
    [ -e "$arch/old.tvk" ] && fail "old.tvk stays after mv"
    recorded "$arch/album/new.jpg.tvk" || fail "the moved file is not stored with the record"
    cmp -s "$mnt/album/new.jpg" "$a" || fail "the moved file differs"
    chmod 0600 "$mnt/album/new.jpg"
    [ "$(stat -c %a "$arch/album/new.jpg.tvk")" = 600 ] || fail "chmod does not reach the TVK file"
    touch -d '2003-04-05 06:07:08' "$mnt/album/new.jpg"
    [ "$(stat -c %Y "$arch/album/new.jpg.tvk")" = "$(date -d '2003-04-05 06:07:08' +%s)" ] || fail "touch -d"
    # rename(2) of a folder onto a photo is refused (ENOTDIR), as on any file system
    python3 -c 'import os, sys; os.rename(sys.argv[1], sys.argv[2])' "$mnt/album" "$mnt/IMG_0001.JPG" 2>/dev/null &&
        fail "a folder was renamed over a photo"
    [ -d "$mnt/album" ] && [ -f "$arch/IMG_0001.JPG.tvk" ] || fail "a folder onto a photo: $(ls -R "$arch")"
    rm "$mnt/album/new.jpg" "$mnt/album/renamed.JPG" || fail "rm"
    rmdir "$mnt/album" || fail "rmdir"
    [ -e "$arch/album" ] && fail "rmdir did not remove the folder"
    truncate -s 0 "$mnt/kept.jpg"
    [ -f "$arch/kept.jpg" ] && [ ! -s "$arch/kept.jpg" ] && [ ! -e "$arch/kept.jpg.tvk" ] ||
        fail "truncate -s 0: $(ls -l "$arch")"
    # rsync (temporary names, renames, times and bits) into the mount: the
    # tree reads back as it was sent, times included.
    if command -v rsync >/dev/null; then
        src=$scratch/src
        mkdir -p "$src/sub"
        cp "$a" "$src/A.JPG"
        cp "$b" "$src/sub/b.jpeg"
        printf 'readme\n' >"$src/sub/readme.txt"
        rsync -a "$src/" "$mnt/tree/" || fail "rsync -a into the mount"
        diff -r "$src" "$mnt/tree" || fail "the tree sent by rsync differs"
        changes=$(rsync -a -n --checksum --itemize-changes "$src/" "$mnt/tree/")
        [ -z "$changes" ] || fail "rsync sees differences after sending: $changes"
        [ -f "$arch/tree/A.JPG.tvk" ] && [ -f "$arch/tree/sub/b.jpeg.tvk" ] || fail "rsync: $(ls -R "$arch/tree")"
    fi
    # Writers of several files at once, and readers of one of them meanwhile.
    mkdir "$mnt/par"
    cases=(@CASES_DIR@/*.jpg)
    for k in "${!cases[@]}"; do cp "${cases[$k]}" "$mnt/par/c$k.jpg" & done
    for r in 1 2 3; do cat "$mnt/IMG_0001.JPG" >"$scratch/read$r" & done
    wait $(jobs -p | grep -v -x "$mount_pid")
    for k in "${!cases[@]}"; do
        cmp -s "$mnt/par/c$k.jpg" "${cases[$k]}" || fail "parallel writer $k: other bytes"
    done
    for r in 1 2 3; do cmp -s "$scratch/read$r" "$b" || fail "reader $r during the writes: other bytes"; done
    left=$(find "$arch" -name '*.tarvikfs-*')
    [ -z "$left" ] || fail "temporary files left: $left"
    stop "$mnt"
    # A full disk: the close that stores fails, nothing is left under the
    # final name. An archive on a small tmpfs that holds the written JPEG
    # but not its TVK file beside it (where this test may mount one).
    im=$(command -v magick || command -v convert || true)
    small=$scratch/small
    mkdir -p "$small"
    if [ -n "$im" ] && mount -t tmpfs -o size=1m tmpfs "$small" 2>/dev/null; then
        other_mounts+=("$small")
        "$im" -size 400x300 plasma:fractal -quality 97 "$scratch/noisy.jpg"
        raw=$(stat -c %s "$scratch/noisy.jpg")
        mount -o remount,size=$(( (raw * 3 / 2 / 4096 + 1) * 4096 )) "$small"
        mkdir -p "$small/arch"
        start "$small/arch" "$mnt-small" --writable || exit 1
        if cp "$scratch/noisy.jpg" "$mnt-small/full.jpg" 2>"$scratch/full.err"; then
            fail "a store on a full disk was not refused ($(df -k "$small" | tail -1))"
        fi
        grep -q 'No space left on device' "$scratch/full.err" || fail "full disk: $(cat "$scratch/full.err")"
        ls -A "$small/arch" | grep -v -e '\.tarvikfs-......\.tmp$' && fail "a full disk left a file under its name"
        stop "$mnt-small"  # (the temporary file goes when the kernel releases the file, after the close)
        [ -z "$(ls -A "$small/arch")" ] || fail "a full disk left: $(ls -A "$small/arch")"
    else
        echo "(no tmpfs of our own here: the full-disk part is left out)"
    fi
    ;;

options)
    # Usage errors exit 2, archives and mount points that do not serve exit
    # 1, each with a message; sizes with their suffixes are taken.
    arch=$scratch/archive mnt=$scratch/mnt
    mkdir -p "$arch" "$mnt"
    echo text >"$scratch/file"
    while IFS='|' read -r status pattern args; do
        # shellcheck disable=SC2086
        timeout 10 "$FS" -f $args >"$scratch/out" 2>&1
        rc=$?
        [ "$rc" -eq "$status" ] || fail "tarvikfs $args: status $rc instead of $status"
        grep -q -e "$pattern" "$scratch/out" || fail "tarvikfs $args: $(cat "$scratch/out")"
        mountpoint -q "$mnt" && { fail "tarvikfs $args mounted"; fusermount3 -u "$mnt"; }
    done <<ROWS
2|required|$arch
2|not a size: 12X|--cache-size 12X $arch $mnt
2|not a size: -5|--cache-size -5 $arch $mnt
2|threads|-j 0 $arch $mnt
2|unknown option|-o no_such_option $arch $mnt
1|No such file or directory|$scratch/none $mnt
1|Not a directory|$scratch/file $mnt
1|No such file or directory|$arch $scratch/none
ROWS
    for size in 0 65536 64K 64k 1M 2G 512KiB 3MB; do
        start "$arch" "$mnt" --cache-size "$size" || { fail "--cache-size $size refused"; continue; }
        stop "$mnt"
    done
    ;;

*)
    echo "unknown case $case_name"
    exit 2
    ;;
esac

[ "$failures" -eq 0 ] || { echo "$failures failures"; exit 1; }
echo "passed: $case_name"

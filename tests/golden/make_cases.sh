#!/usr/bin/env bash
# Makes the small JPEG files under cases/ that the golden-hash test covers
# besides the corpus: each shows one feature of the format that the codec
# must carry through unchanged. The files are committed; run this again only
# to add a case (the tools' versions change their bytes), then refresh the
# table with:  build/tests/golden/golden_tests --write-table cases cases.tsv
# Needs ImageMagick (convert), libjpeg-turbo's cjpeg and jpegtran, python3.
set -euo pipefail
cd "$(dirname "$0")"
out=cases
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

# Sources: a seeded plasma (texture in every block) in two odd sizes, so
# that the last MCU row and column are partial.
convert -seed 7 -size 61x45 plasma:red-blue "$tmp/a.ppm"
convert -seed 11 -size 37x29 plasma:green-yellow "$tmp/b.ppm"
convert "$tmp/a.ppm" -colorspace Gray "$tmp/a.pgm"

# Progressive with successive approximation (the default script refines
# AC bits in later scans).
cjpeg -quality 85 -progressive -outfile "$out/progressive_refined_420.jpg" "$tmp/a.ppm"
# The same for one component, and with restart markers inside the
# progressive scans (including end-of-band runs across intervals).
cjpeg -quality 90 -progressive -outfile "$out/progressive_gray.jpg" "$tmp/a.pgm"
cjpeg -quality 75 -progressive -restart 3B -sample 2x2,1x1,1x1 \
      -outfile "$out/progressive_restart_3.jpg" "$tmp/b.ppm"
# Restart intervals in a sequential file: one MCU, and a number of MCUs
# that does not divide the MCU count.
cjpeg -quality 80 -restart 1B -outfile "$out/restart_1.jpg" "$tmp/b.ppm"
cjpeg -quality 80 -restart 7B -optimize -outfile "$out/restart_7_optimized.jpg" "$tmp/a.ppm"
# Odd sampling: chroma sampled more finely than luma in one direction,
# and a 4x1 luma.
cjpeg -quality 85 -sample 1x2,2x1,1x1 -outfile "$out/sampling_1x2_2x1_1x1.jpg" "$tmp/a.ppm"
cjpeg -quality 85 -sample 4x1,1x1,1x1 -outfile "$out/sampling_4x1.jpg" "$tmp/b.ppm"
# One component.
cjpeg -quality 70 -grayscale -outfile "$out/gray_sequential.jpg" "$tmp/a.ppm"
# Four components (CMYK, with the Adobe segment).
convert "$tmp/b.ppm" -colorspace CMYK -quality 80 "$out/cmyk_sequential.jpg"
jpegtran -progressive -outfile "$out/cmyk_progressive.jpg" "$out/cmyk_sequential.jpg"

# Two components: a sequential file with one scan per component, with the
# third component's frame entry and scan taken out.
cjpeg -quality 80 -sample 1x1,1x1,1x1 -outfile "$tmp/c.jpg" "$tmp/b.ppm"
printf '0: 0 63 0 0;\n1: 0 63 0 0;\n2: 0 63 0 0;\n' > "$tmp/scans"
jpegtran -scans "$tmp/scans" -outfile "$tmp/c3.jpg" "$tmp/c.jpg"
python3 - "$tmp/c3.jpg" "$out/two_components.jpg" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
out = bytearray(data[:2])
p = 2
scans = 0
while True:
    assert data[p] == 0xFF
    code = data[p + 1]
    if code == 0xD9:
        out += data[p:]
        break
    length = int.from_bytes(data[p + 2:p + 4], 'big')
    seg = bytearray(data[p:p + 2 + length])
    end = p + 2 + length
    if code == 0xDA:
        # Entropy-coded data runs to the next marker that is not a stuffed byte.
        q = end
        while not (data[q] == 0xFF and data[q + 1] != 0x00):
            q += 1
        if scans < 2:
            out += data[p:q]
        scans += 1
        p = q
        continue
    if code in (0xC0, 0xC1):
        assert seg[9] == 3
        seg[9] = 2
        seg[2:4] = (length - 3).to_bytes(2, 'big')
        del seg[16:19]
    out += seg
    p = end
open(sys.argv[2], 'wb').write(out)
PY

# Data after the end of the image: a few bytes, and a second JPEG file.
cjpeg -quality 60 -outfile "$tmp/t.jpg" "$tmp/b.ppm"
{ cat "$tmp/t.jpg"; printf 'trailing bytes\n'; } > "$out/trailing_text.jpg"
cjpeg -quality 50 -grayscale -outfile "$tmp/thumb.jpg" "$tmp/b.ppm"
cat "$tmp/t.jpg" "$tmp/thumb.jpg" > "$out/trailing_jpeg.jpg"

ls -l "$out"

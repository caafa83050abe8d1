#!/bin/sh
# Makes the small PDFs and images the browser tests load from ui/tests/fixtures.
# Needs ghostscript, qpdf and ImageMagick (Debian: ghostscript qpdf imagemagick).
set -eu
out="$(cd "$(dirname "$0")/.." && pwd)/ui/tests/fixtures"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

# One PostScript page per size; each page carries its number in large type and
# a filled block so renders are visibly not blank.
page() { # width height label
  cat <<PS
<< /PageSize [$1 $2] >> setpagedevice
0.2 0.3 0.5 setrgbcolor 20 20 moveto 60 0 rlineto 0 60 rlineto -60 0 rlineto closepath fill
0 setgray /Helvetica findfont 48 scalefont setfont 40 $(($2 / 2)) moveto ($3) show
showpage
PS
}

gs_pdf() { # output, PostScript on stdin
  gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -dAutoRotatePages=/None -dCompatibilityLevel=1.5 -sOutputFile="$1" -
}

# three.pdf: A4 portrait, US letter, and a 400 × 300 page whose /Rotate 90
# makes it show as 300 × 400.
{ page 595 842 "1"; page 612 792 "2"; page 400 300 "3"; } | gs_pdf "$tmp/three-raw.pdf"
qpdf --deterministic-id "$tmp/three-raw.pdf" --rotate=+90:3 "$out/three.pdf"

{ page 300 400 "a"; } | gs_pdf "$out/a.pdf"
{ page 500 500 "c1"; page 500 500 "c2"; } | gs_pdf "$out/c.pdf"

# damaged.pdf: the header survives but the body and the cross-reference are cut off.
head -c 400 "$out/three.pdf" > "$out/damaged.pdf"

# locked.pdf: opening needs a user password.
qpdf --static-id --encrypt secret owner 256 -- "$out/a.pdf" "$out/locked.pdf"

convert -size 40x30 xc:'#b5443a' "$out/b.png"
convert -size 64x48 xc:'#1f3a5f' "$out/d.jpg"

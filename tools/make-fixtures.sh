#!/bin/sh
# Makes the small PDFs and images the browser tests load from ui/tests/fixtures.
# Needs ghostscript, qpdf, ImageMagick, fontTools and the Noto CJK fonts
# (Debian: ghostscript qpdf imagemagick python3-fonttools fonts-noto-cjk).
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

# Pages that pdf.js draws right only with its resource files: CID fonts (CMaps),
# Symbol and ZapfDingbats (standard font data), CCITT, JBIG2 and JPEG 2000
# images (wasm decoders). A 1-bit drawing for the fax-coded images and a
# colour picture for JPEG 2000.
convert -size 300x200 xc:white -fill black \
  -draw "rectangle 10,10 290,14" -draw "circle 80,100 80,150" -draw "rectangle 160,60 280,180" \
  -fill white -draw "rectangle 180,80 260,160" -fill black -draw "line 0,199 299,0" \
  -monochrome "$tmp/bitmap.png"
convert "$tmp/bitmap.png" -monochrome group4:"$tmp/bitmap.g4"
echo "300 200" > "$tmp/bitmap.size"
convert -size 240x160 gradient:'#c03030-#3050c0' -fill '#f0d040' -draw "circle 120,80 120,130" \
  -fill '#206020' -draw "rectangle 20,20 70,140" "$tmp/picture.png"
convert "$tmp/picture.png" -quality 40 "$tmp/picture.jp2"
echo "240 160" > "$tmp/picture.size"
/usr/bin/python3 "$(dirname "$0")/pdf_fixtures.py" "$out" "$tmp"

# jpeg.pdf: a colour photograph kept as JPEG (DCTDecode), drawn through the web
# view's JPEG decoder where pdf.js can use one.
convert -size 320x240 -seed 7 plasma:'#d0a070-#3060a0' -blur 0x2 -fill '#202020' \
  -draw "rectangle 30,30 290,50" -draw "circle 160,150 160,200" -quality 85 "$tmp/photo.jpg"
img2pdf --nodate --pagesize 340ptx260pt --imgsize 320ptx240pt -o "$out/jpeg.pdf" "$tmp/photo.jpg"

# reading.pdf: text pages with nested bookmarks and links (see reading.ps).
gs -q -dBATCH -dNOPAUSE -dSAFER -sDEVICE=pdfwrite -dCompatibilityLevel=1.5 -sOutputFile="$tmp/reading-raw.pdf" "$(dirname "$0")/reading.ps"
qpdf --deterministic-id "$tmp/reading-raw.pdf" "$out/reading.pdf"

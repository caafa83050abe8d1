#!/usr/bin/python3
# Writes the PDFs that exercise pdf.js's resource files: CID fonts that need
# its CMaps, non-embedded standard fonts, and CCITT, JBIG2 and JPEG 2000
# images that need its wasm decoders. Called by make-fixtures.sh:
#   pdf_fixtures.py OUT_DIR WORK_DIR
# WORK_DIR holds bitmap.g4 (raw CCITT G4 of bitmap.png, W x H in bitmap.size)
# and picture.jp2 (PICTURE_W x PICTURE_H in picture.size).
import sys
from pathlib import Path

from fontTools import subset
from fontTools.ttLib import TTFont

NOTO_CJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"
NOTO_CJK_SC = 2  # font number of Noto Sans CJK SC in the collection


class Pdf:
    """A one-page PDF built object by object, with a correct cross-reference table."""

    def __init__(self):
        self.objects: list[bytes] = []

    def add(self, body: str | bytes) -> int:
        self.objects.append(body.encode("latin-1") if isinstance(body, str) else body)
        return len(self.objects)

    def stream(self, entries: str, data: bytes) -> int:
        return self.add(f"<< {entries} /Length {len(data)} >>\nstream\n".encode("latin-1") + data + b"\nendstream")

    def page(self, width: int, height: int, resources: str, content: str, page_extra: str = "", catalog_extra: str = "") -> None:
        contents = self.stream("", content.encode("latin-1"))
        pages = len(self.objects) + 2
        page = self.add(
            f"<< /Type /Page /Parent {pages} 0 R /MediaBox [0 0 {width} {height}] "
            f"/Resources << {resources} >> /Contents {contents} 0 R {page_extra}>>"
        )
        self.add(f"<< /Type /Pages /Kids [{page} 0 R] /Count 1 >>")
        self.root = self.add(f"<< /Type /Catalog /Pages {pages} 0 R {catalog_extra}>>")

    def write(self, path: Path) -> None:
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for number, body in enumerate(self.objects, start=1):
            offsets.append(len(out))
            out += f"{number} 0 obj\n".encode() + body + b"\nendobj\n"
        xref = len(out)
        out += f"xref\n0 {len(self.objects) + 1}\n0000000000 65535 f \n".encode()
        for offset in offsets:
            out += f"{offset:010d} 00000 n \n".encode()
        out += f"trailer\n<< /Size {len(self.objects) + 1} /Root {self.root} 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
        path.write_bytes(bytes(out))


# A filled block in the corner, so a page whose text went missing is still
# compared at the right place.
MARK = "0.2 0.3 0.5 rg 10 10 24 24 re f 0 g\n"


def hex_text(data: bytes) -> str:
    return "<" + data.hex().upper() + ">"


def cid_font_unembedded(pdf: Pdf, base: str, encoding: str, ordering: str, supplement: int) -> int:
    descriptor = pdf.add(
        f"<< /Type /FontDescriptor /FontName /{base} /Flags 6 /FontBBox [-200 -300 1200 1000] "
        "/ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 700 /StemV 80 >>"
    )
    cid = pdf.add(
        f"<< /Type /Font /Subtype /CIDFontType0 /BaseFont /{base} "
        f"/CIDSystemInfo << /Registry (Adobe) /Ordering ({ordering}) /Supplement {supplement} >> "
        f"/FontDescriptor {descriptor} 0 R /DW 1000 >>"
    )
    return pdf.add(
        f"<< /Type /Font /Subtype /Type0 /BaseFont /{base}-{encoding} /Encoding /{encoding} "
        f"/DescendantFonts [{cid} 0 R] >>"
    )


def text_lines(font: str, size: int, lines: list[tuple[int, int, str]]) -> str:
    return "".join(f"BT /{font} {size} Tf {x} {y} Td {t} Tj ET\n" for x, y, t in lines)


def cjk_gb1(out: Path) -> None:
    """Adobe-GB1 font, not embedded, Unicode CMap: needs UniGB-UCS2-H."""
    pdf = Pdf()
    font = cid_font_unembedded(pdf, "STSong-Light", "UniGB-UCS2-H", "GB1", 2)
    lines = [(20, 95, hex_text("墨舟书库".encode("utf-16-be"))), (20, 45, hex_text("中文阅读".encode("utf-16-be")))]
    pdf.page(200, 150, f"/Font << /F1 {font} 0 R >>", MARK + text_lines("F1", 36, lines))
    pdf.write(out / "cjk-gb1.pdf")


def jis(text: str) -> bytes:
    # ISO-2022-JP without its escapes is the JIS X 0208 code the "H" CMap reads.
    return text.encode("iso2022_jp").replace(b"\x1b$B", b"").replace(b"\x1b(B", b"")


def cjk_japan1(out: Path) -> None:
    """Adobe-Japan1 font, not embedded, the predefined "H" CMap."""
    pdf = Pdf()
    font = cid_font_unembedded(pdf, "HeiseiMin-W3", "H", "Japan1", 2)
    lines = [(20, 95, hex_text(jis("日本語の本"))), (20, 45, hex_text(jis("ひらがな")))]
    pdf.page(220, 150, f"/Font << /F1 {font} 0 R >>", MARK + text_lines("F1", 36, lines))
    pdf.write(out / "cjk-japan1.pdf")


def cjk_embedded(out: Path, work: Path) -> None:
    """An embedded CID-keyed CFF font whose dictionary names Adobe-GB1 but has no /ToUnicode."""
    text = "墨舟书库中文"
    options = subset.Options()
    options.font_number = NOTO_CJK_SC
    options.name_IDs = []
    options.layout_features = []
    options.hinting = False
    font = subset.load_font(NOTO_CJK, options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(text=text)
    subsetter.subset(font)
    font.save(work / "cjk.otf")
    font = TTFont(work / "cjk.otf")
    cff = font["CFF "].compile(font)
    glyph_of = font.getBestCmap()
    # In a CID-keyed CFF font every glyph name is "cidNNNNN": Identity-H codes are those CIDs.
    cids = [int(glyph_of[ord(c)][3:]) for c in text]

    pdf = Pdf()
    file = pdf.stream("/Subtype /CIDFontType0C", cff)
    descriptor = pdf.add(
        "<< /Type /FontDescriptor /FontName /ABCDEF+NotoSansCJKsc-Regular /Flags 4 "
        "/FontBBox [-1000 -300 3000 1000] /ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 733 "
        f"/StemV 80 /FontFile3 {file} 0 R >>"
    )
    cid = pdf.add(
        "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /ABCDEF+NotoSansCJKsc-Regular "
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 4 >> "
        f"/FontDescriptor {descriptor} 0 R /DW 1000 >>"
    )
    type0 = pdf.add(
        "<< /Type /Font /Subtype /Type0 /BaseFont /ABCDEF+NotoSansCJKsc-Regular /Encoding /Identity-H "
        f"/DescendantFonts [{cid} 0 R] >>"
    )
    codes = b"".join(c.to_bytes(2, "big") for c in cids)
    lines = [(20, 95, hex_text(codes[:8])), (20, 45, hex_text(codes[8:]))]
    pdf.page(200, 150, f"/Font << /F1 {type0} 0 R >>", MARK + text_lines("F1", 36, lines))
    pdf.write(out / "cjk-embedded.pdf")


def symbol_fonts(out: Path) -> None:
    """Symbol and ZapfDingbats, not embedded: need pdf.js's standard font data."""
    pdf = Pdf()
    symbol = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Symbol >>")
    dingbats = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /ZapfDingbats >>")
    content = MARK + text_lines("F1", 40, [(20, 95, "(abgdpW\\245)")]) + text_lines("F2", 40, [(20, 40, "(3456nlu)")])
    pdf.page(240, 150, f"/Font << /F1 {symbol} 0 R /F2 {dingbats} 0 R >>", content)
    pdf.write(out / "symbol-fonts.pdf")


def image_page(out: Path, name: str, width: int, height: int, entries: str, data: bytes) -> None:
    pdf = Pdf()
    image = pdf.stream(f"/Type /XObject /Subtype /Image /Width {width} /Height {height} {entries}", data)
    # The image at 1 pt per pixel, inside a margin.
    content = f"q {width} 0 0 {height} 10 10 cm /Im1 Do Q\n"
    pdf.page(width + 20, height + 20, f"/XObject << /Im1 {image} 0 R >>", content)
    pdf.write(out / name)


def segment(number: int, kind: int, data: bytes) -> bytes:
    # JBIG2 segment header: number, type (one-byte page association), no referred-to segments, page 1.
    return number.to_bytes(4, "big") + bytes([kind, 0x00, 0x01]) + len(data).to_bytes(4, "big") + data


def jbig2_mmr(width: int, height: int, g4: bytes) -> bytes:
    """An embedded JBIG2 stream: page information, one immediate generic region coded with MMR."""
    u32 = lambda v: v.to_bytes(4, "big")
    page_info = u32(width) + u32(height) + u32(0) + u32(0) + bytes([0x01]) + (0).to_bytes(2, "big")
    region = u32(width) + u32(height) + u32(0) + u32(0) + bytes([0x00]) + bytes([0x01]) + g4
    return segment(0, 48, page_info) + segment(1, 38, region)


def images(out: Path, work: Path) -> None:
    width, height = map(int, (work / "bitmap.size").read_text().split())
    g4 = (work / "bitmap.g4").read_bytes()
    gray1 = "/ColorSpace /DeviceGray /BitsPerComponent 1"
    image_page(
        out, "ccitt.pdf", width, height,
        f"{gray1} /Filter /CCITTFaxDecode /DecodeParms << /K -1 /Columns {width} /Rows {height} >>", g4,
    )
    image_page(out, "jbig2.pdf", width, height, f"{gray1} /Filter /JBIG2Decode", jbig2_mmr(width, height, g4))
    pw, ph = map(int, (work / "picture.size").read_text().split())
    image_page(
        out, "jpx.pdf", pw, ph, "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /JPXDecode",
        (work / "picture.jp2").read_bytes(),
    )


def filled_form(out: Path) -> None:
    """A filled-in text field and a ticked check box: their looks live in the widgets' appearance streams."""
    pdf = Pdf()
    helv = pdf.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>")
    text_look = pdf.stream(
        f"/Type /XObject /Subtype /Form /BBox [0 0 180 30] /Resources << /Font << /Helv {helv} 0 R >> >>",
        b"0.85 0.9 1 rg 0 0 180 30 re f 0.2 0.3 0.5 RG 1 w 0.5 0.5 179 29 re S\n"
        b"/Tx BMC q BT /Helv 18 Tf 0 g 6 8 Td (Ada Lovelace) Tj ET Q EMC",
    )
    ticked = pdf.stream(
        "/Type /XObject /Subtype /Form /BBox [0 0 30 30]",
        b"0 0 0 RG 1 w 0.5 0.5 29 29 re S 0.1 0.4 0.1 rg 5 15 m 12 5 l 26 25 l 22 27 l 12 11 l 8 17 l f",
    )
    unticked = pdf.stream("/Type /XObject /Subtype /Form /BBox [0 0 30 30]", b"0 0 0 RG 1 w 0.5 0.5 29 29 re S")
    field = pdf.add(
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Ada Lovelace) /DA (/Helv 18 Tf 0 g) "
        f"/F 4 /Rect [20 90 200 120] /AP << /N {text_look} 0 R >> >>"
    )
    box = pdf.add(
        "<< /Type /Annot /Subtype /Widget /FT /Btn /T (agreed) /V /Yes /AS /Yes "
        f"/F 4 /Rect [20 40 50 70] /AP << /N << /Yes {ticked} 0 R /Off {unticked} 0 R >> >> >>"
    )
    pdf.page(220, 150, "", MARK, f"/Annots [{field} 0 R {box} 0 R]", f"/AcroForm << /Fields [{field} 0 R {box} 0 R] >>")
    pdf.write(out / "filled-form.pdf")


def main() -> None:
    out, work = Path(sys.argv[1]), Path(sys.argv[2])
    cjk_gb1(out)
    cjk_japan1(out)
    cjk_embedded(out, work)
    symbol_fonts(out)
    images(out, work)
    filled_form(out)


if __name__ == "__main__":
    main()

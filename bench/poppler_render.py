#!/usr/bin/python3
# Draws pages with poppler (GLib binding, cairo) in this one process and
# prints the times as JSON. Input on stdin: {"width": W, "docs": [{"file": …,
# "pages": [1-based page numbers]}]}, optionally "rounds": N — then the whole
# job runs N times in this process, every document opened anew each time, and
# the output is a list of N results. Each document is opened from bytes
# already in memory, as pdf.js is.
import json
import sys
import time

import gi

gi.require_version("Poppler", "0.18")
from gi.repository import GLib, Poppler  # noqa: E402
import cairo  # noqa: E402


def ms(start: float) -> float:
    return (time.perf_counter() - start) * 1000


def draw(width: int, docs: list, contents: dict) -> list:
    out = []
    for doc in docs:
        data = contents[doc["file"]]
        start = time.perf_counter()
        document = Poppler.Document.new_from_bytes(data, None)
        open_ms = ms(start)
        page_ms = []
        for number in doc["pages"]:
            start = time.perf_counter()
            page = document.get_page(number - 1)
            page_width, page_height = page.get_size()
            scale = width / page_width
            surface = cairo.ImageSurface(cairo.FORMAT_ARGB32, width, max(1, int(page_height * scale)))
            ctx = cairo.Context(surface)
            ctx.set_source_rgb(1, 1, 1)
            ctx.paint()
            ctx.scale(scale, scale)
            page.render(ctx)
            surface.flush()
            page_ms.append(ms(start))
        out.append({"file": doc["file"], "openMs": open_ms, "pageMs": page_ms})
    return out


def main() -> None:
    job = json.load(sys.stdin)
    contents = {}
    for doc in job["docs"]:
        with open(doc["file"], "rb") as f:
            contents[doc["file"]] = GLib.Bytes.new(f.read())
    if "rounds" in job:
        json.dump([draw(job["width"], job["docs"], contents) for _ in range(job["rounds"])], sys.stdout)
    else:
        json.dump(draw(job["width"], job["docs"], contents), sys.stdout)


if __name__ == "__main__":
    main()

"""Writes the sample documents the document-parser tests read: office, OpenDocument, e-book,
mail, rich-text, markup and PDF files, made by their usual generators at test time.

    python3 make_documents.py OUT_DIR [--bench]

--bench adds the large files of bench/documents (a 200-page PDF and a 5 MB DOCX)."""

import copy
import email.message
import email.policy
import pathlib
import random
import string
import sys

PARAGRAPHS = ["Quarterly report", "Revenue grew by twelve percent over the year.",
              "Costs stayed flat while headcount rose."]


def make_docx(path):
    import docx
    d = docx.Document()
    d.add_heading(PARAGRAPHS[0], level=1)
    for p in PARAGRAPHS[1:]:
        d.add_paragraph(p)
    d.save(path)


def make_xlsx(path):
    import openpyxl
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sales"
    for row in (["region", "units", "price"], ["north", 12, 3.5], ["south", 7, 4.25]):
        ws.append(row)
    wb.save(path)


def make_pptx(path):
    import pptx
    deck = pptx.Presentation()
    for title, body in (("Roadmap", "Ship the parser first."), ("Risks", "Time is short.")):
        slide = deck.slides.add_slide(deck.slide_layouts[1])
        slide.shapes.title.text = title
        slide.placeholders[1].text = body
    deck.save(path)


def make_odt(path):
    from odf.opendocument import OpenDocumentText
    from odf.text import H, P
    doc = OpenDocumentText()
    doc.text.addElement(H(outlinelevel=1, text=PARAGRAPHS[0]))
    for p in PARAGRAPHS[1:]:
        doc.text.addElement(P(text=p))
    doc.save(str(path))


def make_epub(path):
    from ebooklib import epub
    book = epub.EpubBook()
    book.set_identifier("sample-book")
    book.set_title("Sample")
    book.set_language("en")
    chapters = []
    for i, text in enumerate(("The first chapter begins.", "The second chapter ends."), 1):
        c = epub.EpubHtml(title=f"Chapter {i}", file_name=f"chap_{i}.xhtml", lang="en")
        c.content = f"<h1>Chapter {i}</h1><p>{text}</p>"
        book.add_item(c)
        chapters.append(c)
    book.toc = chapters
    book.spine = ["nav"] + chapters
    book.add_item(epub.EpubNcx())
    book.add_item(epub.EpubNav())
    epub.write_epub(str(path), book)


def make_eml(path):
    msg = email.message.EmailMessage(policy=email.policy.SMTP)
    msg["Subject"] = "Status update"
    msg["From"] = "Ana <ana@example.com>"
    msg["To"] = "team@example.com"
    msg["Date"] = "Mon, 07 Dec 2026 10:00:00 +0000"
    msg.set_content("The build is green.\nCaf\u00e9 opens at nine.\n", cte="quoted-printable")
    msg.add_alternative("<p>The build is <b>green</b>.</p>", subtype="html", cte="base64")
    path.write_bytes(msg.as_bytes())


def make_pdf(path, pages, lines_per_page=3):
    from reportlab.lib.pagesizes import letter
    from reportlab.pdfgen import canvas
    c = canvas.Canvas(str(path), pagesize=letter)
    for page in range(pages):
        y = 740
        for line in range(lines_per_page):
            c.drawString(60, y, f"Page {page + 1} line {line + 1}: the quick brown fox jumps.")
            y -= 12
        c.showPage()
    c.save()


def make_image_pdf(path):
    from PIL import Image, ImageDraw, ImageFont
    from reportlab.lib.pagesizes import letter
    from reportlab.lib.utils import ImageReader
    from reportlab.pdfgen import canvas
    img = Image.new("L", (1700, 400), 255)
    draw = ImageDraw.Draw(img)
    try:
        font = ImageFont.load_default(size=64)
    except TypeError:
        font = ImageFont.load_default()
    draw.text((40, 60), "SCANNED INVOICE TOTAL 42", fill=0, font=font)
    draw.text((40, 200), "PAYMENT DUE IN MARCH", fill=0, font=font)
    c = canvas.Canvas(str(path), pagesize=letter)
    c.drawImage(ImageReader(img), 30, 500, width=550, height=130)
    c.showPage()
    c.save()


def make_big_docx(path):
    import docx
    rng = random.Random(24)
    d = docx.Document()
    for i in range(1000):
        # Random words, so that the archive is about 5 MB rather than compressing away.
        words = ("".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(2, 9)))
                 for _ in range(50))
        d.add_paragraph(f"Paragraph {i}: " + " ".join(words))
    body = d.element.body
    originals = [e for e in body if e.tag.endswith("}p")]
    # Copying the body elements is fast; adding paragraphs one by one is not.
    for _ in range(24):
        for e in originals:
            body.append(copy.deepcopy(e))
    d.save(path)


def main(argv):
    out = pathlib.Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    make_docx(out / "report.docx")
    make_xlsx(out / "sales.xlsx")
    make_pptx(out / "deck.pptx")
    make_odt(out / "notes.odt")
    make_epub(out / "book.epub")
    make_eml(out / "status.eml")
    make_pdf(out / "text.pdf", pages=2)
    make_image_pdf(out / "scan.pdf")
    (out / "memo.rtf").write_text("{\\rtf1\\ansi Memo\\par\n\\par\nCaf\\'e9 at \\b nine\\b0 .}")
    (out / "page.html").write_text("<html><head><title>Page</title></head><body>"
                                   "<h1>Welcome</h1><p>Loose <b>markup<p>Second para.</body>")
    (out / "data.xml").write_text("<catalog><item><name>Widget</name></item>"
                                  "<item><name>Gadget</name></item></catalog>")
    (out / "guide.md").write_text("# Guide\n\nInstall the tool.\n\n## Usage\n\nRun it.\n")
    if "--bench" in argv:
        make_pdf(out / "bench.pdf", pages=200, lines_per_page=60)
        make_big_docx(out / "bench.docx")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

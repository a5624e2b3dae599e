"""Documents: office, PDF, e-book, mail and other files.

`read` is for text files and refuses office and PDF files; `agentic_parse` (argument `path`)
reads them through the document parser registry (the default parser: PDF, DOCX, XLSX, PPTX,
ODF, EPUB, mail, RTF, HTML, XML, text). The configuration's `default_parser` block and
`SessionOptions.document_parser_registry` change its settings.

    python3 examples/documents.py
"""

import pathlib
import tempfile
import zipfile

from _model import say, scripted_model

from ovrin_code import Agent

W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'


def write_docx(path: pathlib.Path, paragraphs: list[str]) -> None:
    """The smallest Word file: content types, the package relation and the document."""
    body = "".join(f"<w:p><w:r><w:t>{p}</w:t></w:r></w:p>" for p in paragraphs)
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", (
            '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/'
            'content-types"><Default Extension="rels" ContentType="application/vnd.openxml'
            'formats-package.relationships+xml"/><Override PartName="/word/document.xml" '
            'ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.'
            'document.main+xml"/></Types>'))
        z.writestr("_rels/.rels", (
            '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/'
            'package/2006/relationships"><Relationship Id="r1" Type="http://schemas.openxml'
            'formats.org/officeDocument/2006/relationships/officeDocument" '
            'Target="word/document.xml"/></Relationships>'))
        z.writestr("word/document.xml",
                   f'<?xml version="1.0"?><w:document {W}><w:body>{body}</w:body></w:document>')


with scripted_model(lambda request: say("unused")) as config, \
        tempfile.TemporaryDirectory() as workspace:
    write_docx(pathlib.Path(workspace, "minutes.docx"),
               ["Minutes of the planning meeting", "We ship version 2.1 on Tuesday."])
    session = Agent.create(config).session(workspace, permissive=True)

    refused = session.tool("read", {"file_path": "minutes.docx"})
    print(f"read: exit code {refused.exit_code}:", refused.output.replace(workspace, "<workspace>"))
    parsed = session.tool("agentic_parse", {"path": "minutes.docx"}).output
    print(parsed.replace(workspace, "<workspace>"))

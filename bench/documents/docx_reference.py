"""The DOCX reference of documents_bench: python-docx joining the paragraphs of one file, once
for every line read on stdin, answering each with its milliseconds and the text's length. The
import is paid once, before the first run, so only the parse is timed.

    python3 docx_reference.py FILE.docx"""

import sys
import time

import docx


def main(path):
    for _ in sys.stdin:
        start = time.perf_counter()
        text = "\n".join(p.text for p in docx.Document(path).paragraphs)
        ms = (time.perf_counter() - start) * 1000
        print(f"{ms:.3f} {len(text)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

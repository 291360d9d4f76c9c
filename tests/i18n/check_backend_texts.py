#!/usr/bin/env python3
"""Every Russian text the back-end's sources hold must have a row in the page's message table.

Rows for texts outside the message table are added to frontend/scripts/message-table-more.json,
from which scripts/extract-message-table.mjs writes them after the table's rows.

A string literal (adjacent literals joined) that holds Cyrillic letters passes when it is the
Russian text of a row, one of the pieces of a row between its placeholders (a text built from
parts), or one of the listed map contents below. A whole row's text is written once in the
sources: a second copy is reported too, so a text has one definition to change.

tests/i18n/english_pairs.json pairs the Russian texts whose English wording is settled with that
English (placeholders numbered in order); each must be a row with exactly that English. Rows it
does not list keep our own English.
"""

import json
import pathlib
import re
import sys

# Texts that become part of a map or a card, not messages: the page shows them as content.
CONTENT = {
    "Новый проект": "a new project's default title",
    "Начните исследование, чтобы построить карту проекта.": "a new project's overview body",
    "Запустите ресерч, чтобы построить карту проекта.": "an older overview body, recognised on read",
    "Привяжите папку с исходниками и запустите ресерч, чтобы заполнить карту проекта.": "an older overview body, recognised on read",
    "Пояснение": "the layer title of an explanation card, recognised on read",
    "Подробнее — ": "a study-link line inside a card body",
    "Связанные карточки\n\n": "a study-link heading inside a card body",
    "Связанные карточки — ": "a study-link line inside a card body",
    "Источники — ": "the web sources line under a researched card",
}

CYRILLIC = re.compile("[\u0400-\u04ff]")
PLACEHOLDER = re.compile(r"\{\d+\}")
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "0": "\0", '"': '"', "'": "'", "\\": "\\", "?": "?"}


def unescape(body):
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c == "\\" and i + 1 < len(body):
            out.append(ESCAPES.get(body[i + 1], "\\" + body[i + 1]))
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def literals(source):
    """(line, text) of each run of adjacent string literals, outside comments."""
    token = re.compile(
        r'//[^\n]*|/\*.*?\*/|(?:u8|L|u|U)?R"([^(\s]*)\((.*?)\)\1"|(?:u8|L|u|U)?"((?:[^"\\\n]|\\.)*)"'
        r"|'(?:[^'\\\n]|\\.)*'",
        re.S,
    )
    runs, last_end, current = [], None, None
    for m in token.finditer(source):
        if m.group(0).startswith(("//", "/*")) or m.group(0).startswith("'"):
            continue
        text = m.group(2) if m.group(2) is not None else unescape(m.group(3) or "")
        line = source.count("\n", 0, m.start()) + 1
        if current and source[last_end:m.start()].strip() == "":
            current[1] += text
        else:
            current = [line, text]
            runs.append(current)
        last_end = m.end()
    return runs


def main(root):
    root = pathlib.Path(root)
    rows = json.loads((root / "frontend/src/i18n/backendMessages.json").read_text(encoding="utf-8"))
    whole = {ru for ru, _ in rows}
    pieces = {piece for ru, _ in rows for piece in PLACEHOLDER.split(ru) if piece}
    problems, seen = [], {}
    for folder in ("app", "core", "platform"):
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".hpp") or path.name.endswith("_test.cpp") or "test_" in path.name:
                continue
            where = path.relative_to(root)
            for line, text in literals(path.read_text(encoding="utf-8")):
                if not CYRILLIC.search(text):
                    continue
                if text in whole or text in CONTENT:
                    seen.setdefault(text, []).append(f"{where}:{line}")
                elif text not in pieces and text not in CONTENT:
                    problems.append(f"{where}:{line}: no row in backendMessages.json for {json.dumps(text, ensure_ascii=False)}")
    table = dict(rows)
    for ru, en in json.loads((root / "tests/i18n/english_pairs.json").read_text(encoding="utf-8")):
        if ru not in table:
            problems.append(f"english_pairs.json: no row for {json.dumps(ru, ensure_ascii=False)}")
        elif table[ru] != en:
            problems.append(
                f"english_pairs.json: the row {json.dumps(ru, ensure_ascii=False)} has the English "
                f"{json.dumps(table[ru], ensure_ascii=False)}, not {json.dumps(en, ensure_ascii=False)}"
            )
    for text, places in seen.items():
        if len(places) > 1:
            problems.append(f"{json.dumps(text, ensure_ascii=False)} is written {len(places)} times: {', '.join(places)}")
    for problem in problems:
        print(problem)
    print(f"{len(problems)} problem(s)" if problems else "every back-end text has a row, written once")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2]))

#!/usr/bin/env python3
"""Every typed setting a getter in src/ reads has its row in kTypedKeys
(src/config/check.cpp), so `skyvane --status` and a reload refuse what the getter
refuses. Prints the keys without a row (or rows no getter reads) and exits 1."""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
call = re.compile(r'ini_get(?:Int|Bool|Double|Port|IntInRange|PortList)\(\s*[^,]+,\s*"(\w+)",\s*"(\w+)"')
position = re.compile(r'ini_get(?:Latitude|Longitude)\(\s*[^,]+,\s*"(\w+)"')
row = re.compile(r'\{"(\w+)", "(\w+)", Kind::\w+, (?!nullptr)')
# Rows for values the loader reads as text and checks itself (a bad one stops the start).
own_row = re.compile(r'\{"(\w+)", "(\w+)", Kind::\w+, nullptr')
text_call = re.compile(r'ini_getString\(\s*[^,]+,\s*"(\w+)",\s*"(\w+)"')

read, read_as_text = set(), set()
for f in (root / "src").rglob("*.cpp"):
    text = f.read_text()
    read |= set(call.findall(text))
    read |= {("client", k) for k in position.findall(text)}
    read_as_text |= set(text_call.findall(text))
check = (root / "src/config/check.cpp").read_text()
table = set(row.findall(check))
own = set(own_row.findall(check))

missing, unread = sorted(read - table), sorted(table - read)
for s, k in missing:
    print(f"[{s}] {k} is read with a typed getter but has no row in kTypedKeys")
for s, k in unread:
    print(f"[{s}] {k} has a row in kTypedKeys but no typed getter reads it")
unread_own = sorted(own - read_as_text)
for s, k in unread_own:
    print(f"[{s}] {k} has a row in kTypedKeys for the loader's own check but nothing reads it")
sys.exit(1 if missing or unread or unread_own or not read else 0)

# Made once with python3; the tests read the output and never run this.
# Patterns are in the syntax that Python's re and PCRE2 share.
import json, re
def byte_offset(s, i): return len(s[:i].encode())
cases = [
  (r"[^a-z0-9]+", 0, "acme ltd. & co", "_", r"_"),
  (r"\s+", 0, " a\u00a0b\u3000c\t\nd ", " ", " "),
  (r"\d+", 0, "a1b22c\u0663\u0664d", "<$0>", r"<\g<0>>"),
  (r"\w+", 0, "straße café 東京 a_b", "[$0]", r"[\g<0>]"),
  (r"x*", 0, "abxd", "-", "-"),
  (r"", 0, "a\U0001F642b", "|", "|"),
  (r"|a", 0, "aba", "-", "-"),
  (r"a|", 0, "baab", "-", "-"),
  (r"(\d{1,2})/(\d{1,2})/(\d{4})", 0, "on 14/08/2026 and 1/2/2025.", "$3-$2-$1", r"\3-\2-\1"),
  (r"(?P<day>\d+)-(?P<month>\d+)", 0, "3-4 10-11", "${month}.${day}", r"\g<month>.\g<day>"),
  (r"ACME", re.I, "acme Acme ACME aCmE", "X", "X"),
  (r"straße", re.I, "STRASSE Straße STRAẞE", "ok", "ok"),
  (r"é", re.I, "É é e", "E", "E"),
  (r"^\w+", re.M, "one two\nthree four\nfive", "#", "#"),
  (r"\w+$", re.M, "one two\nthree four\nfive\n", "#", "#"),
  (r"a.b", re.S, "a\nb a-b", "X", "X"),
  (r"a.b", 0, "a\nb a-b", "X", "X"),
  (r"\bjob\b", 0, "job jobs ajob job.", "J", "J"),
  (r"(a)|(b)", 0, "abc", "[$1$2]", r"[\1\2]"),
  (r"\{([^{}]+)\}", 0, "{Customer Name}\\{ Year }\\{Month}", "<$1>", r"<\1>"),
  (r"(?i)inv-?(\d+)", 0, "INV-7 inv12 Inv 3", "#$1", r"#\1"),
  (r"[\x00-\x1f<>:\"/\\|?*]", 0, "a<b>c:d\"e/f\\g|h?i*j\x01k", "", ""),
  (r"(?<=\d)(?=(\d{3})+$)", 0, "1234567", ",", ","),
  (r"\$\d+\.\d\d", 0, "cost $12.50 or $3.00", "$$", "$"),
]
rows = []
for pattern, flags, subject, ours, theirs in cases:
    rx = re.compile(pattern, flags)
    spans = [[byte_offset(subject, m.start()), byte_offset(subject, m.end())] for m in rx.finditer(subject)]
    fm = rx.fullmatch(subject)
    rows.append({
        "pattern": pattern,
        "case_insensitive": bool(flags & re.I), "multiline": bool(flags & re.M), "dot_all": bool(flags & re.S),
        "subject": subject,
        "spans": spans,
        "template": ours,
        "replaced": rx.sub(theirs, subject),
        "split": rx.split(subject) if rx.groups == 0 else None,
        "full": fm is not None,
        "search": rx.search(subject).group(0) if rx.search(subject) else None,
    })
json.dump(rows, open("tests/data/regex/regex_golden.json", "w"), indent=1, ensure_ascii=False)
print(len(rows))

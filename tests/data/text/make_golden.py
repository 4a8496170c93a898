import json, unicodedata
def h(s): return s.encode('utf-8','surrogatepass').hex()
samples = [
 "", " ", "  abc  ", "\u00a0Acme\u00a0", "\u3000東京\u3000", "\t\n\x0b\x0c\r x \x1c\x1d\x1e\x1f",
 "\u2000\u200a mid \u2028\u2029", "\u200bzero width\u200b", "\u180emongolian\u180e", "\u202fnarrow\u205f",
 "\x85next\x85", "\u1680ogham\u1680", "Straße", "STRASSE", "İstanbul", "ıi", "I", "ǅ", "ﬁ ﬀ", "ΣΑΣ", "ὈΔΥΣΣΕΎΣ",
 "Ǆemal", "ŉ", "Ω", "K", "Å", "µ", "ᾳ", "𐐀𐐨", "ÉCOLE é", "ß", "ẞ", "ǰ", "A/B: Holdings", "Jet Fabrications Ltd",
 "a\nb", "a\r\nb", "a\rb", "a\n", "\n", "\n\n", "a\x0bb\x0cc", "x\x1cy\x1dz\x1ew", "p\x85q\u2028r\u2029s",
 "line\r\n\r\nend\r", "\r\r\n", "no break", "tab\tonly", "\x1f unit sep",
 "a1٣²½Ⅻ一", "é\u0301", "_-.", "𝟘𝟙", "abc123", "🙂x",
]
rows=[]
for s in samples:
    rows.append({"in":h(s),"strip":h(s.strip()),"lstrip":h(s.lstrip()),"rstrip":h(s.rstrip()),
      "casefold":h(s.casefold()),"lower":h(s.lower()),"upper":h(s.upper()),
      "lines":[h(l) for l in s.splitlines()],"len":len(s)})
# char classes: all code points up to 0x10FFFF sampled
cls=[]
for cp in list(range(0,0x3100))+list(range(0xA000,0xA100))+list(range(0xFF00,0xFFF0))+list(range(0x1D7C0,0x1D800))+list(range(0x1F600,0x1F610))+list(range(0x10100,0x10180)):
    if 0xD800<=cp<=0xDFFF: continue
    c=chr(cp)
    cls.append([cp, int(c.isspace()), int(c.isalnum()), int(c.isdigit())])
# utf-8 decode with replace
bad = [b"abc", b"\xff", b"a\x80b", b"\xc3", b"\xc3\x28", b"\xe2\x82", b"\xe2\x82\x28", b"\xf0\x9f\x99", b"\xf0\x9f\x99\x82",
 b"\xf0\x80\x80\x80", b"\xed\xa0\x80", b"\xc0\xaf", b"\xf4\x90\x80\x80", b"\xf5\x80", b"\xe0\x80\xaf", b"\xe0\xa0\x80",
 b"\xf0\x90\x80", b"x\xf0\x90\x80", b"\xc2\xa0\xff\xc2", b"\xef\xbf\xbd", b"\xf4\x8f\xbf\xbf", b"\x80\x80\x80", b"\xfe\xfe"]
utf=[{"in":b.hex(),"out":h(b.decode('utf-8','replace')),"valid":int(b.decode('utf-8','replace').encode()==b)} for b in bad]
json.dump({"texts":rows,"classes":cls,"utf8":utf}, open("tests/data/text/text_golden.json","w"))

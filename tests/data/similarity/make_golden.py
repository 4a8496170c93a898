# Made once with python3; the tests read the output and never run this.
import json, random
from difflib import SequenceMatcher
random.seed(1107)
pairs = [("", ""), ("", "abc"), ("abc", ""), ("abc", "abc"), ("jet fabrications", "jay fabrications"), ("jet", "jay"),
         ("north steel", "north steels"), ("north", "north"), ("acme", "acme holdings"), ("acme holdings", "acme"),
         ("tide", "diet"), ("diet", "tide"), ("abcd", "bcda"), ("bcda", "abcd"), ("qabxcd", "abycdf"), ("abycdf", "qabxcd"),
         ("private", "pirate"), ("ab", "ba"), ("aab", "abb"), ("abb", "aab"), ("straße", "strasse"), ("東京都", "京都"),
         ("a\U0001F642b", "ab\U0001F642"), ("smith & sons", "smith and sons"), ("o'neill", "oneill")]
alphabet = "ab c"
for _ in range(150):
    a = "".join(random.choice(alphabet) for _ in range(random.randint(0, 12)))
    b = "".join(random.choice(alphabet) for _ in range(random.randint(0, 12)))
    pairs.append((a, b))
words = ["acme", "steel", "north", "fabrications", "holdings", "jet", "jay", "smith", "sons", "brothers", "metal", "works",
         "engineering", "supplies", "groundworks", "bolt", "nut", "weld", "é", "ß"]
for _ in range(80):
    a = " ".join(random.choice(words) for _ in range(random.randint(1, 4)))
    b = " ".join(random.choice(words) for _ in range(random.randint(1, 4)))
    pairs.append((a, b))
# Long texts where the junk heuristic changes the result.
for n in (199, 200, 201, 250, 400, 1000):
    for _ in range(4):
        a = "".join(random.choice("aaaabcdefghij ") for _ in range(random.randint(n - 20, n + 20)))
        b = "".join(random.choice("aaaabcdefghij ") for _ in range(n))
        pairs.append((a, b))
        pairs.append((b, a))
base = "the quick brown fox jumps over the lazy dog " * 6
pairs.append((base, base[::-1]))
pairs.append((base[5:], base))
pairs.append((base, base[5:]))
pairs.append(("x" * 10 + "abc", "abc" + "x" * 300))
pairs.append(("abc" + "x" * 300, "x" * 10 + "abc"))
rows = []
asym = 0
junk = 0
for a, b in pairs:
    r = SequenceMatcher(None, a, b).ratio()
    if r != SequenceMatcher(None, b, a).ratio(): asym += 1
    if len(b) >= 200 and r != SequenceMatcher(None, a, b, autojunk=False).ratio(): junk += 1
    rows.append([a, b, r, repr(r)])
print(len(rows), "pairs;", asym, "asymmetric;", junk, "changed by autojunk")
json.dump(rows, open("tests/data/similarity/similarity_golden.json", "w"), indent=0, ensure_ascii=False)

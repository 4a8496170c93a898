# Made once with python3; the tests read the output and never run this.
import json, struct, random
values = [
  {}, [], {"a": {}, "b": []}, [[], {}], None, True, False, 0, -1, 12345678901234567890,
  "", "plain", "quote \" backslash \\ slash /", "\b\f\n\r\t\x00\x01\x1f\x7f",
  "é ß 東京 \u2028 \ufffd", "\U0001F642 \U00010000 \U0010FFFF", "\ud7ff\ue000",
  {"b": 1, "a": 2, "C": 3, "é": 4, "\U0001F642": 5, "ä": 6, "": 7},
  {"z": {"y": [3, {"b": None, "a": [1.5, {"d": 1, "c": 2}]}], "x": "X"}, "a": [{"k": True, "j": False}]},
  [50.0, 0.85, 1e-05, 1e+16, 0.0001, 51.842333, -0.0, 1e22, 123456789012345680.0, 0.1, 1/3, 2.5e-308, 5e-324, 1.7976931348623157e308],
  {"confidence": 0.85, "zone": {"x": 10.0, "y": 12.5, "w": 33.333333333333336, "h": 1e-07}},
  [1, [2, [3, [4, []]]]],
  {"name": "Ünïcödé", "list": ["a", "b"], "n": -42, "f": -1.25e-10},
]
rows = []
for v in values:
    rows.append({
        "input": json.dumps(v),
        "indented": json.dumps(v, indent=2),
        "indented_sorted": json.dumps(v, indent=2, sort_keys=True),
        "compact": json.dumps(v),
        "sorted": json.dumps(v, sort_keys=True),
        "canonical": json.dumps(v, sort_keys=True, separators=(",", ":")),
        "indented_unicode": json.dumps(v, indent=2, ensure_ascii=False),
    })
random.seed(20260501)
floats = [0.0, -0.0, float("nan"), float("inf"), float("-inf"), 50.0, 0.85, 1e-05, 1e+16, 1e16 - 2, 0.0001, 0.001,
          51.842333, 1e15, 9999999999999998.0, 123.456, 1e-4, 9.999e-5, 1.5e300, -2.5e-300, 5e-324, 2.2250738585072014e-308,
          1.7976931348623157e308, 100.0, 1e100, 0.30000000000000004, 12345.6789e10]
for _ in range(300):
    floats.append(struct.unpack("<d", struct.pack("<Q", random.getrandbits(64)))[0])
for _ in range(300):
    floats.append(random.uniform(-1e6, 1e6))
for _ in range(100):
    floats.append(round(random.uniform(0, 100), random.randint(0, 8)))
for e in range(-30, 30):
    floats.append(10.0 ** e)
    floats.append(-3 * 10.0 ** e)
fl = [[struct.pack("<d", f).hex(), repr(f) if f == f and f not in (float("inf"), float("-inf")) else json.dumps(f), json.dumps(f)] for f in floats]
json.dump({"values": rows, "floats": fl}, open("tests/data/json/json_golden.json", "w"), indent=1)

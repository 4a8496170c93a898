# Made once with python3; the tests read the output and never run this.
import json, os, time, random
from datetime import datetime, timezone, timedelta
EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
def at(us): return EPOCH + timedelta(microseconds=us)
random.seed(7)
stamps = [0, 1, 999999, 1000000, -1, -1000001, 1777630830123456, 1777630830000000, 1777630830000001, 4102444799999999,
          951782400000000, 1774746000000000 - 1, 1774746000000000, 1774749600000000, 1792890000000000 - 1,
          1792890000000000, 1792893600000000, 1792886400000000]
stamps += [random.randrange(-2**40, 2**51) for _ in range(60)]
iso = [[us, at(us).isoformat()] for us in stamps]
zones = ["Europe/London", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe", "UTC"]
fmts = ["%Y-%m-%d %H:%M:%S,%f", "%Y%m%d%H%M%S", "%Y-%m-%d_%H-%M-%S %Z %z", "%a %d %b %Y %I:%M:%S %p %j %%f %%", "%f"]
local = []
for tz in zones:
    os.environ["TZ"] = tz
    time.tzset()
    for us in stamps:
        if us < 0: continue
        d = at(us).astimezone()
        local.append([tz, us, [d.strftime(f) for f in fmts]])
texts = ["2026-05-01T10:20:30+00:00", "2026-05-01T10:20:30.123456+00:00", "2026-05-01T10:20:30.5+01:00",
         "2026-05-01T10:20:30.123-05:30", "2026-05-01T10:20:30Z", "2026-05-01T10:20:30", "2026-05-01 10:20:30",
         "2026-05-01T10:20", "2026-05-01", "2024-02-29T23:59:59.999999+00:00", "2026-01-01T00:30:00+01:00",
         "1969-12-31T23:59:59.999999+00:00", "2026-05-01T10:20:30+0100"]
parsed = []
for t in texts:
    d = datetime.fromisoformat(t)
    if d.tzinfo is None: d = d.replace(tzinfo=timezone.utc)
    delta = d - EPOCH
    parsed.append([t, (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds])
json.dump({"iso": iso, "local": local, "formats": fmts, "parsed": parsed}, open("tests/data/times/times_golden.json", "w"), indent=1)

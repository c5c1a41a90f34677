"""Stored keys to epoch milliseconds, held to the C library's mktime in several time zones,
daylight-saving changes included.

The conversion works out each local hour's offset once; the keys of an hour at a change of the
clocks go to mktime one by one. Every key of the days around each change (every minute, and the
last seconds of every hour), and a sample through the year, must give exactly what
time.mktime(time.strptime(key, form)) * 1000 gives, both through convert_data_to_timestamp and
through a query's result on a real centre.
"""
import json

import pytest

from conftest import child_env, run_child

ZONES = [
    "CST-8",
    "EST5EDT,M3.2.0,M11.1.0",
    "GMT0BST,M3.5.0/1,M10.5.0",
    "LHST-10:30LHDT-11,M10.1.0,M4.1.0",   # a half-hour change
    "NZST-12NZDT,M9.5.0,M4.1.0/3",
    "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",     # changes at negative hours
]

CHILD = r'''
import json, sys, time, random
import qor_user_client as q

def keys_of(days, rng):
    out = []
    for day in days:
        for minute in range(0, 24 * 60):
            h, m = divmod(minute, 60)
            out.append("%s%02d%02d%02d" % (day, h, m, rng.randrange(60)))
        for h in range(24):
            out.append("%s%02d5959" % (day, h))
            out.append("%s%02d0000" % (day, h))
    return out

def change_days(year):
    days = []
    t = time.mktime((year, 1, 1, 12, 0, 0, 0, 0, -1))
    last = time.localtime(t).tm_gmtoff
    for d in range(366):
        lt = time.localtime(t + d * 86400)
        if lt.tm_year != year:
            break
        if lt.tm_gmtoff != last:
            for back in (-1, 0, 1):
                days.append(time.strftime("%Y%m%d", time.localtime(t + (d + back) * 86400)))
            last = lt.tm_gmtoff
    return days

rng = random.Random(5)
days = change_days(2022) + change_days(1995) + ["2022%02d%02d" % (rng.randint(1, 12), rng.randint(1, 28)) for _ in range(20)]
clock = keys_of(days, rng)
forms = {
    "low": ([k[:8] + "." + k[8:] for k in clock], "%Y%m%d.%H%M%S"),
    "high": ([k + "." + str(rng.randrange(10 ** 6)) for k in clock], "%Y%m%d%H%M%S.%f"),
    "day": (sorted(set(k[:8] for k in clock)), "%Y%m%d"),
}
mismatches = []
for name, (keys, fmt) in forms.items():
    keys = list(dict.fromkeys(keys))
    got = q.convert_data_to_timestamp({k: i for i, k in enumerate(keys)})
    want = {}
    for i, k in enumerate(keys):
        want[str(int(time.mktime(time.strptime(k, fmt)) * 1000))] = i
    if list(got.items()) != list(want.items()):
        mismatches += [(name, k, ms) for ms, i in got.items() if want.get(ms) != i for k in [keys[i]]][:5]
        mismatches.append((name, len(got), len(want)))
result = {"checked": sum(len(v[0]) for v in forms.values()), "mismatches": mismatches[:10]}
if len(sys.argv) > 1:
    # the same keys through a query's result
    ztc = json.loads(sys.argv[1])
    client = q.QorUserClient(ztc)
    keys, fmt = forms["high"]
    node = "tree_id_%d" % abs(hash(sys.argv[2]))
    sections = {}
    for k in keys:
        sections.setdefault(k[:8], {})[k] = 0
    client.update_toZTC(sections, "w", node, "high")
    assert client.response.pop("w")["B"]["code"] == 1
    got = client._query_data("q", node, (0, 9999999999, None, 1), 0)["B"]["result"]
    want = {str(int(time.mktime(time.strptime(k, fmt)) * 1000)) for k in keys}
    result["query"] = set(got) == want
    client.close()
print(json.dumps(result))
'''


@pytest.mark.parametrize("zone", ZONES)
def test_key_conversion_equals_mktime(zone, ztc):
    out = run_child("-c", CHILD, json.dumps(ztc), zone, env=dict(child_env(), TZ=zone), timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["mismatches"] == [] and result["checked"] > 10000
    assert result["query"] is True

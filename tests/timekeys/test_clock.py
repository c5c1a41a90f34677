"""Stored keys read as local epoch milliseconds many to a dictionary, in
zones whose clocks change: each key as time.mktime reads it, key after key,
whatever order the keys come in and wherever the changes fall."""
import json
import os

import pytest

from .conftest import run_in_tz

# Runs of keys: ("days", first, end, step in days), ("times", first, end,
# step in minutes, form) with form "low" or "high", or ("keys", [key, ...]);
# each run is read as it comes, reversed, and shuffled.
CHILD = """
    import json, random, time
    from datetime import date, datetime, timedelta
    import qor_user_client as u, qor_system_client as s
    from timekeys import oracle

    def keys(run):
        if run[0] == "keys":
            yield from run[1]
            return
        if run[0] == "days":
            d, end = date(*run[1]), date(*run[2])
            while d < end:
                yield d.strftime("%Y%m%d").zfill(8)
                d += timedelta(days=run[3])
            return
        t, end = datetime(*run[1]), datetime(*run[2])
        while t < end:
            yield t.strftime("%Y%m%d.%H%M%S") if run[4] == "low" else t.strftime("%Y%m%d%H%M%S") + ".25"
            t += timedelta(minutes=run[3])

    ANCHOR = (2000, 1, 15, 12, 0, 0, 0, 0, -1)
    bad = []
    for run in json.loads(RUNS):
        ks = list(keys(run))
        shuffled = list(ks)
        random.Random(5).shuffle(shuffled)
        for order, seq in (("as written", ks), ("reversed", ks[::-1]), ("shuffled", shuffled)):
            for m in (u, s):
                # mktime starts from the offset of its last call: both
                # readings start after the same one
                time.mktime(ANCHOR)
                mine = list(m.convert_data_to_timestamp(dict.fromkeys(seq, 1)))
                time.mktime(ANCHOR)
                plain = list(oracle.convert_data_to_timestamp(dict.fromkeys(seq, 1)))
                if mine != plain:
                    wrong = [(k, a, b) for k, a, b in zip(dict.fromkeys(seq), mine, plain) if a != b]
                    bad.append([run, order, m.__name__, wrong[:2]])
    print(json.dumps(bad[:3]))
"""


@pytest.mark.parametrize("tz, runs", [
    # daylight saving time by rule, without the zone database
    ("EST5EDT,M3.2.0,M11.1.0", [("times", (2022, 3, 11), (2022, 3, 15), 7, "low"),
                                ("times", (2022, 11, 4), (2022, 11, 8), 13, "high"),
                                ("days", (1, 1, 1), (1, 3, 1), 1),
                                ("days", (1990, 1, 1), (2030, 1, 1), 3),
                                ("days", (9999, 10, 1), (9999, 12, 31), 1)]),
    # the clocks go back half an hour at midnight of some dates
    ("Australia/Lord_Howe", [("days", (1978, 1, 1), (1986, 1, 1), 1),
                             ("times", (2022, 4, 1), (2022, 4, 5), 7, "low"),
                             # the interpreter reads a second of 60 after a
                             # summer key that needed no mktime call, then
                             # comes a key of the half hour lived twice
                             ("keys", ["19810601.120000", "19810210.120000", "19810302.235960",
                                       "19810301.001000", "19810201.120000", "19810301.002000"])]),
    # a day skipped, and changes of whole hours at midnight
    ("Pacific/Kiritimati", [("days", (1978, 1, 1), (1996, 1, 1), 1)]),
    ("Pacific/Apia", [("times", (2011, 12, 27), (2012, 1, 2), 29, "low")]),
    # a day lived twice
    ("America/Sitka", [("times", (1867, 10, 15), (1867, 10, 22), 31, "high"),
                       ("days", (1860, 1, 1), (1875, 1, 1), 1)]),
    # the shortest stay in an offset the zone comes back from: four days
    ("Africa/Freetown", [("times", (1939, 8, 28), (1939, 9, 10), 17, "low")]),
    # leap seconds
    ("right/UTC", [("days", (1970, 1, 1), (2020, 1, 1), 1),
                   ("times", (2016, 12, 31, 23), (2017, 1, 1, 1), 1, "low")]),
    ("Europe/Dublin", [("times", (2022, 10, 28), (2022, 11, 1), 11, "high"),
                       ("days", (1900, 1, 1), (1990, 1, 1), 5)]),
])
def test_timestamps_key_after_key_across_changes_of_the_clocks(tz, runs):
    if not tz.startswith("EST") and not os.path.exists(os.path.join("/usr/share/zoneinfo", tz)):
        pytest.skip("no zone database entry for %s" % tz)
    code = CHILD.replace("RUNS", repr(json.dumps(runs)))
    assert run_in_tz(tz, code) == []

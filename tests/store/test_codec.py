"""The store's section codec held against the json module.

Random sections (nested values, non-ASCII, lone surrogates, DEL and control characters,
NaN and the infinities, floats at repr's thresholds, huge ints, keys that need escapes) go
through the store on a real centre, and every stored text and every value read back must be
what json.dumps and json.loads give: new sections as json.dumps writes them, merges into
stored texts of any form (ours, or another writer's spacing, escapes and number forms, or with
duplicate keys) equal to json.dumps of the json.loads-read section updated, and query values
equal to json.loads's.
"""
import json
import math
import random

import pytest

from qor_user_client import QorUserClient

TREE = "tree_id_77"
META, FILE = TREE + "_meta", TREE + "_file"
CASES = 40

THRESHOLD_FLOATS = [1e16, 1e15, 9999999999999998.0, 1e-5, 1e-4, 0.0001, 0.00009999, -0.0, 0.0, 0.1, 1 / 3,
                    5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456789012345.6,
                    1234567890123456.7, 0.30000000000000004, 100.0, 1e22, 1e21, 1.5e-7,
                    float("nan"), float("inf"), float("-inf")]
SPECIAL_CHARS = ['"', "\\", "/", "\n", "\r", "\t", "\b", "\f", "\x00", "\x1f", "\x7f", "\x80", "é", "温",
                 "\u2028", "\ud800", "\udfff", "\U0001f600", "|", " "]


def random_text(rng, size=8):
    out = []
    for _ in range(rng.randint(0, size)):
        pick = rng.random()
        if pick < 0.4:
            out.append(rng.choice(SPECIAL_CHARS))
        elif pick < 0.7:
            out.append(chr(rng.randint(0x20, 0x7e)))
        else:
            out.append(chr(rng.randint(0, 0x10FFFF)))
    return "".join(out)


def random_float(rng):
    pick = rng.random()
    if pick < 0.3:
        return rng.choice(THRESHOLD_FLOATS)
    if pick < 0.6:
        # any bit pattern
        import struct
        return struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0]
    return round(rng.uniform(-1e6, 1e6), rng.randint(0, 8))


def random_value(rng, depth=0):
    pick = rng.randint(0, 9 if depth < 3 else 6)
    if pick == 0:
        return None
    if pick == 1:
        return rng.random() < 0.5
    if pick == 2:
        return rng.choice([0, -1, 2 ** 63, -(2 ** 64), 10 ** 40, rng.randint(-10 ** 6, 10 ** 6)])
    if pick in (3, 4):
        return random_float(rng)
    if pick in (5, 6):
        return random_text(rng)
    if pick in (7, 8):
        return [random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))]
    return {random_text(rng, 4): random_value(rng, depth + 1) for _ in range(rng.randint(0, 3))}


def day_keys(rng, n):
    days = rng.sample(range(1, 366), n)
    return ["2022%02d%02d" % divmod_day(d) for d in days]


def divmod_day(day):
    import datetime
    d = datetime.date(2022, 1, 1) + datetime.timedelta(days=day - 1)
    return d.month, d.day


def random_section(rng, n=None):
    keys = day_keys(rng, n if n is not None else rng.randint(1, 6))
    return {k: random_value(rng) for k in keys}


def other_writer_forms(section):
    """Texts of the same section that our writer would not produce."""
    return [
        json.dumps(section, ensure_ascii=False),
        json.dumps(section, separators=(",", ":")),
        json.dumps(section, indent=1),
        " " + json.dumps(section),
    ]


HAND_MADE = [
    '{"20220101": 1.50, "20220102": 2}',
    '{"20220101": 1E2}',
    '{"20220101": 1e16}',
    '{"20220101": -0}',
    '{"20220101": "\\/"}',
    '{"20220101": "\\u00E9"}',
    '{"20220101": "\\u0041"}',
    '{"20220101": 1, "20220101": 2}',
    '{"20220101": {"a": 1, "a": 2}}',
    '{"20220101": NaN, "20220102": Infinity, "20220103": -Infinity}',
    '{"20220101": 123456789012345678901234567890}',
    '{"20220101": "\\ud800", "20220102": "\\udc00\\ud800"}',
    '{"20220101": [1,2]}',
    '{"20220101" : 1}',
    '{"20220101": 1.0e0}',
]


def same(a, b):
    """Equal as json.dumps sees them (NaN equals NaN, 1 differs from 1.0 and True)."""
    return json.dumps(a, sort_keys=False) == json.dumps(b, sort_keys=False)


@pytest.fixture
def store(ztc):
    client = QorUserClient(dict(ztc))
    yield client
    client.close()


def plant(con, text):
    """A "day" node with one section of the year 2022 stored as `text`."""
    con.append_data(META, "day")
    con.append_data(META, "2022")
    con.append_data(FILE, text)


def write(store, section):
    store.update_toZTC({"2022": section}, "rid", TREE, "day")
    return store.response.pop("rid")["B"]


def stored_text(store):
    return store.file_get_con_list[0].get_data(FILE, 0, 0)


def query(store):
    return store._query_data("q", TREE, (0, 9999999999, None, 1), 1)["B"]


def expected_result(section):
    return {"%s-%s-%s" % (k[:4], k[4:6], k[6:]): v for k, v in sorted(section.items())}


@pytest.mark.parametrize("seed", range(CASES))
def test_new_sections_are_written_as_json_dumps_writes_them(store, seed):
    rng = random.Random(seed)
    section = random_section(rng)
    reply = write(store, section)
    assert (reply["code"], reply["count"]) == (1, len(section))
    assert stored_text(store) == json.dumps(section)
    assert same(query(store)["result"], expected_result(section))


def stored_forms(rng):
    section = random_section(rng)
    forms = [json.dumps(section)] + other_writer_forms(section)
    return rng.choice(forms + HAND_MADE)


@pytest.mark.parametrize("seed", range(CASES))
def test_merge_equals_json_of_the_read_section_updated(store, seed, faults):
    rng = random.Random(1000 + seed)
    text = stored_forms(rng)
    plant(store.file_put_con_list[0], text)
    read = json.loads(text)
    batch = {k: random_value(rng) for k in rng.sample(sorted(read), rng.randint(0, len(read)))}
    batch.update(random_section(rng, rng.randint(0, 2)))
    if rng.random() < 0.3:
        # a batch equal to what is stored: nothing is rewritten
        batch = dict(read)
    if not batch:
        batch = random_section(rng, 1)
    faults.record()
    reply = write(store, batch)
    assert (reply["code"], reply["count"]) == (1, len(batch))
    rewrites = [c for c in faults.calls if c.op == "change_log_data"]
    faults.record(False)
    if json.loads(text) == batch:  # as the store sees it: its own reading of the text
        assert rewrites == [] and stored_text(store) == text
    else:
        merged = dict(read)
        merged.update(batch)
        assert stored_text(store) == json.dumps(merged)
        assert same(query(store)["result"], expected_result(merged))


@pytest.mark.parametrize("seed", range(CASES))
def test_query_values_are_what_json_loads_reads(store, seed):
    rng = random.Random(2000 + seed)
    text = stored_forms(rng)
    plant(store.file_put_con_list[0], text)
    assert same(query(store)["result"], expected_result(json.loads(text)))


@pytest.mark.parametrize("text", ['{"20220101": 1', '{"20220101": tru}', '{"20220101": [1 2]}',
                                  '{"20220101": {"a": 1, }}', "[1]", '{"20220101": 1} x'])
def test_texts_json_refuses_raise_its_own_error(store, text):
    plant(store.file_put_con_list[0], text)
    try:
        json.loads(text)
    except ValueError as exc:
        expected = (type(exc), str(exc))
    else:
        expected = None
    if expected is None:
        # json reads it ("[1]"): the query fails as the reading of a list as sections would
        with pytest.raises(Exception):
            query(store)
        return
    with pytest.raises(ValueError) as info:
        query(store)
    assert (type(info.value), str(info.value)) == expected


@pytest.mark.parametrize("value", [{1, 2}, object(), [float], {"a": b"x"}])
def test_values_json_cannot_write_refuse_the_batch(store, value):
    reply = write(store, {"20220101": 1, "20220102": value})
    assert reply["code"] == -90
    assert store.file_get_con_list[0].get_size(META) == 0


def test_many_floats_are_written_as_repr(store):
    rng = random.Random(7)
    values = THRESHOLD_FLOATS + [random_float(rng) for _ in range(20000)]
    section = {"2022%04d" % i: v for i, v in enumerate(values)}
    assert write(store, section)["code"] == 1
    assert stored_text(store) == json.dumps(section)


@pytest.mark.parametrize("ascending", [True, False])
@pytest.mark.parametrize("count, direction", [(3, -1), (3, 1), (40, -1), (1, 1), (None, 1)])
def test_count_and_direction_on_one_section(store, ascending, count, direction):
    # a single section read in order is cut while it is read; out of order, after sorting
    import time
    keys = ["202201%02d" % d for d in range(1, 31)]
    section = {k: i for i, k in enumerate(keys if ascending else keys[::-1])}
    plant(store.file_put_con_list[0], json.dumps(section))
    start = int(time.mktime((2022, 1, 5, 0, 0, 0, 0, 0, -1)))
    end = int(time.mktime((2022, 1, 20, 12, 0, 0, 0, 0, -1)))
    result = store._query_data("q", TREE, (start, end, count, direction), 1)["B"]["result"]
    inside = [k for k in keys if "20220105" <= k <= "20220120"]
    if count:
        inside = inside[-count:] if direction == -1 else inside[:count]
    assert list(result.items()) == [("%s-%s-%s" % (k[:4], k[4:6], k[6:]), section[k]) for k in inside]

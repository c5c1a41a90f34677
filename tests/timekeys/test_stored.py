"""Stored keys back to time texts and timestamps, rewritten in place."""
import time

import pytest

from conftest import DictChild, type_error

from . import oracle
from .conftest import raised, run_in_tz


def local_ms(y, mo, d, h=0, mi=0, s=0):
    return str(int(time.mktime((y, mo, d, h, mi, s, 0, 0, -1))) * 1000)


def rewritten(f, data, *args):
    got = f(data, *args)
    assert got is data
    return list(got.items())


@pytest.mark.parametrize("code, data, expected", [
    (5, {"20220101": "a", "20230101": "b"}, [("2022", "a"), ("2023", "b")]),
    (4, {"20220101": 1, "20220401": 2, "20220701": 3, "20221001": 4},
     [("2022-1", 1), ("2022-2", 2), ("2022-3", 3), ("2022-4", 4)]),
    (4, {"20220115": "a", "20220220": "b"}, [("2022-1", "b")]),
    (4, {"20220001": 1, "20221301": 2}, [("2022-0", 1), ("2022-5", 2)]),
    # a key without year and month stays as it is and moves to the end
    (4, {"abc": 1, "20220501": 2}, [("abc", 1), ("2022-2", 2)]),
    (4, {"2022": 1, "x": 2}, [("2022", 1), ("x", 2)]),
    (3, {"abc": 1, "20220501": 2}, [("abc", 1), ("2022-05", 2)]),
    (3, {"20220501": 1, "abc": 2}, [("2022-05", 1), ("abc", 2)]),
    (2, {"20220105": 1}, [("2022-01-05", 1)]),
    (2, {"x20220105y20230101": 1}, [("x2022-01-05y2023-01-01", 1)]),
    (1, {"20220105.083000": 1}, [("2022-01-05 08:30:00", 1)]),
    (1, {"20220105x083000": 1}, [("2022-01-05 08:30:00", 1)]),
    (1, {"20220105\n083000": 1}, [("20220105\n083000", 1)]),
    (0, {"20220105083000.123456": 1}, [("2022-01-05 08:30:00.123456", 1)]),
    (0, {"20220105083000.5": 1}, [("2022-01-05 08:30:00.5", 1)]),
    (0, {"202201050830001234": 1}, [("2022-01-05 08:30:00.234", 1)]),
])
def test_user_convert_data_to_time(user, code, data, expected):
    assert rewritten(user.convert_data_to_time, data, code) == expected


@pytest.mark.parametrize("code", [6, -1, 2 ** 70, 100])
def test_other_codes_leave_the_dictionary(module, code):
    data = {"20220105": 1, "abc": 2, 5: 3}
    assert rewritten(module.convert_data_to_time, data, code) == [("20220105", 1), ("abc", 2), (5, 3)]


@pytest.mark.parametrize("code", [0, 1, 2, 3, 4, 5])
def test_empty_dictionary_every_code(user, code):
    assert rewritten(user.convert_data_to_time, {}, code) == []


@pytest.mark.parametrize("code, data, expected", [
    (1, {"20220105": 1}, [("2022-01-05", 1)]),
    (1, {"20220105.093000": 1}, [("2022-01-05.093000", 1)]),
    (2, {"20220105.093000": 1}, [("2022-01-05 09:30:00", 1)]),
    (3, {"20220105093000.25": 1}, [("2022-01-05 09:30:00.25", 1)]),
    (1, {"20220105": 1, "2022-01-05": 2}, [("2022-01-05", 1)]),
    (0, {"20220105": 1}, [("20220105", 1)]),
    (4, {"20220105": 1}, [("20220105", 1)]),
])
def test_system_convert_data_to_time(system, code, data, expected):
    assert rewritten(system.convert_data_to_time, data, code) == expected


def test_convert_data_to_time_errors(module):
    import re
    expected = str(pytest.raises(TypeError, re.sub, "x", "y", 5).value)
    data = {"20220105": 1, 5: 2, "20220106": 3}
    with pytest.raises(TypeError) as e:
        module.convert_data_to_time(data, 2 if module.__name__ == "qor_user_client" else 1)
    assert str(e.value) == expected
    # the keys before the failing one stay rewritten and moved
    assert list(data) == [5, "20220106", "2022-01-05"]
    for args, name, typ in [((None, 1), "data", "NoneType"), (({}, True), "fmt", "bool"),
                            (({}, None), "fmt", "NoneType"), (({}, 1.0), "fmt", "float"),
                            ((DictChild(), 1), "data", "DictChild")]:
        with pytest.raises(TypeError) as e:
            module.convert_data_to_time(*args)
        assert str(e.value) == type_error(name, "dict" if name == "data" else "int", typ)


def test_user_code_four_of_a_key_that_is_no_text(user):
    with pytest.raises(TypeError):
        user.convert_data_to_time({5: 1}, 4)


# ---------------------------------------------------------------------------
# convert_data_to_timestamp

def test_timestamp_forms(module):
    f = module.convert_data_to_timestamp
    assert rewritten(f, {"20220101": "a"}) == [(local_ms(2022, 1, 1), "a")]
    got = rewritten(f, {"20220105.083000": "a", "20220105.083001": "b"})
    assert got == [(local_ms(2022, 1, 5, 8, 30), "a"), (local_ms(2022, 1, 5, 8, 30, 1), "b")]
    assert rewritten(f, {"20220105083000.1": "a", "20220105083000.9": "b"}) == [(local_ms(2022, 1, 5, 8, 30), "b")]
    assert all(k.endswith("000") for k, _ in got)


def test_timestamp_of_keys_of_two_forms(module):
    f = module.convert_data_to_timestamp
    # a node written at two frequencies stays readable
    assert rewritten(f, {"20220105.083000": "a", "20220106": "b"}) == [
        (local_ms(2022, 1, 5, 8, 30), "a"), (local_ms(2022, 1, 6), "b")]
    assert rewritten(f, {"20220106": "b", "20220105083000.5": "a"}) == [
        (local_ms(2022, 1, 6), "b"), (local_ms(2022, 1, 5, 8, 30), "a")]
    assert rewritten(f, {}) == []


@pytest.mark.parametrize("data", [
    {"20220105.083000": 1, "2022-01-06": 2},
    {"20220105": 1, "20220230": 2},
    {"20221305": 1},
    {"abc": 1},
    {"20220105.086000": 1},
    {"20220105083000.1234567": 1},
    {"20220105x083000": 1},
])
def test_timestamp_errors_are_the_first_format_errors(module, data):
    mine, plain = dict(data), dict(data)
    got = raised(module.convert_data_to_timestamp, mine)
    assert got[0] is ValueError
    assert got == raised(oracle.convert_data_to_timestamp, plain)
    assert list(mine.items()) == list(plain.items())


def test_timestamp_keys_that_are_no_text(module):
    with pytest.raises(TypeError):
        module.convert_data_to_timestamp({5: 1})
    with pytest.raises(TypeError):
        module.convert_data_to_timestamp({"20220101": 1, 5: 1})


def test_timestamp_takes_any_mapping_with_pop(module):
    from collections import OrderedDict
    data = OrderedDict([("20220101", 1), ("20220102", 2)])
    assert module.convert_data_to_timestamp(data) is data
    assert list(data.items()) == [(local_ms(2022, 1, 1), 1), (local_ms(2022, 1, 2), 2)]


def test_timestamp_leap_second_is_read_as_the_parser_reads_it(module):
    # a second of 60 passes time.strptime and is normalised by mktime
    data = {"20221231.235960": 1}
    assert rewritten(module.convert_data_to_timestamp, data) == [(local_ms(2023, 1, 1), 1)]


# ---------------------------------------------------------------------------
# convert_data_timefmt

@pytest.mark.parametrize("fmt", [1, 2, 3, 4, 5, 6, 7, 0])
def test_timefmt_against_the_plain_version(module, fmt):
    data = {"1640966400123": "a", 1640966401000: "b", " -86400000 ": "c", "1641052800000": "d"}
    plain = dict(data)
    assert rewritten(module.convert_data_timefmt, data, fmt) == list(oracle.convert_data_timefmt(plain, fmt).items())


@pytest.mark.parametrize("fmt", [3, 7])
@pytest.mark.parametrize("key", ["1640966400000.5", "2022-01-01", "abc"])
def test_timefmt_key_that_is_no_integer(module, fmt, key):
    got = raised(module.convert_data_timefmt, {key: 1}, fmt)
    assert got[0] is ValueError and got == raised(oracle.convert_data_timefmt, {key: 1}, fmt)


def test_timefmt_in_a_fixed_zone():
    got = run_in_tz("CST-8", """
        import json, qor_user_client as u
        out = []
        for fmt in range(1, 8):
            out.append(list(u.convert_data_timefmt({"1580637600123": 1, "1580637600999": 2}, fmt)))
        print(json.dumps(out))
    """)
    assert got == [["2020-02-02"], ["2020-02-02 18:00:00"],
                   ["2020-02-02 18:00:00.123000", "2020-02-02 18:00:00.999000"], ["2020/02/02"],
                   ["2020/02/02 18:00:00"], ["2020/02/02 18:00:00.123000", "2020/02/02 18:00:00.999000"],
                   ["1580637600123", "1580637600999"]]


@pytest.mark.parametrize("tz", ["CST-8", "UTC0", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30"])
def test_timestamps_in_fixed_zones_match_the_plain_version(tz):
    got = run_in_tz(tz, """
        import json, random, qor_user_client as u, qor_system_client as s
        from timekeys import oracle
        rnd = random.Random(7)
        keys = []
        for _ in range(3000):
            y, mo, d = rnd.randint(1, 2999), rnd.randint(1, 12), rnd.randint(1, 28)
            h, mi, se = rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59)
            keys.append("%04d%02d%02d" % (y, mo, d))
            keys.append("%04d%02d%02d.%02d%02d%02d" % (y, mo, d, h, mi, se))
            keys.append("%04d%02d%02d%02d%02d%02d.%d" % (y, mo, d, h, mi, se, rnd.randint(0, 999999)))
        # the hours around the changes of daylight saving time
        for mo, d in ((3, 13), (11, 6), (3, 8), (11, 1)):
            for h in range(24):
                keys.append("2022%02d%02d.%02d3000" % (mo, d, h))
                keys.append("2015%02d%02d.%02d0000" % (mo, d, h))
        bad = []
        for m in (u, s):
            for k in keys:
                mine, plain = m.convert_data_to_timestamp({k: 1}), oracle.convert_data_to_timestamp({k: 1})
                if list(mine) != list(plain):
                    bad.append([k, list(mine), list(plain)])
        print(json.dumps(bad[:5]))
    """)
    assert got == []


@pytest.mark.parametrize("code, keys", [
    (2, ["20220105", "2022-01-05"]),              # a new key that is a later old key
    (2, ["2022-01-05", "20220105"]),              # ... an earlier old key
    (2, ["20220105", "x", "2022-01-05", "y"]),
    (2, ["20220105", "20220106", "y", "20220107"]),
    (5, ["20220101", "20220102", "2022", "2023"]),
    (5, ["2022", "20220101", "20230101", 2022]),
    (4, ["20220115", "20220220", "2022-1", "20220301"]),
    (3, ["20220101", "20220102", "2022-01", "abc"]),
])
def test_rewrites_that_meet_old_keys(user, code, keys):
    data = {k: i for i, k in enumerate(keys)}
    plain = dict(data)
    got = raised(user.convert_data_to_time, data, code)
    assert got[0] == raised(oracle.convert_data_to_time, plain, code)[0]
    assert list(data.items()) == list(plain.items())


def test_timestamps_and_dates_that_meet_old_keys(module):
    ms = local_ms(2022, 1, 5)
    for keys in (["20220105", ms, "20220106"], [ms, "20220105", "20220106"], ["20220105", "20220105.000000"]):
        data = {k: i for i, k in enumerate(keys)}
        plain = dict(data)
        assert raised(module.convert_data_to_timestamp, data) == raised(oracle.convert_data_to_timestamp, plain)
        assert list(data.items()) == list(plain.items())
    date = time.strftime("%Y-%m-%d", time.localtime(int(ms) // 1000))
    for keys in ([ms, date, int(ms) + 1], [date, ms, "0"], [ms, int(ms), str(int(ms) + 86400000)]):
        data = {k: i for i, k in enumerate(keys)}
        plain = dict(data)
        got = raised(module.convert_data_timefmt, data, 1)
        assert got[0] == raised(oracle.convert_data_timefmt, plain, 1)[0]
        assert list(data.items()) == list(plain.items())

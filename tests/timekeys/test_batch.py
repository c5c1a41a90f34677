"""Write batches: convert_update_data of both modules."""
import pytest

from conftest import DictChild, type_error

from . import oracle
from .conftest import run_in_tz

EMPTY = None  # the key cannot be read: the result is {} without the marker


def one(module, frequency, key):
    got = module.convert_update_data({key: 1}, frequency)
    if got == {}:
        return EMPTY
    assert list(got)[-1] == "convert" and got["convert"] == "True" and len(got) == 2
    (section, entries), = [(k, v) for k, v in got.items() if k != "convert"]
    (stored, value), = entries.items()
    assert value == 1
    return section, stored


@pytest.mark.parametrize("frequency, key, expected", [
    ("year", "2022-05-17", ("2022", "20220101")),
    ("year", "FY2023", ("2023", "20230101")),
    ("year", "1668151373", ("1668", "16680101")),
    ("year", "abc", EMPTY),
    ("season", "2022-01", ("2022", "20220101")),
    ("season", "202202", ("2022", "20220401")),
    ("season", "2022/03", ("2022", "20220701")),
    ("season", "2022-04", ("2022", "20221001")),
    ("season", "2022-05-17", ("2022", "20220517")),
    ("season", "2022-5-7", ("2022", "20220507")),
    ("season", "2022-05", EMPTY),
    ("season", "2022-4", EMPTY),
    ("season", "2022-0-1", EMPTY),
    ("season", "2022-00-15", EMPTY),
    ("season", "2022-05-17 10:00", EMPTY),
    ("season", " 2022-01", EMPTY),
    ("month", "2022-05", ("2022", "20220501")),
    ("month", "2022-5", ("2022", "20220501")),
    ("month", "2022-11-30", ("2022", "20221101")),
    ("month", "2022", EMPTY),
    ("day", "2022-05-07", ("2022", "20220507")),
    ("day", "2022/5/7 10:20:30", ("2022", "20220507")),
    ("day", "2022-13-45", ("2022", "20221345")),
    ("day", "1668151373", ("1668", "16681513")),
    ("day", "2022-04", ("2022", "20220004")),
    ("day", "7.5.2022", EMPTY),
    ("low", "2022-05-07 10:20:30", ("20220507", "20220507.102030")),
    ("low", "2022-5-7 1:2:3", ("20220507", "20220507.010203")),
    ("low", "2022-05-07 10:20:30.123", ("20220507", "20220507.102030")),
    ("low", "10:20:30 2022-05-07", ("20220507", "20220507.102030")),
    ("low", "2022-05-07T10:20:30Z", ("20220507", "20220507.102030")),
    ("low", "2022-05-07", EMPTY),
    ("high", "2022-05-07 10:20:30.123", ("20220507", "20220507102030.123")),
    ("high", "2022-05-07 10:20:30.5", ("20220507", "20220507102030.5")),
    ("high", "2022/05/07 10:20:30.000001", ("20220507", "20220507102030.000001")),
    ("high", "2022-05-07 10:20:30.1234567", ("20220507", "20220507102030.123456")),
    ("high", "2022-05-07 10:20:30", EMPTY),
    # the fraction is the one after the seconds, not a point of the date
    ("high", "2022.05.07 10:20:30.5", ("20220507", "20220507102030.5")),
    ("high", "2022.05.07 10:20:30", EMPTY),
    ("high", "10:20:30.25 2022-05-07", ("20220507", "20220507102030.25")),
    # the first point and digit after the seconds is the fraction, as it always was
    ("high", "2022-05-07 10:20:30 .5", ("20220507", "20220507102030.5")),
    # digits of another script are digits to the expressions and are kept
    ("day", "２０２２-05-07", ("２０２２", "２０２２0507")),
    ("season", "２０２２-０１", ("２０２２", "２０２２0101")),
])
def test_user_single_keys(user, frequency, key, expected):
    assert one(user, frequency, key) == expected


@pytest.mark.parametrize("frequency, key, expected", [
    ("day", "2022-1-5", ("2022", "20220105")),
    ("day", "2022.01.06", ("2022", "20220106")),
    ("day", "2022/2/1", ("2022", "20220201")),
    ("day", "2022-01-05 10:00:00", ("2022", "20220105")),
    ("day", "2022-13-45", ("2022", "20221345")),
    ("day", "20220105", EMPTY),
    ("day", "abc", EMPTY),
    ("low", "2022/01/05 9:30:00", ("20220105", "20220105.093000")),
    ("low", "2022-01-05 9:3:7", ("20220105", "20220105.090307")),
    ("low", "2022-01-05T09:30:00Z", ("20220105", "20220105.093000")),
    ("high", "2022-01-05 09:30:00.25", ("20220105", "20220105093000.25")),
    ("high", "2022-01-05 09:30:00.1234567", ("20220105", "20220105093000.123456")),
    # a key that cannot be read refuses the batch under every frequency
    ("low", "2022-01-05", EMPTY),
    ("low", "2022.01.05 09:00:00", EMPTY),
    ("high", "2022-01-05 09:30:00", EMPTY),
    ("high", "2022.01.05 09:30:00.5", EMPTY),
])
def test_system_single_keys(system, frequency, key, expected):
    assert one(system, frequency, key) == expected


def test_user_whole_calls(user):
    f = user.convert_update_data
    assert f({"2022-05-07 10:20:30": 1.5, "2022-05-07 10:20:31": 2.5, "2022-05-08 00:00:00": 3}, "low") == {
        "20220507": {"20220507.102030": 1.5, "20220507.102031": 2.5}, "20220508": {"20220508.000000": 3},
        "convert": "True"}
    # equal stored keys collapse: the later value in the earlier place
    got = f({"2022-05-07 08:00:00": 1, "2022-05-08": 2, "2022-05-07 20:00:00": 3}, "day")
    assert list(got.items()) == [("2022", {"20220507": 3, "20220508": 2}), ("convert", "True")]
    assert list(got["2022"]) == ["20220507", "20220508"]
    assert f({"2022-01-01": 1, "2022-12-31": 2}, "year") == {"2022": {"20220101": 2}, "convert": "True"}
    got = f({"2023-01-01": 1, "2022-01-01": 2, "2023-02-01": 3})
    assert list(got) == ["2023", "2022", "convert"]
    assert list(got["2023"].items()) == [("20230101", 1), ("20230201", 3)]
    assert f({"2022-01-01": 1, "abc": 2}, "day") == {}
    assert f({"2022": {"20220101": 1}, "convert": "True"}, "year") == {}


@pytest.mark.parametrize("frequency", ["week", "Day", "day ", None, 1])
def test_unknown_frequencies(module, frequency):
    assert module.convert_update_data({"2022-01-01 00:00:00.5": 1}, frequency) == {}
    assert module.convert_update_data({}, frequency) == {"convert": "True"}


@pytest.mark.parametrize("frequency", ["month", "season", "year"])
def test_system_knows_three_frequencies(system, frequency):
    assert system.convert_update_data({"2022-01-05": 1}, frequency) == {}


def test_frequency_compared_as_python_does(module):
    class Day:
        def __eq__(self, other):
            return other == "day"
        __hash__ = None

    assert module.convert_update_data({"2022-01-05": 1}, Day()) == {"2022": {"20220105": 1}, "convert": "True"}
    assert module.convert_update_data({"2022-01-05": 1}, frequency="day") == {"2022": {"20220105": 1},
                                                                               "convert": "True"}


def test_values_are_shared_and_data_is_left_alone(module):
    value = [1, 2]
    data = {"2022-01-05 10:00:00.5": value}
    before = dict(data)
    for frequency in ("day", "low", "high"):
        got = module.convert_update_data(data, frequency)
        (section,) = [v for k, v in got.items() if k != "convert"]
        assert next(iter(section.values())) is value
    assert data == before


def test_key_that_is_no_text(module):
    import re
    expected = str(pytest.raises(TypeError, re.search, "x", 5).value)
    for frequency in ("day", "low", "high"):
        with pytest.raises(TypeError) as e:
            module.convert_update_data({5: 1, "abc": 2}, frequency)
        assert str(e.value) == expected
    # an earlier unreadable key ends the call before
    assert module.convert_update_data({"abc": 1, 5: 2}, "day") == {}
    assert module.convert_update_data({5: 1}, "week") == {}


@pytest.mark.parametrize("data", [None, [], DictChild()])
def test_data_must_be_exactly_dict(module, data):
    with pytest.raises(TypeError) as e:
        module.convert_update_data(data)
    assert str(e.value) == type_error("data", "dict", type(data).__name__)


def test_signature_and_doc(module):
    import inspect
    f = module.convert_update_data
    assert str(inspect.signature(f)) == "(data, frequency='day')"
    assert f.__doc__ == "\n    1.检查data的key是不是合法的时间\n    2.将key转成时间字符串\n    3.将data切分\n    "
    with pytest.raises(TypeError):
        f({}, "day", 1)
    with pytest.raises(TypeError):
        f({}, freq="day")


def test_dictionary_changed_during_the_call(module):
    data = {"2022-01-01": 1, "2022-01-02": 2}

    class Grows:
        def __eq__(self, other):
            data[len(data)] = 0
            return other == "day"
        __hash__ = None

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        module.convert_update_data(data, Grows())


@pytest.mark.parametrize("frequency", ["year", "season", "month", "day", "low", "high"])
def test_user_matches_the_plain_version_on_many_keys(user, frequency):
    data = {"2022-%d-%02d %d:%02d:%02d.%d" % (1 + i % 12, 1 + i % 28, i % 24, i % 60, i % 59, i): i
            for i in range(500)}
    assert user.convert_update_data(data, frequency) == oracle.convert_update_data(data, frequency)


def test_first_use_from_many_threads():
    # the expressions are compiled on first use, while other threads call in
    got = run_in_tz("UTC0", """
        import json, sys, threading, qor_user_client as u, qor_system_client as s
        sys.setswitchinterval(1e-6)
        results = []
        def work():
            for m in (u, s):
                results.append(m.convert_update_data({"２０２２-01-05 10:00:00.5": 1}, "high"))
                results.append(m.convert_data_to_time({"２０２２0105": 1}, 1 if m is s else 2))
                results.append(m.convert_data_to_timestamp({"２０２２0105": 1, "20220105": 2}))
        threads = [threading.Thread(target=work) for _ in range(16)]
        for t in threads: t.start()
        for t in threads: t.join()
        print(json.dumps(len({json.dumps(r) for r in results})))
    """)
    assert got == 3

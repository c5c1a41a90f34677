"""Reading of time texts: the pattern table, strtime_to_us, strtime_to_ts,
is_valid_ts and convert_ts."""
import time

import pytest

from conftest import StrChild, type_error

from . import oracle
from .conftest import raised, run_in_tz


def local(y, mo, d, h=0, mi=0, s=0):
    return int(time.mktime((y, mo, d, h, mi, s, 0, 0, -1)))


def test_pattern_constants_and_table(module):
    names = [n for n in vars(module) if n in oracle.PATTERN_NAMES]
    assert names == oracle.PATTERN_NAMES
    for n in oracle.PATTERN_NAMES:
        assert getattr(module, n) == getattr(oracle, n)
    assert list(module.pattern_format_dict.items()) == list(oracle.pattern_format_dict.items())
    assert list(vars(module)).index("pattern_format_dict") == list(vars(module)).index("ms_pattern2_format") + 1


@pytest.mark.parametrize("text, expected", [
    ("1668151373", "1668151373"),
    ("2022", "2022"),
    ("0000000000", "0000000000"),
    ("9999999999", "9999999999"),
    ("１６６８１５１３７３", "１６６８１５１３７３"),
    ("", ""),
    ("1668151373.5", ""),
    (" 2022-01-01", ""),
    ("2022-01-01 ", ""),
    ("2022-01-01\n", ""),
    ("2022-01-01T08:00:00", ""),
    ("2022-01/01", ""),
    ("2022-01-01 08:0:00", ""),
    ("2022-01-01 08:00:00.1234567", ""),
    ("3000-01", ""),
    ("3000-01-01 00:00:00", ""),
])
def test_strtime_to_us_texts(module, text, expected):
    assert module.strtime_to_us(text) == expected


@pytest.mark.parametrize("text, when", [
    ("2022-1-5", (2022, 1, 5)),
    ("2022/01", (2022, 1, 1)),
    ("2022-01", (2022, 1, 1)),
    ("2022/1/5", (2022, 1, 5)),
    ("2022-01-01 8:00:00", (2022, 1, 1, 8)),
    ("2022/01/01 08:00:00", (2022, 1, 1, 8)),
    ("2022-01-01 08:00:00.999999", (2022, 1, 1, 8)),
    ("2022/01/01 08:00:00.5", (2022, 1, 1, 8)),
    ("2022-01-01\t08:00:00", (2022, 1, 1, 8)),
    ("3000-01-01", (3000, 1, 1)),
    ("1969-12-31 23:00:00", (1969, 12, 31, 23)),
])
def test_strtime_to_us_calendar(module, text, when):
    assert module.strtime_to_us(text) == str(local(*when))


@pytest.mark.parametrize("text", ["2022-13-01", "2022-02-30", "2021-02-29", "2022-01-01 24:00:00", "0000-01-01"])
def test_strtime_to_us_calendar_errors_are_the_parsers(module, text):
    got = raised(module.strtime_to_us, text)
    assert got[0] is ValueError
    assert got == raised(oracle.strtime_to_us, text)


def test_strtime_to_us_reads_the_current_table(module):
    saved = module.pattern_format_dict
    try:
        module.pattern_format_dict = {r"\d\d\.\d\d\.\d{4}": "%d.%m.%Y"}
        assert module.strtime_to_us("05.01.2022") == str(local(2022, 1, 5))
        assert module.strtime_to_us("2022-01-05") == ""
    finally:
        module.pattern_format_dict = saved


def test_strtime_to_us_before_the_epoch_is_negative():
    got = run_in_tz("UTC0", """
        import json, qor_user_client as u
        print(json.dumps([u.strtime_to_us("1969-12-31 23:00:00"), u.strtime_to_us("1970-01-01")]))
    """)
    assert got == ["-3600", "0"]


@pytest.mark.parametrize("text, expected", [
    ("1668151373", True),
    ("166815137", False),
    ("1668151373.123456", True),
    ("1668151373.1234567", True),
    ("16681513731668151373", True),
    ("1668151373.", False),
    (".5", False),
    ("2022-01-01", False),
    ("", False),
    ("１６６８１５１３７３", True),
    ("1668151373.1.2", False),
    ("2022.01.01", False),
    ("..", False),
])
def test_is_valid_ts(module, text, expected):
    assert module.is_valid_ts(text) is expected


@pytest.mark.parametrize("f", ["strtime_to_us", "strtime_to_ts", "is_valid_ts"])
@pytest.mark.parametrize("arg", [None, 5, b"2022", StrChild("2022")])
def test_text_arguments_must_be_exactly_str(module, f, arg):
    with pytest.raises(TypeError) as e:
        getattr(module, f)(arg)
    assert str(e.value) == type_error("time_string", "str", type(arg).__name__)


def test_time_string_by_keyword_and_argument_errors(module):
    assert module.is_valid_ts(time_string="1668151373") is True
    assert module.convert_ts(time_string="1668151373") == 1668151373.0
    with pytest.raises(TypeError):
        module.strtime_to_us()
    with pytest.raises(TypeError):
        module.strtime_to_us("1", "2")
    with pytest.raises(TypeError):
        module.strtime_to_ts(text="1")


@pytest.mark.parametrize("text", [
    "2022-01-01 00:00:00.5", "2022-01-01 8:05:09.123456", "2022-1-1 00:00:00.000001",
    "2022-01-01 00:00:00", "2022-01-01", "2022/01/01 00:00:00.5", "abc", "", "2022-13-01 00:00:00.5",
])
def test_strtime_to_ts(module, text):
    got = module.strtime_to_ts(text)
    assert type(got) is type(oracle.strtime_to_ts(text))
    assert got == oracle.strtime_to_ts(text)


def test_strtime_to_ts_values(module):
    assert module.strtime_to_ts("2022-01-01 00:00:00.5") == local(2022, 1, 1) + 0.5
    assert module.strtime_to_ts("2022-01-01 00:00:00") == -1


@pytest.mark.parametrize("arg, expected", [
    (1668151373, ""),
    (None, ""),
    (1668151373.0, ""),
    ("1668151373", 1668151373.0),
    ("1668151373.25", 1668151373.25),
    ("１６６８１５１３７３", 1668151373.0),
    ("2022-01-01 00:00:00", -1),
    ("2022-01-01", -1),
    ("abc", -1),
    ("2022.01.01", -1),
])
def test_convert_ts(module, arg, expected):
    got = module.convert_ts(arg)
    assert got == expected and type(got) is type(expected)


def test_convert_ts_calendar_and_errors(module):
    assert module.convert_ts("2022-01-01 00:00:00.5") == local(2022, 1, 1) + 0.5
    # superscripts pass the digit test but are no number
    assert raised(module.convert_ts, "¹²³⁴⁵⁶⁷⁸⁹⁰") == raised(float, "¹²³⁴⁵⁶⁷⁸⁹⁰")
    with pytest.raises(TypeError) as e:
        module.convert_ts(StrChild("1668151373"))
    assert str(e.value) == type_error("time_string", "str", "StrChild")


def test_readings_in_a_fixed_zone():
    got = run_in_tz("CST-8", """
        import json, qor_user_client as u, qor_system_client as s
        out = []
        for m in (u, s):
            out.append([m.strtime_to_us("2022-01-01"), m.strtime_to_us("2022/01/01 08:00:00.5"),
                        m.strtime_to_ts("2022-01-01 08:00:00.25"), m.convert_ts("2022-01-01 00:00:00.5")])
        print(json.dumps(out))
    """)
    expected = ["1640966400", "1640995200", 1640995200.25, 1640966400.5]
    assert got == [expected, expected]

"""The native readings held against the plain Python version on random keys:
ASCII keys take the native path, keys with digits of other scripts (or odd
characters) the interpreter's engine; both must give what the plain version
gives, in the same order, with the same errors."""
import random

import pytest

from . import oracle
from .conftest import raised

DIGITS = "0123456789"
OTHER_DIGITS = "０１２３٣४²"
SEPARATORS = "-/.: T\nZ\t_a"


def noisy(rnd, text):
    out = []
    for c in text:
        r = rnd.random()
        if r < 0.03:
            continue
        if r < 0.06:
            c = rnd.choice(SEPARATORS)
        elif r < 0.08 and c in DIGITS:
            c = rnd.choice(OTHER_DIGITS)
        elif r < 0.10:
            c += rnd.choice(DIGITS + SEPARATORS)
        out.append(c)
    return "".join(out)


def time_key(rnd):
    y = "%04d" % rnd.randint(0, 2999)
    mo = str(rnd.randint(0, 13)).zfill(rnd.choice((1, 2)))
    d = str(rnd.randint(0, 32)).zfill(rnd.choice((1, 2)))
    h, mi, s = (str(rnd.randint(0, 61)).zfill(rnd.choice((1, 2))) for _ in range(3))
    sep = rnd.choice("-/.")
    frac = "." + "".join(rnd.choice(DIGITS) for _ in range(rnd.randint(1, 8)))
    shape = rnd.randrange(8)
    if shape == 0:
        return y + sep + mo
    if shape == 1:
        return y + sep + mo + sep + d
    if shape == 2:
        return "%s%s%s%s%s %s:%s:%s" % (y, sep, mo, sep, d, h, mi, s)
    if shape == 3:
        return "%s%s%s%s%s %s:%s:%s%s" % (y, sep, mo, sep, d, h, mi, s, frac)
    if shape == 4:
        return "%s:%s:%s%s %s-%s-%s" % (h, mi, s, frac, y, mo, d)
    if shape == 5:
        return "".join(rnd.choice(DIGITS + SEPARATORS) for _ in range(rnd.randint(0, 24)))
    if shape == 6:
        return y + mo.zfill(2) + d.zfill(2)
    return "%s%s%s%s%s%s" % (y, sep, mo, sep, d, frac)


def stored_key(rnd):
    digits = lambda n: "".join(rnd.choice(DIGITS) for _ in range(n))  # noqa: E731
    shape = rnd.randrange(5)
    if shape == 0:
        return digits(8)
    if shape == 1:
        return digits(8) + rnd.choice(".x\n.") + digits(6)
    if shape == 2:
        return digits(14) + rnd.choice("..x\n") + digits(rnd.randint(0, 8))
    if shape == 3:
        return "%04d%02d%02d" % (rnd.randint(1, 2999), rnd.randint(1, 12), rnd.randint(1, 28)) + rnd.choice(
            ["", ".%02d%02d%02d" % (rnd.randint(0, 23), rnd.randint(0, 59), rnd.randint(0, 59)),
             "%02d%02d%02d.%d" % (rnd.randint(0, 24), rnd.randint(0, 60), rnd.randint(0, 61), rnd.randint(0, 10 ** 7))])
    return digits(rnd.randint(0, 30))


def keys(make, count, seed):
    rnd = random.Random(seed)
    out = []
    for _ in range(count):
        k = make(rnd)
        out.append(noisy(rnd, k) if rnd.random() < 0.5 else k)
    return out


def nested(d):
    return [(k, nested(v) if isinstance(v, dict) else v) for k, v in d.items()]


USER = ["year", "season", "month", "day", "low", "high"]
SYSTEM = ["day", "low", "high"]


@pytest.mark.parametrize("which", ["user", "system"])
def test_write_batches(request, which):
    module = request.getfixturevalue(which)
    plain = oracle.convert_update_data if which == "user" else oracle.system_convert_update_data
    ks = keys(time_key, 6000, 1)
    assert any(not k.isascii() for k in ks)
    for frequency in USER:
        for k in ks:
            assert nested(module.convert_update_data({k: 1}, frequency)) == nested(plain({k: 1}, frequency)), (
                frequency, k)
        # whole batches of readable keys: sections and entries in order
        for start in range(0, len(ks), 50):
            data = {k: i for i, k in enumerate(ks[start:start + 50]) if plain({k: 0}, frequency)}
            assert nested(module.convert_update_data(data, frequency)) == nested(plain(data, frequency))


@pytest.mark.parametrize("which", ["user", "system"])
def test_stored_keys_to_time(request, which):
    module = request.getfixturevalue(which)
    plain = oracle.convert_data_to_time if which == "user" else oracle.system_convert_data_to_time
    ks = keys(stored_key, 4000, 2)
    for code in range(-1, 7):
        for start in range(0, len(ks), 40):
            chunk = ks[start:start + 40]
            # some chunks also hold rewritten forms of their own keys
            if start % 80:
                chunk = chunk + list(plain({k: 0 for k in chunk[::7]}, code))
                random.Random(start).shuffle(chunk)
            data = {k: i for i, k in enumerate(chunk)}
            mine, other = dict(data), dict(data)
            assert module.convert_data_to_time(mine, code) is mine
            plain(other, code)
            assert list(mine.items()) == list(other.items()), code


def test_stored_keys_to_timestamps(user):
    for k in keys(stored_key, 4000, 3):
        mine, other = {k: 1}, {k: 1}
        assert raised(user.convert_data_to_timestamp, mine) == raised(oracle.convert_data_to_timestamp, other), k
        assert list(mine.items()) == list(other.items())
    # keys of mixed forms: the first key's form, then each key's own
    ks = keys(stored_key, 3000, 4)
    for start in range(0, len(ks), 3):
        mine = {k: i for i, k in enumerate(ks[start:start + 3])}
        other = dict(mine)
        assert raised(user.convert_data_to_timestamp, mine)[0] == raised(oracle.convert_data_to_timestamp, other)[0]
        assert list(mine.items()) == list(other.items())


def test_time_texts(module):
    rnd = random.Random(5)
    for k in keys(time_key, 3000, 5) + ["1" * rnd.randint(0, 12) + rnd.choice(["", ".", ".5", ".5.5"])
                                        for _ in range(300)]:
        assert raised(module.is_valid_ts, k) == raised(oracle.is_valid_ts, k), k
        assert raised(module.strtime_to_us, k) == raised(oracle.strtime_to_us, k), k
        assert raised(module.convert_ts, k) == raised(oracle.convert_ts, k), k


def test_tree_ids(user):
    rnd = random.Random(6)
    for _ in range(3000):
        k = "".join(rnd.choice(["tree_id_", "tree", "_", "id", "1", "٣", "²", " ", "T"]) for _ in range(rnd.randint(0, 4)))
        assert user.check_tree_id(k) is oracle.check_tree_id(k), k

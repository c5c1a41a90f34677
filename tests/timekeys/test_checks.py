"""The tree-id check, the reply-tag check and where the modules bind the
time-key names."""
import inspect
from decimal import Decimal

import pytest

from conftest import StrChild

USER_ORDER = ["TxCon_test", "TxCon", "second_pattern1", "pattern_format_dict", "convert_ts", "strtime_to_ts",
              "strtime_to_us", "is_valid_ts", "convert_update_data", "convert_data_to_time",
              "convert_data_to_timestamp", "convert_data_timefmt", "check_tree_id", "QorOper", "is_valid_res"]
SYSTEM_ORDER = ["TxCon_test", "TxCon", "second_pattern1", "pattern_format_dict", "convert_ts", "strtime_to_ts",
                "strtime_to_us", "is_valid_ts", "convert_update_data", "convert_data_to_time",
                "convert_data_to_timestamp", "convert_data_timefmt", "QorSystemOper", "is_valid_res"]


@pytest.mark.parametrize("name, order", [("user", USER_ORDER), ("system", SYSTEM_ORDER)])
def test_binding_order(request, name, order):
    names = list(vars(request.getfixturevalue(name)))
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)


def test_system_module_has_no_tree_id_check(system):
    assert not hasattr(system, "check_tree_id")


@pytest.mark.parametrize("text, expected", [
    ("tree_id_1", True), ("tree_id_007", True), ("tree_id_12abc", True), ("tree_id_5 ", True),
    ("tree_id_٣", True), ("tree_id_", False), ("tree_id_x1", False), ("Tree_id_1", False),
    (" tree_id_1", False), ("node_tree_id_1", False), ("", False), ("tree_id", False),
    ("tree_id_²", False), (StrChild("tree_id_1"), True),
])
def test_check_tree_id(user, text, expected):
    assert user.check_tree_id(text) is expected
    assert user.check_tree_id(s=text) is expected


@pytest.mark.parametrize("arg", [None, 1, b"tree_id_1"])
def test_check_tree_id_refuses_what_the_engine_refuses(user, arg):
    import re
    expected = pytest.raises(TypeError, re.match, r"tree_id_\d+", arg).value
    with pytest.raises(TypeError) as e:
        user.check_tree_id(arg)
    assert str(e.value) == str(expected)


def test_check_tree_id_surface(user):
    assert user.check_tree_id.__doc__ is None
    assert str(inspect.signature(user.check_tree_id)) == "(s)"


@pytest.mark.parametrize("tag, expected", [
    ("res_tree_id_update", True), ("res_check_connected", True), ("res_qry_tree_id", True),
    ("res_qry_dimension_available_data_tree_id", True), ("tree_id_update", False),
    ("res_tree_id_update ", False), ("RES_QRY_TREE_ID", False), ("exit_me", False), ("schedule", False),
    ("", False), (None, False), (0, False), ("res_tag_create", False),
])
def test_user_is_valid_res(user, tag, expected):
    assert user.is_valid_res(tag) is expected


def test_system_is_valid_res(system):
    for tag in system.QorSystemOper.method_res_map.values():
        assert system.is_valid_res(res_str=tag) is True
    for tag in ("res_tree_id_update", "schedule", "exit_me", "tag_create", None, 5):
        assert system.is_valid_res(tag) is False


def test_is_valid_res_reads_the_current_table(module):
    cls = module.QorOper if hasattr(module, "QorOper") else module.QorSystemOper
    saved = cls.method_res_map
    try:
        cls.method_res_map = {"x": "res_x"}
        assert module.is_valid_res("res_x") is True
        assert module.is_valid_res("res_check_connected") is False
    finally:
        cls.method_res_map = saved
    assert module.is_valid_res("res_check_connected") is True


def test_is_valid_res_compares_with_python_equality(module):
    class Anything:
        def __eq__(self, other):
            return True

    assert module.is_valid_res(Anything()) is True
    assert module.is_valid_res.__doc__ == "\n    判断回包是否合法\n    "
    with pytest.raises(TypeError):
        module.is_valid_res()


@pytest.mark.parametrize("tag", [float("nan"), Decimal("nan")], ids=["float", "decimal"])
def test_is_valid_res_takes_a_tag_unequal_to_itself_as_unequal(module, monkeypatch, tag):
    # the table's own value handed back in: tag == res_str is False, identity notwithstanding
    cls = module.QorOper if hasattr(module, "QorOper") else module.QorSystemOper
    monkeypatch.setitem(cls.method_res_map, "odd", tag)
    assert module.is_valid_res(tag) is False


def test_qor_oper_table(user):
    m = user.QorOper.method_res_map
    assert list(m) == ["qry_dimension_available_data_tree_id", "qry_tree_id", "check_connected", "tree_id_update"]
    assert list(m.values()) == [user.QorOper.RESPONSE_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID,
                                user.QorOper.RESPONSE_QRY_TREE_ID, user.QorOper.RESPONSE_CHECK_CONNECTED,
                                user.QorOper.RESPONSE_UPDATE]


def test_qor_system_oper(system):
    cls = system.QorSystemOper
    assert cls.__bases__ == (object,) and cls.__doc__ is None
    attrs = [n for n in vars(cls) if not n.startswith("__")]
    assert attrs[:3] == ["CHNANNEL_NAME", "REQEUST_ID", "REQEUST_OP"]
    responses = [n for n in attrs if n.startswith("RESPONSE_")]
    methods = [n for n in attrs if n.startswith("METHOD_")]
    assert attrs == attrs[:3] + responses + methods + ["method_res_map"]
    assert responses[-1] == "RESPONSE_CHECK_CONNECTED"
    m = cls.method_res_map
    assert len(m) == 17 and list(m)[14] == "check_connected"
    assert [getattr(cls, n) for n in methods] == list(m)
    assert m["qry_tree_num"] == "res_tree_num" and m["change_tree_structure"] == "res_change_tree_structure"
    assert (cls.CHNANNEL_NAME, cls.REQEUST_ID, cls.REQEUST_OP) == ("system_management", "request_id", "operate")

"""The system module's surface: its names in order, the operation table, the client's methods
with their signatures, defaults and texts, and the argument checks."""
import inspect
import os
from decimal import Decimal

import pytest

import qor_system_client as m
from conftest import DictChild, StrChild, run_child, type_error

IMPORTED = ["copy", "json", "os", "queue", "random", "string", "sys", "threading", "time", "re",
            "datetime", "tqdm", "tx", "logging"]
PATTERNS = [p + s for p in ("second_pattern1", "second_pattern2", "day_pattern1", "day_pattern2",
                            "month_pattern1", "month_pattern2", "year_pattern", "ms_pattern1",
                            "ms_pattern2") for s in ("", "_format")]
DEFINED = (["current_dir", "TxCon_test", "TxCon"] + PATTERNS +
           ["pattern_format_dict", "convert_ts", "strtime_to_ts", "strtime_to_us", "is_valid_ts",
            "convert_update_data", "convert_data_to_time", "convert_data_to_timestamp",
            "convert_data_timefmt", "QorSystemOper", "is_valid_res", "res_method_to_method",
            "QorSystemClient"])

PAIRS = [  # constant suffix of METHOD_/RESPONSE_, operation name, reply tag
    ("TAG_CREATE", "tag_create", "res_tag_create"),
    ("TAG_QUERY", "tag_query", "res_tag_query"),
    ("TAG_DELETE_ALL", "tag_delete_all", "res_tag_delete_all"),
    ("DELETE_TREE_ID_LIST", "delete_tree_id_list", "res_delete_tree_id_list"),
    ("TIME_POINT", "recovery_timePoint", "res_recovery_timePoint"),
    ("QRY_TREE_NUM", "qry_tree_num", "res_tree_num"),
    ("QRY_TREE_MAX", "qry_tree_max", "res_tree_max"),
    ("QRY_FATHER_ROUTE", "qry_father_route", "res_father_route"),
    ("QRY_TREE_ID", "qry_tree_id", "res_qry_tree_id"),
    ("QRY_TREE_ID_LIST", "qry_tree_id_list", "res_qry_tree_id_list"),
    ("QRY_TREE_DATA_TAG", "qry_tree_data_tag", "res_qry_tree_data_tag"),
    ("QRY_DIMENSION_AVAILABLE", "qry_dimension_available", "res_qry_dimension_available"),
    ("QRY_DIMENSION_AVAILABLE_DATA_TREE_ID", "qry_dimension_available_data_tree_id",
     "res_qry_dimension_available_data_tree_id"),
    ("QRY_DIMENSION_AVAILABLE_DATA_TREE_ID_INFO", "qry_dimension_available_data_tree_id_info",
     "res_qry_dimension_available_data_tree_id_info"),
    ("CHECK_CONNECTED", "check_connected", "res_check_connected"),
    ("CHANGE_NAME", "change_tag_name", "res_change_tag_name"),
    ("CHANGE_STRUCTURE", "change_tree_structure", "res_change_tree_structure"),
]


def response_constant(suffix):
    return "RESPONSE_" + ("METHOD_" + suffix if suffix.startswith("CHANGE_") else suffix)


TAIL = "is_sync=True, reuqest_header=None, callback=None, timeout=99"
METHODS = [
    ("__init__", "(self, ztc, server_channel='system_management')"),
    ("close", "(self)"),
    ("push_callback", "(self, request_id, callback)"),
    ("push_timeout", "(self, request_id, timeout)"),
    ("push_request_id_trash", "(self, request_id)"),
    ("zt_get", "(self, val_name)"),
    ("zt_put", "(self, name, value)"),
    ("random_string_generator", "(self, str_size)"),
    ("is_ztc_connected", "(self)"),
    ("gen_operate_result", "(self, code, request_id, count=0)"),
    ("tag_create", "(self, name, father_tree_id, extend={}, %s)" % TAIL),
    ("tag_delete_all", "(self)"),
    ("delete_tree_id_list", "(self, tree_id_list, %s)" % TAIL),
    ("recovery_timePoint", "(self, timePoint, %s)" % TAIL),
    ("qry_tree_num", "(self, %s)" % TAIL),
    ("qry_tree_max", "(self, %s)" % TAIL),
    ("qry_father_route", "(self, tree_id, %s)" % TAIL),
    ("qry_tree_id", "(self, tree_id, %s)" % TAIL),
    ("qry_tree_id_list", "(self, tree_id_list, %s)" % TAIL),
    ("qry_tree_data_tag", "(self, %s)" % TAIL),
    ("change_tag_name", "(self, old_name, new_name, %s)" % TAIL),
    ("change_tree_structure", "(self, tree_id, new_father_tree_id, %s)" % TAIL),
    ("qry_dimension_available", "(self, tag_list, is_sync=True, type=0, limit=10, "
                                "reuqest_header=None, callback=None, timeout=99)"),
    ("qry_dimension_available_data_tree_id", "(self, tag_list, %s)" % TAIL),
    ("qry_dimension_available_data_tree_id_info", "(self, tag_list, %s)" % TAIL),
    ("_pick_response", "(self, request_id)"),
    ("_progress_response", "(self, request_id)"),
    ("_send_request", "(self, request, mb_A=None, res_channel=None, reqeust_id=None)"),
    ("start_async_thread", "(self)"),
]


def test_module_names_in_order():
    names = [n for n in vars(m) if not n.startswith("__")]
    assert names == IMPORTED + DEFINED
    assert m.__doc__ is None
    assert m.tqdm.__name__ == "tqdm" and m.datetime.__name__ == "datetime"
    assert m.current_dir == os.path.dirname(os.path.abspath(m.__file__))


def test_operation_table():
    oper = m.QorSystemOper
    names = [n for n in vars(oper) if not n.startswith("__")]
    responses = [response_constant(s) for s, _, _ in PAIRS if s != "CHECK_CONNECTED"]
    assert names == (["CHNANNEL_NAME", "REQEUST_ID", "REQEUST_OP"] + responses +
                     ["RESPONSE_CHECK_CONNECTED"] + ["METHOD_" + s for s, _, _ in PAIRS] +
                     ["method_res_map"])
    assert (oper.CHNANNEL_NAME, oper.REQEUST_ID, oper.REQEUST_OP) == (
        "system_management", "request_id", "operate")
    for suffix, method, response in PAIRS:
        assert getattr(oper, "METHOD_" + suffix) == method
        assert getattr(oper, response_constant(suffix)) == response
    assert list(oper.method_res_map.items()) == [(mth, res) for _, mth, res in PAIRS]
    assert oper.__doc__ is None and oper.__bases__ == (object,)


@pytest.mark.parametrize("tag, expected", [(res, True) for _, _, res in PAIRS] + [
    ("schedule", False), ("exit_me", False), ("tag_create", False), ("", False), (None, False),
    (5, False)])
def test_is_valid_res(tag, expected):
    assert m.is_valid_res(tag) is expected


@pytest.mark.parametrize("tag, expected", [(res, mth) for _, mth, res in PAIRS] + [
    ("qry_tree_num", None), ("schedule", None), ("exit_me", None), ("", None), (None, None),
    (5, None)])
def test_res_method_to_method(tag, expected):
    assert m.res_method_to_method(res_method=tag) == expected


def test_res_method_to_method_reads_the_table_at_each_call(monkeypatch):
    monkeypatch.setitem(m.QorSystemOper.method_res_map, "extra", "res_extra")
    assert m.res_method_to_method("res_extra") == "extra"
    assert m.res_method_to_method.__doc__ == "回包方法字符串-->请求方法字符串"
    with pytest.raises(TypeError):
        m.res_method_to_method()


@pytest.mark.parametrize("tag", [float("nan"), Decimal("nan")], ids=["float", "decimal"])
def test_res_method_to_method_takes_a_tag_unequal_to_itself_as_unequal(monkeypatch, tag):
    # the table's own value handed back in: tag == res_method is False, identity notwithstanding
    monkeypatch.setitem(m.QorSystemOper.method_res_map, "odd", tag)
    assert m.res_method_to_method(tag) is None


def test_client_methods_in_order():
    cls = m.QorSystemClient
    assert cls.__bases__ == (object,)
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [n for n, _ in METHODS]
    for name, signature in METHODS:
        assert str(inspect.signature(getattr(cls, name))) == signature, name
    for word in ("ztc", "ip", "port", "token", "server_channel"):
        assert word in cls.__doc__
    # every tag-tree operation but qry_father_route explains itself
    undocumented = [n for n, _ in METHODS if n.startswith(("tag_", "qry_", "delete_", "change_",
                                                           "recovery_")) and not getattr(cls, n).__doc__]
    assert undocumented == ["qry_father_route"]


def test_defaults_fixed_when_the_class_was_made(monkeypatch):
    cls = m.QorSystemClient
    assert cls.__init__.__defaults__ == ("system_management",)
    extend = cls.tag_create.__defaults__[0]
    assert cls.tag_create.__defaults__ == (extend, True, None, None, 99) and extend == {}
    assert cls.qry_dimension_available.__defaults__ == (True, 0, 10, None, None, 99)
    monkeypatch.setattr(m.QorSystemOper, "CHNANNEL_NAME", "elsewhere")
    assert cls.__init__.__defaults__ == ("system_management",)


def test_import_leaves_no_thread_and_extends_the_search_path():
    code = ("import sys, threading; before = threading.active_count(); path = list(sys.path)\n"
            "import qor_system_client as m\n"
            "print(threading.active_count() - before, sys.path == path + [m.current_dir])")
    out = run_child("-c", code, timeout=60)
    assert out.stdout.split() == ["0", "True"], out.stderr


@pytest.mark.parametrize("missing, named", [("tqdm", "tqdm"), ("vun.tx", "vun.tx"), ("tqdm vun.tx", "tqdm")])
def test_import_without_a_dependency_fails(missing, named):
    code = ("import sys\n"
            "for name in %r.split(): sys.modules[name] = None\n"
            "path = list(sys.path)\n"
            "try:\n"
            "    import qor_system_client\n"
            "except ImportError as e:\n"
            "    print(e.name, sys.path == path, 'qor_system_client' in sys.modules)\n" % missing)
    out = run_child("-c", code, timeout=60)
    assert out.stdout.split() == [named, "True", "False"], out.stderr


@pytest.mark.parametrize("call, param, expected, value", [
    (lambda c, v: c.zt_get(v), "val_name", "str", None),
    (lambda c, v: c.zt_get(v), "val_name", "str", 5),
    (lambda c, v: c.zt_get(v), "val_name", "str", StrChild("x")),
    (lambda c, v: c.zt_put(v, "x"), "name", "str", b"x"),
    (lambda c, v: c.zt_put("x", v), "value", "str", 5),
    (lambda c, v: c.tag_create(v, "tree_id_0"), "name", "str", None),
    (lambda c, v: c.tag_create("a", v), "father_tree_id", "str", None),
    (lambda c, v: c.tag_create(v, None), "name", "str", 1),
    (lambda c, v: c.delete_tree_id_list(v), "tree_id_list", "list", ("tree_id_1",)),
    (lambda c, v: c.recovery_timePoint(v), "timePoint", "str", 1668151373),
    (lambda c, v: c.qry_father_route(v), "tree_id", "str", None),
    (lambda c, v: c.qry_tree_id(v), "tree_id", "str", None),
    (lambda c, v: c.qry_tree_id_list(v), "tree_id_list", "list", "tree_id_1"),
    (lambda c, v: c.change_tag_name(v, "b"), "old_name", "str", None),
    (lambda c, v: c.change_tag_name("a", v), "new_name", "str", None),
    (lambda c, v: c.change_tree_structure(v, "tree_id_1"), "tree_id", "str", None),
    (lambda c, v: c.change_tree_structure("tree_id_1", v), "new_father_tree_id", "str", StrChild("x")),
    (lambda c, v: c.qry_dimension_available(v), "tag_list", "list", ("a",)),
    (lambda c, v: c.qry_dimension_available_data_tree_id(v), "tag_list", "list", None),
])
def test_typed_parameters_refuse_other_types(system, call, param, expected, value):
    with pytest.raises(TypeError) as e:
        call(system, value)
    assert str(e.value) == type_error(param, expected, type(value).__name__)
    assert (system.callback, system.timeout, system.response) == ({}, {}, {})


@pytest.mark.parametrize("ztc", [None, DictChild(ip="127.0.0.1", port=1, token="t"), "ztc"])
def test_constructor_refuses_a_ztc_of_another_type(ztc):
    with pytest.raises(TypeError) as e:
        m.QorSystemClient(ztc)
    assert str(e.value) == type_error("ztc", "dict", type(ztc).__name__)


def test_argument_errors_of_the_interpreter(system):
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        system.tag_delete_all(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'request_header'"):
        system.qry_tree_num(request_header={})
    assert system.timeout == {}

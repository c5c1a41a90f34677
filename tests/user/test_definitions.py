"""The user module's names, tables, constants, class shapes and argument rules."""
import inspect
import os
import sys

import pytest

import qor_user_client as m
from conftest import DictChild, run_child, type_error
from qor_user_client import QorOper, QorUserClient

from .conftest import ZTC

PATTERN_NAMES = [
    prefix + suffix
    for prefix in ["second_pattern1", "second_pattern2", "day_pattern1", "day_pattern2", "month_pattern1",
                   "month_pattern2", "year_pattern", "ms_pattern1", "ms_pattern2"]
    for suffix in ["", "_format"]
]
PUBLIC_NAMES = (
    ["TxCon_test", "TxCon"]
    + PATTERN_NAMES
    + ["pattern_format_dict"]
    + ["convert_ts", "strtime_to_ts", "strtime_to_us", "is_valid_ts", "convert_update_data",
       "convert_data_to_time", "convert_data_to_timestamp", "convert_data_timefmt"]
    + ["g_result_msg", "check_tree_id", "QorOper", "is_valid_res", "QorFileQueryType",
       "MIN_TIME_STAMP", "MAX_TIME_STAMP", "QorUserClient"]
)
CLIENT_OPERATIONS = [
    "__init__", "update_data", "query_by_ts", "delete_data", "query_dimension_data", "get_tree_id_lock",
    "release_tree_id_lock", "get_file_con", "pick_qor_file_ztc", "gen_operate_result", "get_lock",
    "release_lock", "write_data_to_file", "update_toZTC", "_query_data", "_sync_data", "_delete_file", "close",
    "push_callback", "push_timeout", "push_request_id_trash", "random_string_generator", "is_ztc_connected",
    "_qry_tree_id", "tree_id_update", "get_tree_id_data", "_pick_response", "_send_request", "start_async_thread",
]


def test_public_names_bound_in_order():
    names = [n for n in vars(m) if not n.startswith("_") and n != "tx"]
    assert names == PUBLIC_NAMES


def test_result_messages():
    assert list(m.g_result_msg.items()) == [
        (0, "请求发送成功"), (1, "操作成功"), (-98, "客户端参数不正确"), (-99, "请求超时"),
        (-97, "结束时间不能小于开始时间"), (-96, "查询数量不能小于1"), (-95, "查询标签不能为空"),
        (-94, "写入频率不一致"), (-93, "没有可用的内部数据库"), (-92, "文件被占用"), (-91, "数据写入失败"),
        (-90, "数据格式错误"), (-89, "没有目标数据"), (-88, "对应树状标签不存在"), (-87, "元数据为空"),
    ]
    assert type(m.g_result_msg) is dict


def test_oper_class():
    assert QorOper.__bases__ == (object,)
    own = [(k, v) for k, v in vars(QorOper).items() if not k.startswith("__")]
    assert own[:11] == [
        ("CHNANNEL_NAME", "system_management"), ("REQEUST_ID", "request_id"), ("REQEUST_OP", "operate"),
        ("RESPONSE_CHECK_CONNECTED", "res_check_connected"), ("METHOD_CHECK_CONNECTED", "check_connected"),
        ("RESPONSE_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID", "res_qry_dimension_available_data_tree_id"),
        ("METHOD_QRY_DIMENSION_AVAILABLE_DATA_TREE_ID", "qry_dimension_available_data_tree_id"),
        ("RESPONSE_QRY_TREE_ID", "res_qry_tree_id"), ("METHOD_QRY_TREE_ID", "qry_tree_id"),
        ("METHOD_UPDATE", "tree_id_update"), ("RESPONSE_UPDATE", "res_tree_id_update"),
    ]
    assert own[11][0] == "method_res_map" and len(own) == 12
    assert list(QorOper.method_res_map.items()) == [
        ("qry_dimension_available_data_tree_id", "res_qry_dimension_available_data_tree_id"),
        ("qry_tree_id", "res_qry_tree_id"),
        ("check_connected", "res_check_connected"),
        ("tree_id_update", "res_tree_id_update"),
    ]


def test_query_type_and_time_bounds():
    qt = m.QorFileQueryType
    assert qt.__bases__ == (object,)
    assert [(k, v) for k, v in vars(qt).items() if not k.startswith("__")] == [
        ("BY_TS", 1), ("BY_START", 2), ("BY_END", 3), ("BY_COUNT", 4)]
    assert (m.MIN_TIME_STAMP, m.MAX_TIME_STAMP) == ("0000000000", "9999999999")
    assert type(m.MIN_TIME_STAMP) is str and type(m.MAX_TIME_STAMP) is str


@pytest.mark.parametrize("tag, valid", [
    ("res_tree_id_update", True), ("res_check_connected", True), ("res_qry_tree_id", True),
    ("tree_id_update", False), ("res_tree_id_update ", False), ("exit_me", False), ("", False),
    (None, False), (0, False), ("res_tag_create", False),
])
def test_is_valid_res(tag, valid):
    assert m.is_valid_res(tag) is valid
    assert m.is_valid_res(res_str=tag) is valid


def test_client_class_shape():
    assert QorUserClient.__bases__ == (object,)
    assert QorUserClient.__doc__ is None
    assert QorUserClient.__module__ == "qor_user_client"
    own = [k for k in vars(QorUserClient) if not k.startswith("__") or k == "__init__"]
    assert own == CLIENT_OPERATIONS
    for doc_needed in ("is_ztc_connected", "close", "start_async_thread", "_send_request", "_pick_response",
                       "push_callback", "push_timeout", "push_request_id_trash"):
        assert getattr(QorUserClient, doc_needed).__doc__
    for name, first in (("update_data", "批量插入数据"), ("query_by_ts", "根据起点时间和终点时间查询数据"),
                        ("delete_data", "根据指定的时间区间删除数据"),
                        ("query_dimension_data", "根据tag查询数据,支持提供起止时间，格式同上")):
        doc = getattr(QorUserClient, name).__doc__
        assert doc.startswith(first) and ":param" in doc and '"B"' in doc
        assert name == "query_dimension_data" or "%Y-%m-%d %H:%M:%S" in doc  # the time texts taken
    assert "注意,若指定时间段没有数据,会返回操作成功,影响条数为0" in QorUserClient.delete_data.__doc__
    assert QorUserClient.get_tree_id_lock.__doc__.splitlines() == ["写入数据或删除数据之前调用 ，根据自身需求调用",
                                                                  "对tree_id加上分布式锁"]
    assert QorUserClient.release_tree_id_lock.__doc__.splitlines() == ["完成写入数据或删除数据后调用 ，根据自身需求调用",
                                                                      "对tree_id释放分布式锁"]


@pytest.mark.parametrize("name, params", [
    ("__init__", "(self, ztc, server_channel='system_management')"),
    ("gen_operate_result", "(self, code, request_id, count=None, tree_id=None, data_dict=None, operate=None)"),
    ("close", "(self)"),
    ("push_callback", "(self, request_id, callback)"),
    ("push_timeout", "(self, request_id, timeout)"),
    ("push_request_id_trash", "(self, request_id)"),
    ("random_string_generator", "(self, str_size)"),
    ("is_ztc_connected", "(self)"),
    ("_pick_response", "(self, request_id)"),
    ("_send_request", "(self, request, res_channel=None, request_id=None)"),
    ("start_async_thread", "(self)"),
    ("get_file_con", "(self)"),
    ("update_data", "(self, tree_id, data, is_sync=True, frequency='day', type='', unit='', callback=None, "
                    "timeout=99)"),
    ("query_by_ts", "(self, tree_id, startTs=None, endTs=None, count=None, direction=1, data_type=1, "
                    "is_sync=True, callback=None, timeout=99)"),
    ("delete_data", "(self, tree_id, startTs=None, endTs=None, is_sync=True, callback=None, timeout=99)"),
    ("query_dimension_data", "(self, tag_list, startTs=None, endTs=None, is_sync=True, callback=None, timeout=99)"),
    ("get_tree_id_lock", "(self, tree_id, is_sync=True, callback=None, timeout=99)"),
    ("release_tree_id_lock", "(self, tree_id, is_sync=True, callback=None, timeout=99)"),
    ("get_lock", "(self, tree_id, request_id)"),
    ("release_lock", "(self, tree_id, request_id)"),
    ("_qry_tree_id", "(self, tree_id)"),
    ("tree_id_update", "(self, tree_info)"),
    ("get_tree_id_data", "(self, tree_id, startTs, endTs, request_id, num)"),
])
def test_signatures(name, params):
    fn = getattr(QorUserClient, name)
    assert str(inspect.signature(fn)) == params
    assert fn.__qualname__ == "QorUserClient." + name


def test_default_channel_fixed_when_class_made(monkeypatch):
    monkeypatch.setattr(QorOper, "CHNANNEL_NAME", "elsewhere")
    assert QorUserClient.__init__.__defaults__ == ("system_management",)


@pytest.mark.parametrize("bad, got", [(None, "NoneType"), (DictChild(ZTC), "DictChild"), ("ztc", "str"),
                                      ([], "list")])
def test_constructor_refuses_ztc(fake_centre, bad, got):
    with pytest.raises(TypeError) as e:
        QorUserClient(bad)
    assert str(e.value) == type_error("ztc", "dict", got)
    assert fake_centre.txl.instances == []  # nothing was connected


@pytest.mark.parametrize("args, kwargs", [((), {}), ((dict(ZTC), "a", "b"), {}),
                                          ((dict(ZTC),), {"nope": 1}), ((dict(ZTC),), {"ztc": dict(ZTC)})])
def test_constructor_argument_errors(fake_centre, args, kwargs):
    with pytest.raises(TypeError):
        QorUserClient(*args, **kwargs)
    assert fake_centre.txl.instances == []


def _run(code, pythonpath):
    return run_child("-c", code, env=dict(os.environ, PYTHONPATH=os.pathsep.join(pythonpath)), timeout=60)


def _module_dir():
    return os.path.dirname(m.__file__)


def test_import_without_messaging_library_fails():
    r = _run("import qor_user_client", [_module_dir()])
    assert r.returncode != 0
    assert "ModuleNotFoundError: No module named 'vun'" in r.stderr


def test_import_starts_nothing():
    tx_dir = os.path.dirname(os.path.dirname(sys.modules["vun"].__file__))
    code = ("import threading, qor_user_client\n"
            "print(threading.active_count())\n")
    r = _run(code, [_module_dir(), tx_dir])
    assert r.returncode == 0, r.stderr
    assert r.stdout == "1\n"
    assert r.stderr == ""

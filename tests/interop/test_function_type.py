"""Argument binding of the module's functions against plain Python functions of the same
signature: every binding error has the interpreter's own type and text."""

import pytest

import qor_user_client


def gen_operate_result(self, code, request_id, count=None, tree_id=None, data_dict=None, operate=None):
    pass


def random_string_generator(self, str_size):
    pass


def TxCon_test(ztc):
    pass


gen_operate_result.__qualname__ = "QorUserClient.gen_operate_result"
random_string_generator.__qualname__ = "QorUserClient.random_string_generator"

PAIRS = {
    "gen_operate_result": (qor_user_client.QorUserClient.gen_operate_result, gen_operate_result),
    "random_string_generator": (qor_user_client.QorUserClient.random_string_generator, random_string_generator),
    "TxCon_test": (qor_user_client.TxCon_test, TxCon_test),
}


def binding_error(fn, args, kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("name, args, kwargs", [
    ("gen_operate_result", (), {}),
    ("gen_operate_result", (1,), {}),
    ("gen_operate_result", (1,), {"request_id": 2}),
    ("gen_operate_result", (1, 2, 3, 4, 5, 6, 7, 8), {}),
    ("gen_operate_result", (1, 2, 3, 4, 5, 6, 7, 8), {"bogus": 1}),
    ("gen_operate_result", (1, 2, 3, 4, 5, 6, 7, 8), {"code": 1}),
    ("gen_operate_result", (1, 2, 3), {"code": 4}),
    ("gen_operate_result", (1, 2), {"nothing": 3, "request_id": 4}),
    ("random_string_generator", (1, 2, 3), {}),
    ("random_string_generator", (1, 2, 3), {"str_size": 4}),
    ("random_string_generator", (1, 2, 3), {"bogus": 4}),
    ("random_string_generator", (), {"str_size": 4}),
    ("TxCon_test", (1, 2), {}),
    ("TxCon_test", (1, 2), {"ztc": 3}),
    ("TxCon_test", (), {"address": 3}),
])
def test_binding_errors_match_python(name, args, kwargs):
    ours, python = PAIRS[name]
    assert binding_error(ours, args, kwargs) == binding_error(python, args, kwargs)

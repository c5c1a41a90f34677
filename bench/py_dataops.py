"""The user client's data operations written in plain Python, for the benchmark.

The same steps on the same node lists as the extension module: update_data converts the batch,
sends the node update and writes the sections (creating the lists, appending new sections,
merging existing ones); query_by_ts reads the bounds, the meta list and the chosen sections,
filters, orders, cuts and converts the keys; the node locks walk the write connection. The
messaging library is used directly (no connection wrapper), and the time-key conversions are
the plain-Python ones of tests/timekeys/oracle.py.
"""
import concurrent.futures
import copy
import json
import os
import random
import string
import sys
import threading
import time
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "standins"))

from timekeys import oracle  # noqa: E402
from vun import tx  # noqa: E402

MIN_TIME_STAMP = "0000000000"
MAX_TIME_STAMP = "9999999999"
MESSAGES = {0: "请求发送成功", 1: "操作成功", -98: "客户端参数不正确", -99: "请求超时",
            -97: "结束时间不能小于开始时间", -96: "查询数量不能小于1", -92: "文件被占用",
            -93: "没有可用的内部数据库", -91: "数据写入失败", -90: "数据格式错误", -87: "元数据为空"}
FREQUENCY_CODES = {"year": 5, "season": 4, "month": 3, "day": 2, "low": 1}


def link(ztc, channel=None):
    con = tx.txl(ztc["ip"], ztc["port"], ztc["token"])
    if con.start_tx() != 0 or (channel is not None and con.start_txg(channel) != 0):
        raise RuntimeError("centre refused the connection")
    return con


class PyUserClient:
    def __init__(self, ztc, server_channel="system_management"):
        self.server_channel = server_channel
        self.private_channel = self.random_string_generator(16)
        self.response = {}
        self.timeout = {}
        self.lock = threading.RLock()
        self.mb = {"A": {"SystemID": "SystemID01", "UserID": "UserID01", "OrderRef": "OrderRef01",
                         "ZtUser": self.private_channel}, "B": {}}
        self.tx_con = link(ztc, self.private_channel)
        self.file_put_con_list = [link(ztc)]
        self.file_get_con_list = [link(ztc)]
        self.threadpool = concurrent.futures.ThreadPoolExecutor(max_workers=1024)

    def close(self):
        self.threadpool.shutdown(wait=True)
        for con in [self.tx_con, *self.file_put_con_list, *self.file_get_con_list]:
            con.tx_close()

    # -- engine ---------------------------------------------------------------------------

    def random_string_generator(self, str_size):
        return "".join(random.choice(string.ascii_letters) for _ in range(str_size))

    def gen_operate_result(self, code, request_id, count=None, tree_id=None, data_dict=None, operate=None):
        body = {"code": code, "msg": MESSAGES.get(code, "未知错误"), "request_id": request_id}
        if tree_id is not None:
            body["tree_id"] = tree_id
        if count is not None:
            body["count"] = count
        if operate is not None:
            body["operate"] = operate
        if data_dict is not None:
            body["result"] = data_dict
        return {"A": self.mb["A"], "B": body}

    def push_timeout(self, request_id, timeout):
        self.timeout[request_id] = time.time() + timeout

    def _pick_response(self, request_id):
        while True:
            with self.lock:
                if request_id in self.response:
                    self.timeout.pop(request_id, None)
                    return self.response.pop(request_id)
            deadline = self.timeout.get(request_id)
            if deadline is not None and time.time() > deadline:
                self.timeout.pop(request_id, None)
                return self.gen_operate_result(-99, request_id, 0)
            time.sleep(0.05)

    def _send_request(self, request, res_channel=None, request_id=None):
        message = copy.deepcopy(self.mb)
        if res_channel is not None:
            message["A"]["ZtUser"] = res_channel
        message["B"] = copy.deepcopy(request)
        return self.tx_con.push(request["operate"], json.dumps(message), self.server_channel)

    def tree_id_update(self, tree_info):
        request_id = self.random_string_generator(16)
        request = {"operate": "tree_id_update", "request_id": request_id, "value": tree_info}
        return self._send_request(request, self.private_channel, request_id)

    # -- write ----------------------------------------------------------------------------

    def update_data(self, tree_id, data, is_sync=True, frequency="day", type="", unit="", callback=None,
                    timeout=99):
        with self.lock:
            request_id = self.random_string_generator(16)
            if not oracle.check_tree_id(tree_id) or frequency not in (
                    "high", "low", "day", "month", "season", "year") or not data:
                return self.gen_operate_result(-98, request_id, tree_id=tree_id, operate="update_data")
            if data.get("convert") != "True":
                data = oracle.convert_update_data(data, frequency=frequency)
                if data.get("convert") != "True":
                    return self.gen_operate_result(-90, request_id, tree_id=tree_id, operate="update_data")
            data.pop("convert")
            self.threadpool.submit(self.tree_id_update, {"id": tree_id, "frequency": frequency, "ifdata": True,
                                                         "type": type, "unit": unit})
            self.push_timeout(request_id, timeout)
            self.write_data_to_file(tree_id, request_id, self.file_put_con_list[0], self.file_get_con_list[0],
                                    data, frequency)
            return self._pick_response(request_id)

    def write_data_to_file(self, tree_id, request_id, file_con, read_con, data, frequency):
        meta, file = tree_id + "_meta", tree_id + "_file"
        count = 0
        if read_con.get_log_size(meta) == 0:
            file_con.append_log_data(meta, frequency)
            meta_text = frequency
        else:
            meta_text = read_con.get_log_data(meta, 0, read_con.get_log_size(meta))
        keys = meta_text.split("|")[1:]
        for section_key, section in data.items():
            if section_key in meta_text:
                index = keys.index(section_key)
                stored = json.loads(read_con.get_log_data(file, index, index))
                if stored != section:
                    stored.update(section)
                    file_con.change_log_data(file, index, json.dumps(stored))
            elif file_con.append_log_data(meta, section_key) != 0 or \
                    file_con.append_log_data(file, json.dumps(section)) != 0:
                self.response[request_id] = self.gen_operate_result(-91, request_id, count, tree_id, None,
                                                                    "update_data")
                return
            count += len(section)
        self.response[request_id] = self.gen_operate_result(1, request_id, count, tree_id, None, "update_data")

    # -- query ----------------------------------------------------------------------------

    @staticmethod
    def _bound(text, open_bound):
        if text is None or text == "" or text == open_bound:
            return int(open_bound)
        return int(oracle.strtime_to_us(text) or open_bound)

    def query_by_ts(self, tree_id, startTs=None, endTs=None, count=None, direction=1, data_type=1, is_sync=True,
                    callback=None, timeout=99):
        request_id = self.random_string_generator(16)
        start, end = self._bound(startTs, MIN_TIME_STAMP), self._bound(endTs, MAX_TIME_STAMP)
        if start < 0 or end <= 0:
            return self.gen_operate_result(-98, request_id, operate="query_by_ts")
        if start > end:
            return self.gen_operate_result(-97, request_id, operate="query_by_ts")
        if count is not None and (count <= 0 or direction not in (1, -1)):
            return self.gen_operate_result(-96, request_id, operate="query_by_ts")
        return self._query_data(request_id, tree_id, (start, end, count, direction), data_type)

    def _query_data(self, request_id, tree_id, query_tuple, data_type):
        start, end, count, direction = query_tuple
        con = self.file_get_con_list[0]
        size = con.get_log_size(tree_id + "_meta")
        if not size:
            return self.gen_operate_result(-87, request_id, tree_id=tree_id, operate="query_by_ts")
        fields = con.get_log_data(tree_id + "_meta", 0, size).split("|")
        frequency = fields[0]
        fmt = "%Y%m%d%H%M%S.%f" if frequency == "high" else "%Y%m%d.%H%M%S"
        lo, hi = datetime.fromtimestamp(start).strftime(fmt), datetime.fromtimestamp(end).strftime(fmt)
        width = 8 if frequency in ("high", "low") else 4
        chosen = {i for i, key in enumerate(fields[1:]) if float(lo[:width]) <= float(key) <= float(hi[:width])}
        found = {}
        for i in chosen:
            text = con.get_log_data(tree_id + "_file", i, i)
            if text:
                found.update(json.loads(text))
        lo_n, hi_n = float(lo), float(hi)
        for key in list(found):
            if not lo_n <= float(key) <= hi_n:
                del found[key]
        if not found:
            return self.gen_operate_result(1, request_id, 0, tree_id, {}, "query_by_ts")
        keys = sorted(found)
        if count:
            keys = keys[-count:] if direction == -1 else keys[:count]
        result = {key: found[key] for key in keys}
        if data_type == 1:
            result = oracle.convert_data_to_time(result, FREQUENCY_CODES.get(frequency, 0))
        else:
            result = oracle.convert_data_to_timestamp(result)
        return self.gen_operate_result(1, request_id, len(result), tree_id, result, "query_by_ts")

    # -- locks ----------------------------------------------------------------------------

    def _lock_walk(self, tree_id, request_id, op, operate):
        code = 1
        for con in self.file_put_con_list:
            if getattr(con, op)(str(tree_id) + "_file") != 0:
                code = -92
                break
        self.response[request_id] = self.gen_operate_result(code, request_id, tree_id=tree_id, operate=operate)

    def get_tree_id_lock(self, tree_id, is_sync=True, callback=None, timeout=99):
        request_id = self.random_string_generator(16)
        self.push_timeout(request_id, timeout)
        self._lock_walk(tree_id, request_id, "get_lock", "get_lock")
        return self._pick_response(request_id)

    def release_tree_id_lock(self, tree_id, is_sync=True, callback=None, timeout=99):
        request_id = self.random_string_generator(16)
        self.push_timeout(request_id, timeout)
        self._lock_walk(tree_id, request_id, "release_lock", "release_lock")
        return self._pick_response(request_id)

"""The progress wait: the bar's steps, texts it skips, progress left over, and how it ends."""
import re
import threading
import time

import pytest

import qor_system_client as m
from conftest import wait_until

from .conftest import HEADER

RID = "ReqIdReqIdReqIdA"


class Bar:
    """Stands in for tqdm: records every bar and its steps."""
    made = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.steps = []
        Bar.made.append(self)

    def update(self, n):
        self.steps.append(n)


@pytest.fixture
def bars(monkeypatch):
    Bar.made = []
    monkeypatch.setattr(m, "tqdm", Bar)
    return Bar.made


@pytest.mark.parametrize("progress, steps", [
    ([0.1, 0.5, 1.0], [10, 40, 50]),
    ([0.29], [28]),
    ([0.5, 0.2, 1.5], [50, -30, 130]),
    (["inf", "nan", "-inf", "abc", "", 0.4], [40]),
    ([0.5, 0.5, "1"], [50, 0, 50]),
])
@pytest.mark.parametrize("call", ["rename", "delete_all"])
def test_bar_steps(system, service, bars, progress, steps, call):
    service.set_fault("normal", progress=progress, times=1)
    if call == "rename":
        answer = system.change_tag_name("line_2", "line_two")
    else:
        answer = system.tag_delete_all()
    assert answer["B"]["code"] == 0 and answer["A"] == dict(HEADER, ZtUser=system.private_channel)
    ((bar,),) = [bars]
    assert bar.kwargs == {"total": 100} and bar.steps == steps
    assert (system.response, system.timeout, system.callback) == ({}, {}, {})
    assert system.progress_queue.qsize() == 0


def test_bar_drawn_on_the_console(system, service, capfd):
    # a text it skips first: the bar draws a step only 0.1 s after the last drawing
    service.set_fault("normal", progress=["x", 0.5, 0.2, 1.5], pace=0.25, times=1)
    assert system.change_tag_name("line_2", "line_two")["B"]["code"] == 0
    err = capfd.readouterr().err
    shown = re.findall(r"(\d+(?:/100|it)) \[", err)
    # tqdm redraws only for steps at least as large as the last one drawn: not for -30
    assert shown[:3] == ["0/100", "50/100", "150it"], err


def test_progress_of_the_service_work(system, service, bars):
    before = system.qry_tree_num()["B"]["count"]
    assert system.tag_delete_all()["B"]["code"] == 0
    (bar,) = bars
    assert sum(bar.steps) == 100 and all(s >= 0 for s in bar.steps)
    assert system.qry_tree_num()["B"]["count"] < before


def test_progress_left_over_from_an_asynchronous_rename(system, service, bars, collector):
    service.set_fault("normal", progress=[0.3], times=1)
    system.change_tag_name("line_2", "line_two", False, callback=collector)
    collector.wait()
    assert wait_until(lambda: system.progress_queue.qsize() == 1) and bars == []
    service.set_fault("normal", progress=[0.9], times=1)
    system.change_tag_name("line_two", "line_2")
    (bar,) = bars
    assert bar.steps == [30, 60]


def test_answer_already_stored_after_its_progress(system, bars):
    record = {"B": {"request_id": RID}}
    system.response[RID] = record
    system.progress_queue.put("0.5")
    assert system._progress_response(request_id=RID) is record
    assert system.progress_queue.qsize() == 0 and bars[0].steps == [50]


def test_silence_ends_the_wait(system, service, bars):
    service.set_fault("no_answer", times=1)
    started = time.monotonic()
    record = system.change_tag_name("line_2", "line_two", timeout=0.3)
    rid = record["B"]["request_id"]
    assert record == {"A": {}, "B": {"code": -99, "msg": "请求超时", "request_id": rid}}
    assert time.monotonic() - started < 5
    assert system.timeout == {} and rid in system.request_id_trash


def test_progress_keeps_the_wait_going(system, service, bars):
    service.set_fault("no_answer", progress=[0.1, 0.2, 0.3, 0.4, 0.5], pace=0.2, times=1)
    record = system.change_tag_name("line_2", "line_two", timeout=0.5)
    assert record["B"]["code"] == -99
    assert bars[0].steps == [10, 10, 10, 10, 10]  # about a second of progress outlived the 0.5 s


def test_close_ends_a_waiting_delete(system, service, bars):
    service.set_fault("no_answer", times=1)
    results = []
    waiter = threading.Thread(target=lambda: results.append(system.tag_delete_all()))
    waiter.start()
    assert service.wait_for_requests(1)
    assert wait_until(lambda: len(bars) == 1)
    system.close()
    waiter.join(10)
    assert not waiter.is_alive() and results[0]["B"]["code"] == -99


def test_ended_receiver_ends_the_wait(system, bars, monkeypatch):
    ended = threading.Thread(target=lambda: None)
    ended.start()
    ended.join()
    system.async_thread = ended
    record = system._progress_response(RID)
    assert record["B"] == {"code": -99, "msg": "请求超时", "request_id": RID}

// What the process and each client keep of the node locks; see
// lock_state.h.
#include "user/lock_state.h"

#include <algorithm>

#include "engine/engine.h"
#include "store/node_order.h"
#include "user/names.h"

namespace user {
namespace lock_state {

using engine::Side;
using engine::closed;

namespace {

// Centres as node_order::centre_of names them: (ip, port) tuples, compared
// by value, or a connection that is a centre of its own, by identity.
bool same_centre(PyObject* a, PyObject* b) {
    return a == b || (PyTuple_CheckExact(a) && PyTuple_CheckExact(b) && interop::equal(a, b));
}

enum GrantSlot : Py_ssize_t { kCon, kCentre };

// A wait for the walks under way looks again at least this often, should a
// walk's notice have been lost to an interruption.
constexpr double kWalkLookSeconds = 0.5;

}  // namespace

// ===========================================================================
// Writers

Writer writer_of(PyObject* con) { return Writer{Ref::borrow(con), store::node_order::centre_of(con), Ref()}; }

Ref lock_on(PyObject* name, const Writer& w) { return store::node_order::key_on(name, w.centre.get()); }

Ref naming(PyObject* name, PyObject* centre) {
    Ref where = store::node_order::centre_text(centre);
    return Ref::check(PyUnicode_FromFormat("lock %R on centre %U", name, where.get()));
}

Ref naming(PyObject* name, const Writer& w) { return naming(name, w.centre.get()); }

// ===========================================================================
// What the client knows of the locks it holds

Note::Note(PyObject* table, PyObject* name) : table_(Ref::borrow(table)), name_(name) {
    if (table_) lookup(table_.get(), name_, grants_);
}

bool Note::held_on(PyObject* con) const { return place_of(con) >= 0; }

bool Note::holds(PyObject* grant) const {
    Py_ssize_t i = grant ? place_of(PyTuple_GET_ITEM(grant, kCon)) : -1;
    return i >= 0 && PyList_GET_ITEM(grants_.get(), i) == grant;
}

std::vector<Writer> Note::grants() const {
    std::vector<Writer> out;
    if (grants_)
        for (PyObject* g : interop::ListView(grants_.get()))
            out.push_back(
                Writer{Ref::borrow(PyTuple_GET_ITEM(g, kCon)), Ref::borrow(PyTuple_GET_ITEM(g, kCentre)), Ref::borrow(g)});
    return out;
}

Ref Note::granted(const Writer& w) {
    Ref grant = interop::tuple({w.con.get(), w.centre.get()});
    if (!table_) return grant;
    if (!grants_) {
        grants_ = interop::list();
        interop::setitem(table_.get(), name_, grants_.get());
    }
    Py_ssize_t i = place_of(w.con.get());
    if (i >= 0)
        interop::set_list_item(grants_.get(), i, grant.get());
    else
        interop::append(grants_.get(), grant.get());
    return grant;
}

void Note::end_on(PyObject* centre) {
    if (!grants_) return;
    Ref kept = interop::list();
    Py_ssize_t before = PyList_GET_SIZE(grants_.get());
    for (PyObject* g : interop::ListView(grants_.get()))
        if (!same_centre(PyTuple_GET_ITEM(g, kCentre), centre)) interop::append(kept.get(), g);
    if (PyList_GET_SIZE(kept.get()) == before) return;
    // the ended grants go last, all at once: a connection that goes with its
    // grant may run code
    interop::replace_all(grants_.get(), kept.get());
    Ref current;
    if (PyList_GET_SIZE(grants_.get()) == 0 && lookup(table_.get(), name_, current) && current.get() == grants_.get())
        discard(table_.get(), name_);
}

Py_ssize_t Note::place_of(PyObject* con) const {
    if (!grants_) return -1;
    interop::ListView listed(grants_.get());
    for (Py_ssize_t i = 0; i < listed.size(); ++i)
        if (PyTuple_GET_ITEM(listed[i], kCon) == con) return i;
    return -1;
}

Note own_note(PyObject* self, PyObject* name) {
    Ref table = engine::side_table(self, Side::node_locks);
    return Note(table.get(), name);
}

void end_everywhere(PyObject* name, PyObject* centre) {
    Ref tables = engine::every_side_table(Side::node_locks);
    for (PyObject* table : interop::ListView(tables.get())) Note(table, name).end_on(centre);
}

// ===========================================================================
// Walks under way

namespace {
// Walks begun in the process, which numbers each one; needs the GIL.
unsigned long long walks_begun = 0;
}  // namespace

Walk begin_walk(PyObject* self) {
    Walk w{Ref::check(PyLong_FromUnsignedLongLong(++walks_begun)), engine::side_table(self, Side::lock_walks),
           false};
    if (!w.under_way) {
        w.open = !closed(self);
        return w;
    }
    // under the guard, which close takes after setting the flag to look at
    // the walks under way: either close sees this walk or it sees the flag
    Ref guard = engine::side_table(self, Side::lock_walks_guard);
    interop::holding(guard.get(), [&] {
        w.open = !closed(self);
        if (w.open && PySet_Add(w.under_way.get(), w.number.get()) < 0) interop::throw_error();
    });
    return w;
}

void end_walk(PyObject* self, const Walk& w) {
    if (!w.open || !w.under_way) return;
    // out of the count first (no code runs): a notice lost to an interruption
    // only delays close's next look
    if (PySet_Discard(w.under_way.get(), w.number.get()) < 0) interop::throw_error();
    Ref guard = engine::side_table(self, Side::lock_walks_guard);
    Ref ended = engine::side_table(self, Side::lock_walk_ended);
    interop::holding(guard.get(), [&] { call_method(ended.get(), QOR_STR("notify_all")); });
}

bool walks_under_way(PyObject* self) {
    Ref under_way = engine::side_table(self, Side::lock_walks);
    return under_way && PySet_GET_SIZE(under_way.get()) > 0;
}

bool wait_for_walks(PyObject* self, double seconds) {
    Ref under_way = engine::side_table(self, Side::lock_walks);
    if (!under_way) return true;
    Ref guard = engine::side_table(self, Side::lock_walks_guard);
    Ref ended = engine::side_table(self, Side::lock_walk_ended);
    double deadline = interop::wall_clock() + seconds;
    bool all_ended = interop::holding(guard.get(), [&] {
        while (PySet_GET_SIZE(under_way.get()) > 0) {
            double left = deadline - interop::wall_clock();
            if (left <= 0) return false;
            Ref slice = interop::float_(std::min(left, kWalkLookSeconds));
            call_method(ended.get(), QOR_STR("wait"), {slice.get()});
        }
        return true;
    });
    return all_ended;
}

}  // namespace lock_state
}  // namespace user

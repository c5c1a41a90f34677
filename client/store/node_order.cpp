// The order of a node's mutations; see node_order.h.
#include "store/node_order.h"

#include "engine/engine.h"
#include "interop/values.h"

namespace store {
namespace node_order {

using engine::contains;
using engine::discard;
using engine::lookup;
using interop::Ref;
using interop::stdlib;

namespace {

// For each kind of queue: (name, centre) -> the place of the last call
// queued; lives as long as the process (leaked on purpose). A place is a
// list [lock, before]: the lock is held until its turn ends; `before` is the
// place still ahead of it, None once its wait has passed.
PyObject* queue_tails[2] = {nullptr, nullptr};

PyObject* tails(Queue queue) { return interop::made_once(queue_tails[static_cast<int>(queue)], interop::dict); }

enum : Py_ssize_t { kLock = 0, kBefore = 1 };

// A slot of a place, borrowed from the place.
PyObject* slot(PyObject* place, Py_ssize_t i) { return interop::ListView(place)[i]; }

}  // namespace

Ref centre_of(PyObject* con) {
    Ref ztc = interop::unless_raises(PyExc_AttributeError, [&] { return interop::getattr(con, QOR_STR("ztc")); });
    Ref ip, port;
    if (ztc && PyDict_Check(ztc.get()) && lookup(ztc.get(), QOR_STR("ip"), ip) && PyUnicode_Check(ip.get()) &&
        lookup(ztc.get(), QOR_STR("port"), port)) {
        Ref port_text = Ref::check(PyObject_Str(port.get()));
        return interop::tuple({ip.get(), port_text.get()});
    }
    return Ref::borrow(con);
}

Ref centre_text(PyObject* centre) {
    if (PyTuple_Check(centre))
        return Ref::check(PyUnicode_FromFormat("%U:%U", PyTuple_GET_ITEM(centre, 0), PyTuple_GET_ITEM(centre, 1)));
    return Ref::check(PyObject_Str(centre));
}

Ref key_on(PyObject* name, PyObject* centre) { return interop::tuple({name, centre}); }

Ref node_key(PyObject* name, PyObject* con) {
    Ref centre = centre_of(con);
    return key_on(name, centre.get());
}

namespace {

// The turns handed on to the running thread; null when none are.
thread_local Turns* handed_on = nullptr;

}  // namespace

Turn::Turn(Queue queue, PyObject* name, PyObject* con, Ref key)
    : queue_(queue), name_(Ref::borrow(name)), con_(Ref::borrow(con)), key_(std::move(key)) {
    Ref lock = interop::call(interop::getattr(stdlib("threading"), QOR_STR("Lock")).get());
    interop::call_method(lock.get(), QOR_STR("acquire"));
    Ref before;
    if (!lookup(tails(queue), key_.get(), before)) before = interop::none();
    place_ = interop::list();
    interop::append(place_.get(), lock.get());
    interop::append(place_.get(), before.get());
    interop::setitem(tails(queue), key_.get(), place_.get());
}

bool Turn::serves(Queue queue, PyObject* name, PyObject* con) const {
    if (!place_ || queue != queue_) return false;
    // the connection it was taken for, as is most often asked
    if (con == con_.get()) return interop::equal(name, name_.get());
    Ref key = node_key(name, con);
    return interop::equal(key.get(), key_.get());
}

bool queued(Queue queue, PyObject* key) { return contains(tails(queue), key); }

void Turn::wait() {
    if (!place_) return;
    for (;;) {
        Ref before = Ref::borrow(slot(place_.get(), kBefore));
        if (before.get() == Py_None) return;
        Ref lock = Ref::borrow(slot(before.get(), kLock));
        interop::call_method(lock.get(), QOR_STR("acquire"));
        interop::call_method(lock.get(), QOR_STR("release"));
        // that turn has ended; one that ended before its own wait had passed
        // leaves us the place it was still waiting for
        interop::set_list_item(place_.get(), kBefore, slot(before.get(), kBefore));
    }
}

namespace {

// Lets the turn at `place` in the queue `key` of `queue_tails` go: a turn
// queued behind it goes on at once when its wait had passed, and else goes
// on waiting for the place it was waiting for.
void let_go(PyObject* queue_tails, PyObject* key, PyObject* place) {
    interop::call_method(slot(place, kLock), QOR_STR("release"));
    Ref tail;
    if (lookup(queue_tails, key, tail) && tail.get() == place) {
        // a turn taken later queues behind the one still ahead, if any (left
        // as it is, this place would hand it on there too)
        Ref before = Ref::borrow(slot(place, kBefore));
        if (before.get() == Py_None)
            discard(queue_tails, key);
        else
            interop::setitem(queue_tails, key, before.get());
    }
}

// Deferred: the turn of a Turn dropped before it ended, in a queue of kind Q.
template <Queue Q>
void end_later(PyObject* key, PyObject* place, PyObject*) {
    Ref k = Ref::steal(key), p = Ref::steal(place);
    let_go(tails(Q), k.get(), p.get());
}

}  // namespace

void Turn::end() {
    meta_ = Ref();
    reader_ = Ref();
    if (!place_) return;
    if (interop::finalizing()) {
        place_.release();
        return;
    }
    Ref place = std::move(place_);
    let_go(tails(queue_), key_.get(), place.get());
}

// A turn dropped before it ended (an error unwinds, or the work never
// started): ending it runs interpreter code, so it ends in the thread's next
// ordinary frame, and hands its place on to the next one there.
void Turn::hand_on() noexcept {
    if (!place_) return;
    if (interop::finalizing()) {
        place_.release();
        return;
    }
    interop::defer(queue_ == Queue::mutations ? end_later<Queue::mutations> : end_later<Queue::lock_calls>,
                   key_.release(), place_.release());
}

Turn& Turn::operator=(Turn&& o) noexcept {
    if (this != &o) {
        hand_on();
        queue_ = o.queue_;
        name_ = std::move(o.name_);
        con_ = std::move(o.con_);
        key_ = std::move(o.key_);
        place_ = std::move(o.place_);
        meta_ = std::move(o.meta_);
        reader_ = std::move(o.reader_);
    }
    return *this;
}

Turn::~Turn() { hand_on(); }

void forget_turns() {
    for (PyObject* queue : queue_tails)
        if (queue) interop::call_method(queue, QOR_STR("clear"));
}

HandedOn::HandedOn(Turns* turns) : previous_(handed_on) {
    if (turns) handed_on = turns;
}

HandedOn::~HandedOn() { handed_on = previous_; }

Turn take_turn(Queue queue, PyObject* name, PyObject* con) {
    if (handed_on)
        for (Turn& turn : *handed_on)
            if (turn.serves(queue, name, con)) return std::move(turn);
    return Turn(queue, name, con);
}

void end_all(Turns& turns) {
    for (Turn& turn : turns) turn.end();
}

void end_handed_on() {
    if (handed_on) end_all(*handed_on);
}

}  // namespace node_order
}  // namespace store
